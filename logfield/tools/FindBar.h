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
//
// The log's panel can be narrow: the controls flow left to right in rows,
// the text field first with room for a query of about twenty characters,
// and whatever does not fit beside it folds into the next row.
//
// The filter's toggle turns the log into a view of the lines the query
// matches (or of those it does not); its menu picks which.
#pragma once

#include <find/Matcher.h>

#include <QElapsedTimer>
#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QProgressBar;
class QToolButton;

namespace logfield {

enum class FilterMode { Off, ShowMatching, HideMatching };

class FindBar : public QWidget {
  Q_OBJECT

 public:
  explicit FindBar(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

  FilterMode filterMode() const;
  // Without filterChanged.
  void setFilterMode(FilterMode mode);
  // The lines the filter shows so far; done once it has read the whole log.
  void setFilterCount(qsizetype shown, bool done);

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
  void filterChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Places the controls in rows for width (only measures unless apply);
  // returns the height they take.
  int Flow(int width, bool apply) const;
  void Relayout();
  void SetSizes();

  void setStatus(const QString& text, bool announce);
  void searchEnded();

  QLineEdit* field_;
  QToolButton* previous_;
  QToolButton* next_;
  QToolButton* matchCase_;
  QToolButton* regex_;
  QToolButton* filter_;
  QAction* showMatching_;
  QAction* hideMatching_;
  QLabel* status_;
  QProgressBar* progress_;
  QElapsedTimer searching_;
  QElapsedTimer filterAnnounced_;
  qsizetype announced_ = 0;  // the current match last read out
  int flowedFor_ = -1;       // the width the rows were last laid out for
  bool laying_ = false;
};

}  // namespace logfield
