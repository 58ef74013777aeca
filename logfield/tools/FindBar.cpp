#include "FindBar.h"

#include <view/Accessible.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QShortcut>
#include <QToolButton>

#include <algorithm>

namespace logfield {
namespace {

constexpr qint64 kProgressAfterMs = 200;

// The status line is a status bar to assistive technology, named by its
// text, so that a change of it is a change of its name.
class StatusLabel : public QLabel {
 public:
  using QLabel::QLabel;
};

QAccessibleInterface* StatusAccessible(const QString& key, QObject* object) {
  if (key != QLatin1String("QLabel") || !dynamic_cast<StatusLabel*>(object)) return nullptr;
  return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::StatusBar);
}

}  // namespace

FindBar::FindBar(QWidget* parent)
    : QWidget(parent),
      field_(new QLineEdit(this)),
      previous_(new QToolButton(this)),
      next_(new QToolButton(this)),
      matchCase_(new QToolButton(this)),
      regex_(new QToolButton(this)),
      status_(new StatusLabel(this)),
      progress_(new QProgressBar(this)) {
  static const bool factory = [] {
    QAccessible::installFactory(StatusAccessible);
    return true;
  }();
  (void)factory;

  field_->setAccessibleName(tr("Find"));
  field_->setPlaceholderText(tr("Find"));
  field_->setClearButtonEnabled(true);
  if (auto* clear = field_->findChild<QAction*>(QStringLiteral("_q_qlineeditclearaction"))) {
    clear->setText(tr("Clear"));
  }
  field_->installEventFilter(this);
  previous_->setText(tr("Previous"));
  previous_->setAccessibleName(tr("Previous match"));
  previous_->setToolTip(tr("Previous match (Shift+F3)"));
  next_->setText(tr("Next"));
  next_->setAccessibleName(tr("Next match"));
  next_->setToolTip(tr("Next match (F3)"));
  // The log's panel is narrow: the options are short toggles, named in
  // full for tooltips and screen readers, with Alt+C and Alt+X as keys.
  const auto option = [this](QToolButton* button, const QString& text, const QString& name,
                             const QKeySequence& key) {
    button->setText(text);
    button->setCheckable(true);
    button->setAccessibleName(name);
    button->setToolTip(name + QStringLiteral(" (") + key.toString(QKeySequence::NativeText) +
                       QLatin1Char(')'));
    auto* shortcut = new QShortcut(key, this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, button, &QToolButton::click);
  };
  option(matchCase_, QStringLiteral("Aa"), tr("Match case"), QKeySequence(Qt::ALT | Qt::Key_C));
  option(regex_, QStringLiteral(".*"), tr("Regular expression"), QKeySequence(Qt::ALT | Qt::Key_X));
  regex_->setToolTip(regex_->toolTip() +
                     tr("\nRE2's syntax, matched in each line: ^ and $ at its ends."
                        "\nLookaround and backreferences are not RE2's: an expression with"
                        "\nthem runs on a backtracking engine, slower, which may give up"
                        "\non a line; the status then says which."));
  status_->setAccessibleName(QString());
  // Room for a typical status, so that the row does not jump as counts
  // grow; the text field keeps room for a query of about ten characters, as the log's panel is
  // narrow.
  status_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("00,000 of 00,000")));
  field_->setMinimumWidth(fontMetrics().horizontalAdvance(QString(10, u'x')));
  progress_->setAccessibleName(tr("Search progress"));
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->setMaximumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000000000")));
  progress_->hide();

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 2, 4, 2);
  row->addWidget(field_, 1);
  row->addWidget(previous_);
  row->addWidget(next_);
  row->addWidget(matchCase_);
  row->addWidget(regex_);
  row->addWidget(status_);
  row->addWidget(progress_);

  connect(field_, &QLineEdit::textChanged, this, &FindBar::queryChanged);
  connect(matchCase_, &QToolButton::toggled, this, &FindBar::queryChanged);
  connect(regex_, &QToolButton::toggled, this, &FindBar::queryChanged);
  connect(next_, &QToolButton::clicked, this, &FindBar::next);
  connect(previous_, &QToolButton::clicked, this, &FindBar::previous);
  auto shortcut = [this](QKeySequence key, auto signal) {
    auto* s = new QShortcut(key, this);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, signal);
  };
  shortcut(QKeySequence(Qt::Key_F3), &FindBar::next);
  shortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3), &FindBar::previous);
  shortcut(QKeySequence(Qt::Key_Escape), [this] {
    hide();
    emit closed();
  });
}

Query FindBar::query() const {
  return {field_->text(), matchCase_->isChecked(), regex_->isChecked()};
}

void FindBar::open(const QString& text) {
  if (!text.isEmpty()) field_->setText(text);
  show();
  field_->setFocus(Qt::ShortcutFocusReason);
  field_->selectAll();
  // A screen reader may take the field's caret for the focus before the
  // focus itself arrives, and then says nothing of the bar.
  Announce(field_->accessibleName());
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      if (key->modifiers() & Qt::ShiftModifier) {
        emit previous();
      } else {
        emit next();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void FindBar::searchStarted() {
  searching_.start();
  progress_->hide();
  announced_ = 0;
  setStatus(QString(), false);
}

void FindBar::searchEnded() {
  searching_.invalidate();
  progress_->hide();
}

void FindBar::setProgress(double fraction) {
  progress_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
  if (searching_.isValid() && searching_.elapsed() >= kProgressAfterMs && fraction < 1.0) {
    progress_->show();
  }
}

void FindBar::setResult(qsizetype current, qsizetype total, bool done) {
  const QLocale locale;
  const QString text = current > 0
                           ? tr("%1 of %2").arg(locale.toString(current), locale.toString(total))
                           : tr("%1 found").arg(locale.toString(total));
  if (done) searchEnded();
  // Read out when it settles or moves to another match, not at every step
  // of a running count.
  setStatus(text, done || current != announced_);
  announced_ = current;
}

void FindBar::setNotFound() {
  searchEnded();
  setStatus(tr("not found"), true);
}

void FindBar::setInvalid(const QString& why) {
  searchEnded();
  setStatus(tr("invalid: %1").arg(why), true);
}

void FindBar::setFailed(const QString& why) {
  searchEnded();
  setStatus(why, true);
}

QString FindBar::status() const {
  return status_->text();
}

void FindBar::setStatus(const QString& text, bool announce) {
  status_->setText(text);
  if (!announce) return;
  // The status bar's name is there for a reader to ask; a change of it is
  // spoken only on the focus, so the focus announces it too.
  status_->setAccessibleName(text);
  Announce(text);
}

}  // namespace logfield
