// The bar under the log for finding in it: the text, Next and Previous,
// Match case and Regular expression, and a status ("N of M", "not found").
// It only asks and shows; the log's view runs the searches.
//
// Keys: Enter and F3 find the next match, Shift+Enter and Shift+F3 the
// previous one; Esc closes the bar and says so (closed), so that the view
// takes the focus back.
//
// The status is read out by screen readers: the status line is a status
// bar whose name is the text, and each change is announced on the focus.
#pragma once

#include <find/Matcher.h>

#include <QElapsedTimer>
#include <QWidget>

class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;

namespace logfield {

class FindBar : public QWidget {
  Q_OBJECT

 public:
  explicit FindBar(QWidget* parent = nullptr);

  Query query() const;
  // Shows the bar with the field focused and its text selected; a text
  // that is not empty replaces the field's.
  void open(const QString& text = {});

  // A search began: the status clears and its clock starts.
  void searchStarted();
  // Shown only once a search has run for 200 ms.
  void setProgress(double fraction);
  // The current match (1-based; 0 for none yet) of total; done when the
  // count is complete.
  void setResult(qsizetype current, qsizetype total, bool done);
  void setNotFound();
  void setInvalid(const QString& why);
  // The search gave up, and why: the engine on a line, or a damaged block.
  void setFailed(const QString& why);
  QString status() const;

  QLineEdit* field() const { return field_; }

 signals:
  void queryChanged();
  void next();
  void previous();
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setStatus(const QString& text, bool announce);
  void searchEnded();

  QLineEdit* field_;
  QToolButton* previous_;
  QToolButton* next_;
  QToolButton* matchCase_;
  QToolButton* regex_;
  QLabel* status_;
  QProgressBar* progress_;
  QElapsedTimer searching_;
  qsizetype announced_ = 0;  // the current match last read out
};

}  // namespace logfield
