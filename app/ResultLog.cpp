#include "ResultLog.h"

#include "MainUnit.h"

#include <vcl/MemoEdit.h>

#include <QEvent>
#include <QScreen>
#include <QTimer>

TMainForm* MainForm = nullptr;

namespace {

// Brings the log's end into view once a frame instead of once a line: the
// text and the caret change at once, the view (drawing, scroll bars) catches
// up at the screen's refresh. Between frames the memo draws nothing;
// anything the user does to the memo first catches the view up.
class EndFollower final : public QObject {
 public:
  explicit EndFollower(MemoEdit& memo) : QObject(&memo), memo_(memo) {
    setObjectName(kName);
    frame_.setSingleShot(true);
    frame_.setTimerType(Qt::PreciseTimer);
    connect(&frame_, &QTimer::timeout, this, &EndFollower::Flush);
    memo.installEventFilter(this);
    memo.viewport()->installEventFilter(this);
  }

  static EndFollower& Of(MemoEdit& memo) {
    auto* follower = memo.findChild<EndFollower*>(kName, Qt::FindDirectChildrenOnly);
    return follower ? *follower : *new EndFollower(memo);
  }

  void Follow() {
    if (pending_) return;
    pending_ = true;
    memo_.setUpdatesEnabled(false);
    const QScreen* screen = memo_.screen();
    const qreal hz = screen && screen->refreshRate() >= 1 ? screen->refreshRate() : 60;
    frame_.start(std::max(1, static_cast<int>(1000 / hz)));
  }

  void Flush() {
    if (!pending_) return;
    pending_ = false;
    frame_.stop();
    memo_.ensureCursorVisible();
    memo_.setUpdatesEnabled(true);
  }

 protected:
  // Not on Hide: the memo hides itself in its base's destructor, when its
  // text is already gone.
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress:
      case QEvent::ShortcutOverride:
      case QEvent::InputMethod:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::Resize:
      case QEvent::Show:
        Flush();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  static constexpr const char* kName = "EndFollower";
  MemoEdit& memo_;
  QTimer frame_;
  bool pending_ = false;
};

}  // namespace

void AppendResultLine(MemoEdit& memo, const QString& text) {
  // An empty last line is an empty log or one that ends with a line break.
  const bool lineOpen = !memo.lastLineEmpty();
  memo.setCaret(memo.endPos());
  memo.insertText(lineOpen ? QLatin1Char('\n') + text : text + QLatin1Char('\n'));
  EndFollower::Of(memo).Follow();
}

void AppendToResultLog(const QString& text) {
  AppendResultLine(*MainForm->ResultMemo, text);
}
