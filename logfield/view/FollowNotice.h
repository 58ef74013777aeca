// The notice at the bottom of a held view: how many lines came below, and a
// click follows them again. It paints its own text rather than a button's,
// so that a count that changes every frame tells assistive tools only its
// paced name (a button's text is told at every change).
#pragma once

#include <QBasicTimer>
#include <QToolButton>

namespace logfield {

class FollowNotice final : public QToolButton {
 public:
  // The name assistive tools read changes at most this often; the last
  // count always reaches them.
  static constexpr int kNamePaceMs = 500;

  explicit FollowNotice(QWidget* parent);

  qsizetype count() const { return count_; }
  void setCount(qsizetype count);
  QString label() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void timerEvent(QTimerEvent* e) override;

 private:
  void TellName();

  qsizetype count_ = 0;
  QBasicTimer pace_;
  bool nameStale_ = false;
};

}  // namespace logfield
