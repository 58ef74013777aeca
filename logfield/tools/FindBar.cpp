#include "FindBar.h"

#include <view/Accessible.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QActionGroup>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QResizeEvent>
#include <QShortcut>
#include <QToolButton>

#include <algorithm>
#include <vector>

namespace logfield {
namespace {

constexpr qint64 kProgressAfterMs = 200;
constexpr qint64 kRetellAfterMs = 1000;
// The query field's room, in average characters: "Read 40B" and more.
constexpr int kQueryChars = 22;
constexpr int kMarginX = 4;
constexpr int kMarginY = 2;
constexpr int kSpacing = 4;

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
      filter_(new QToolButton(this)),
      showMatching_(nullptr),
      hideMatching_(nullptr),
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
  // The clear button is the field's own child, made by the line above.
  for (QToolButton* clear : field_->findChildren<QToolButton*>()) {
    clear->setAccessibleName(tr("Clear the query"));
    clear->setToolTip(tr("Clear the query"));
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
  // The filter: the button turns it on and off, its menu picks the mode.
  auto* menu = new QMenu(filter_);
  auto* modes = new QActionGroup(menu);
  showMatching_ = menu->addAction(tr("Show only matching lines"));
  hideMatching_ = menu->addAction(tr("Hide matching lines"));
  for (QAction* mode : {showMatching_, hideMatching_}) {
    mode->setCheckable(true);
    modes->addAction(mode);
  }
  showMatching_->setChecked(true);
  filter_->setText(tr("Filter"));
  filter_->setCheckable(true);
  filter_->setMenu(menu);
  filter_->setPopupMode(QToolButton::MenuButtonPopup);
  filter_->setAccessibleName(tr("Filter lines"));
  const QKeySequence filterKey(Qt::ALT | Qt::Key_L);
  filter_->setToolTip(tr("Show only the lines the query matches, or hide them (%1)")
                          .arg(filterKey.toString(QKeySequence::NativeText)));
  auto* filterShortcut = new QShortcut(filterKey, this);
  filterShortcut->setContext(Qt::WidgetWithChildrenShortcut);
  connect(filterShortcut, &QShortcut::activated, filter_, &QToolButton::click);
  connect(filter_, &QToolButton::toggled, this, &FindBar::filterChanged);
  connect(modes, &QActionGroup::triggered, this, [this] {
    // Picking a mode turns the filter on in it.
    if (filter_->isChecked()) {
      emit filterChanged();
    } else {
      filter_->setChecked(true);
    }
  });

  status_->setAccessibleName(QString());
  progress_->setAccessibleName(tr("Search progress"));
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->hide();
  SetSizes();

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

void FindBar::SetSizes() {
  const QFontMetrics metrics = field_->fontMetrics();
  // Room for a typical status, so that the row does not jump as counts
  // grow.
  status_->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("00,000 of 00,000")));
  // The field's frame, margins and clear button come on top of the text.
  const int chrome = field_->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
  field_->setMinimumWidth(kQueryChars * metrics.averageCharWidth() + std::max(chrome, 0) +
                          metrics.height());
  progress_->setMaximumWidth(metrics.horizontalAdvance(QStringLiteral("0000000000")));
  flowedFor_ = -1;
  Relayout();
}

int FindBar::Flow(int width, bool apply) const {
  QWidget* const order[] = {field_, previous_, next_,   matchCase_,
                            regex_, filter_,   status_, progress_};
  struct Item {
    QWidget* widget;
    int width;
    int height;
  };
  std::vector<std::vector<Item>> rows(1);
  const int room = std::max(1, width - 2 * kMarginX);
  int used = 0;
  for (QWidget* w : order) {
    if (w->isHidden()) continue;
    const QSize hint = w->sizeHint();
    int itemWidth = w == field_ ? w->minimumWidth() : std::max(hint.width(), w->minimumWidth());
    if (w == progress_) itemWidth = std::min(itemWidth, w->maximumWidth());
    itemWidth = std::min(itemWidth, room);
    const int needed = rows.back().empty() ? itemWidth : used + kSpacing + itemWidth;
    if (needed > room && !rows.back().empty()) {
      rows.emplace_back();
      used = itemWidth;
    } else {
      used = needed;
    }
    rows.back().push_back({w, itemWidth, std::max(hint.height(), w->minimumSizeHint().height())});
  }
  int y = kMarginY;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<Item>& row = rows[r];
    if (row.empty()) continue;
    int height = 0, taken = 0;
    for (const Item& item : row) height = std::max(height, item.height);
    for (const Item& item : row) taken += item.width;
    taken += kSpacing * static_cast<int>(row.size() - 1);
    if (apply) {
      // What the row leaves over goes to the query, or else to the status.
      const int spare = std::max(0, room - taken);
      QWidget* grows = nullptr;
      for (const Item& item : row) {
        if (item.widget == field_) grows = field_;
      }
      if (!grows) {
        for (const Item& item : row) {
          if (item.widget == status_) grows = status_;
        }
      }
      int x = kMarginX;
      for (const Item& item : row) {
        const int w = item.width + (item.widget == grows ? spare : 0);
        const int h = item.widget == field_ ? height : item.height;
        item.widget->setGeometry(x, y + (height - h) / 2, w, h);
        x += w + kSpacing;
      }
    }
    y += height + (r + 1 < rows.size() ? kSpacing : 0);
  }
  return y + kMarginY;
}

void FindBar::Relayout() {
  if (laying_) return;
  laying_ = true;
  const int before = flowedFor_ < 0 ? -1 : height();
  Flow(width(), true);
  flowedFor_ = width();
  laying_ = false;
  // The panel's owner reads the height from sizeHint.
  if (heightForWidth(width()) != before) updateGeometry();
}

QSize FindBar::sizeHint() const {
  const int w = width() > 0 ? width() : minimumSizeHint().width();
  return {w, heightForWidth(w)};
}

QSize FindBar::minimumSizeHint() const {
  return {field_->minimumWidth() + 2 * kMarginX, heightForWidth(field_->minimumWidth())};
}

int FindBar::heightForWidth(int width) const {
  return Flow(width, false);
}

void FindBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (event->size().width() != flowedFor_) Relayout();
}

bool FindBar::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::LayoutRequest:  // a child's size or visibility changed
      Relayout();
      break;
    case QEvent::FontChange:
    case QEvent::StyleChange:
      SetSizes();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

FilterMode FindBar::filterMode() const {
  if (!filter_->isChecked()) return FilterMode::Off;
  return hideMatching_->isChecked() ? FilterMode::HideMatching : FilterMode::ShowMatching;
}

void FindBar::setFilterMode(FilterMode mode) {
  const QSignalBlocker quiet(filter_);
  filterAnnounced_.invalidate();
  filter_->setChecked(mode != FilterMode::Off);
  if (mode == FilterMode::HideMatching) hideMatching_->setChecked(true);
  if (mode == FilterMode::ShowMatching) showMatching_->setChecked(true);
}

void FindBar::setFilterCount(qsizetype shown, bool done) {
  const QString count = QLocale().toString(shown);
  const QString text = done ? tr("%1 lines shown, read-only").arg(count)
                            : tr("%1 lines shown so far, read-only").arg(count);
  if (done) searchEnded();
  // Lines that stream in change the count often: it is read out when a
  // pass ends, and at most once a second after.
  const bool announce =
      done && (!filterAnnounced_.isValid() || filterAnnounced_.elapsed() >= kRetellAfterMs);
  if (announce) filterAnnounced_.start();
  setStatus(text, announce);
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
