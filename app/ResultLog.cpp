#include "ResultLog.h"

#include "MainUnit.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

TMainForm* MainForm = nullptr;

namespace {

// Brings the log's end into view once a frame instead of once a line: the
// text changes at once, the view (drawing, scroll bars, caret) catches up at
// the screen's refresh. Between frames the memo draws nothing and its layout
// tells the view nothing, which halves an append and keeps the view from
// laying out every new line; anything the user does to the memo first
// catches the view up.
class EndFollower final : public QObject {
 public:
  explicit EndFollower(QPlainTextEdit& memo) : QObject(&memo), memo_(memo) {
    setObjectName(kName);
    frame_.setSingleShot(true);
    frame_.setTimerType(Qt::PreciseTimer);
    connect(&frame_, &QTimer::timeout, this, &EndFollower::Flush);
    memo.installEventFilter(this);
    memo.viewport()->installEventFilter(this);
  }

  static EndFollower& Of(QPlainTextEdit& memo) {
    auto* follower = memo.findChild<EndFollower*>(kName, Qt::FindDirectChildrenOnly);
    return follower ? *follower : *new EndFollower(memo);
  }

  void Follow() {
    if (pending_) return;
    pending_ = true;
    memo_.setUpdatesEnabled(false);
    memo_.document()->documentLayout()->blockSignals(true);
    const QScreen* screen = memo_.screen();
    const qreal hz = screen && screen->refreshRate() >= 1 ? screen->refreshRate() : 60;
    frame_.start(std::max(1, static_cast<int>(1000 / hz)));
  }

  void Flush() {
    if (!pending_) return;
    pending_ = false;
    frame_.stop();
    QAbstractTextDocumentLayout& layout = *memo_.document()->documentLayout();
    layout.blockSignals(false);
    emit layout.documentSizeChanged(layout.documentSize());  // the scroll bars' ranges
    QTextCursor end(memo_.document());
    end.movePosition(QTextCursor::End);
    memo_.setTextCursor(end);
    memo_.ensureCursorVisible();
    memo_.setUpdatesEnabled(true);
  }

 protected:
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
  QPlainTextEdit& memo_;
  QTimer frame_;
  bool pending_ = false;
};

}  // namespace

void AppendResultLine(QPlainTextEdit& memo, const QString& text) {
  QTextDocument& document = *memo.document();
  // An empty last block is an empty log or one that ends with a line break;
  // looking at it, not at the whole text, keeps the cost flat.
  const bool lineOpen = document.lastBlock().length() > 1;
  QTextCursor cursor(&document);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(lineOpen ? QLatin1Char('\n') + text : text + QLatin1Char('\n'));
  EndFollower::Of(memo).Follow();
}

void AppendToResultLog(const QString& text) {
  AppendResultLine(*MainForm->ResultMemo, text);
}
