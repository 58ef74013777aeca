#include "Font.h"

#include <win32/win32.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>

#include <cmath>
#include <utility>

int32_t ScreenPixelsPerInch() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? static_cast<int32_t>(std::lround(screen->logicalDotsPerInchY())) : 96;
}

TFont::TFont() : name_("MS Sans Serif"), pixelsPerInch_(ScreenPixelsPerInch()) {
  height_ = -MulDiv(8, pixelsPerInch_, 72);
}

void TFont::SetName(std::string_view name) {
  if (name.empty()) return;
  Change(std::string(name.substr(0, kMaxNameLength)), height_);
}

void TFont::SetHeight(int32_t height) {
  Change(name_, height);
}

int32_t TFont::Size() const {
  return -MulDiv(height_, 72, pixelsPerInch_);
}

void TFont::SetSize(int32_t size) {
  SetHeight(-MulDiv(size, pixelsPerInch_, 72));
}

void TFont::Assign(const TFont& source) {
  const int32_t height = source.pixelsPerInch_ == pixelsPerInch_
                             ? source.height_
                             : -MulDiv(source.Size(), pixelsPerInch_, 72);
  Change(source.name_, height);
}

void TFont::Change(std::string name, int32_t height) {
  if (name == name_ && height == height_) return;
  name_ = std::move(name);
  height_ = height;
  if (OnChange) OnChange();
}

QFont TFont::ToQFont() const {
  // Qt's pixel size is the em height, which is what a negative height asks
  // for (the cell less its internal leading).
  QFont font(QString::fromLatin1(name_.data(), static_cast<qsizetype>(name_.size())));
  if (height_ < 0) {
    font.setPixelSize(-height_);
  } else if (height_ > 0) {
    // A cell height is ascent plus descent: scale the em height by the face's
    // own ratio, measured large enough for rounding not to matter.
    constexpr int kProbe = 1000;
    font.setPixelSize(kProbe);
    const QFontMetricsF metrics(font);
    const qreal cell = metrics.ascent() + metrics.descent();
    const int em = cell > 0 ? static_cast<int>(std::lround(height_ * kProbe / cell)) : height_;
    font.setPixelSize(std::max(1, em));
  }
  // Height 0 asks for the face's default size: Qt's own default stays.
  return font;
}
