/*
 * Ties the trial runner to the main window: one set of callbacks clicks its buttons and reads the
 * worker numbers, another opens the dialog. The callbacks hold the form and the runner by
 * reference, so both must live as long as these can be called.
 */
#include "WindowTrials.h"

#include "TrialsDialog.h"

#include <app/MainUnit.h>
#include <worker/BulkThread.h>

#include <QAction>
#include <QMenu>
#include <QPointer>

namespace trials {

TrialTarget TargetOf(TMainForm& form) {
  TrialTarget target;
  target.resolve = [&form] { form.ResolveButton->Click(); };
  target.launch = [&form] { form.LaunchButton->Click(); };
  target.abort = [&form] { form.AbortPipeButton->Click(); };
  target.lastWorker = [] { return TBulkThread::LastNumber(); };
  target.relayingWorker = [] { return TBulkThread::Relaying(); };
  return target;
}

QKeySequence TrialsKey() {
  return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_T);
}

std::function<TrialsDialog*()> AttachTrialsDialog(TMainForm& form, TrialRunner& runner) {
  auto open = [&form, &runner, dialog = static_cast<TrialsDialog*>(nullptr)]() mutable {
    if (!dialog) dialog = new TrialsDialog(runner, &form);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
  };
  // The action and the returned function share one opener. Copies of the lambda would each carry
  // their own dialog pointer, and so make a second dialog.
  auto shared = std::make_shared<decltype(open)>(std::move(open));
  auto* action = new QAction(QObject::tr("Trials\u2026"), &form);
  action->setShortcut(TrialsKey());
  action->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(action, &QAction::triggered, &form, [shared] { (*shared)(); });
  form.addAction(action);
  // QPointer turns null when the action is destroyed, so a menu built later skips it.
  form.ResultMemo->addContextMenuSection([action = QPointer<QAction>(action)](QMenu& menu) {
    if (action) menu.addAction(action);
  });
  return [shared] { return (*shared)(); };
}

}  // namespace trials
