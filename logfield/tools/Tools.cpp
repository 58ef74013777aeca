#include <logfield/Tools.h>

#include "FindControl.h"
#include "SaveLog.h"

#include <logfield/Edit.h>

#include <QAction>
#include <QMenu>
#include <QPointer>

namespace logfield {
namespace {

// The tools of one field: its key bindings, and the find control once
// made. A child of the field.
class Tools : public QObject {
 public:
  explicit Tools(Edit& edit) : QObject(&edit), edit_(edit) {
    Bind(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { Find().open(); });
    Bind(QKeySequence(Qt::Key_F3), [this] { Find().step(Direction::Forward); });
    Bind(QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { Find().step(Direction::Backward); });
    Bind(QKeySequence(Qt::CTRL | Qt::Key_G), [this] { Find().goToLine(); });
    Bind(QKeySequence::Save, [this] { SaveLogAs(edit_); });
    edit.addContextMenuSection([this](QMenu& menu) {
      QAction* find = menu.addAction(tr("Find\u2026"), this, [this] { Find().open(); });
      find->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
      QAction* save = menu.addAction(tr("Save Log As\u2026"), this, [this] { SaveLogAs(edit_); });
      save->setShortcut(QKeySequence::Save);
      save->setEnabled(edit_.endPos() != Pos{});
    });
    // The bar is made now, hidden: made at the first Ctrl+F, its controls'
    // names and states reached a screen reader as a flood of changes just
    // as it should say "Find", which a busy program's reader then took
    // seconds to work through.
    Find();
  }

 private:
  template <class Fn>
  void Bind(const QKeySequence& key, Fn fn) {
    auto* action = new QAction(this);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WidgetShortcut);
    connect(action, &QAction::triggered, this, fn);
    edit_.addAction(action);
  }

  FindControl& Find() {
    if (!find_) find_ = new FindControl(edit_);
    return *find_;
  }

  Edit& edit_;
  QPointer<FindControl> find_;  // its bar's, which the field owns
};

}  // namespace

void AddTools(Edit& edit) {
  new Tools(edit);
}

}  // namespace logfield
