// The window onto the text: the first line shown and the pixels of the
// lines left of it, and whether the view follows the end of the text. In
// follow mode appended text is brought into view at the next frame, not at
// every line, the way a terminal's window tracks its output.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <utility>

namespace logfield {

class Viewport {
 public:
  qsizetype Top() const { return top_; }
  double Left() const { return left_; }

  // Each clamped to [0, max]; true when the window moved.
  bool SetTop(qsizetype top, qsizetype maxTop) {
    top = std::clamp<qsizetype>(top, 0, std::max<qsizetype>(0, maxTop));
    if (top == top_) return false;
    top_ = top;
    return true;
  }
  bool SetLeft(double left, double maxLeft) {
    left = std::clamp(left, 0.0, std::max(0.0, maxLeft));
    if (left == left_) return false;
    left_ = left;
    return true;
  }
  void Home() {
    top_ = 0;
    left_ = 0;
  }
  // The least move that shows the place at line and x in a window of rows
  // lines and room pixels; unclamped. True when the window moved.
  bool Reveal(qsizetype line, double x, qsizetype rows, double room) {
    qsizetype top = top_;
    if (line < top) {
      top = line;
    } else if (line >= top + rows) {
      top = line - rows + 1;
    }
    double left = left_;
    if (x < left) {
      left = x;
    } else if (x > left + room) {
      left = x - room;
    }
    if (top == top_ && left == left_) return false;
    top_ = top;
    left_ = left;
    return true;
  }

  // Text was appended: the end comes into view at the next frame.
  void FollowLater() { followPending_ = true; }
  // Whether a follow was due; it is not any more.
  bool TakeFollow() { return std::exchange(followPending_, false); }

 private:
  qsizetype top_ = 0;
  double left_ = 0;
  bool followPending_ = false;
};

// A range [0, max] of lines or pixels on a scroll bar. The bar's int holds
// up to kSpan; a longer range is scaled onto it.
class BarScale {
 public:
  static constexpr double kSpan = double(1 << 30);

  explicit BarScale(double max) : max_(max) {}

  bool Scaled() const { return max_ > kSpan; }
  int Max() const { return static_cast<int>(Scaled() ? kSpan : std::ceil(max_)); }
  int ToBar(double value) const {
    return static_cast<int>(std::llround(Scaled() ? static_cast<long double>(value) * kSpan / max_
                                                  : static_cast<long double>(value)));
  }
  double FromBar(int bar) const {
    return Scaled() ? static_cast<double>(static_cast<long double>(bar) * max_ / kSpan)
                    : std::min<double>(bar, max_);
  }
  // A page of the range as a step of the bar, at least 1 when scaled.
  int Page(double page) const {
    return Scaled() ? std::max(1, static_cast<int>(static_cast<long double>(page) * kSpan / max_))
                    : static_cast<int>(page);
  }

 private:
  double max_;
};

}  // namespace logfield
