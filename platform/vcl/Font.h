// The font object of the form and its controls: a face name and a height in
// pixels, read and written in points through the font's own pixels per inch.
#pragma once

#include <QFont>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The screen's vertical pixels per inch; 96 where there is no screen.
int32_t ScreenPixelsPerInch();

class TFont {
 public:
  static constexpr std::size_t kMaxNameLength = 31;

  // The platform's default: "MS Sans Serif", 8 points at the screen's pixels
  // per inch.
  TFont();
  TFont(const TFont&) = delete;
  TFont& operator=(const TFont&) = delete;

  // Told after a write that changed the name or the height, never otherwise.
  std::function<void()> OnChange;

  // Eight-bit text (Latin-1). Setting an empty name changes nothing; a longer
  // name keeps its first 31 characters.
  const std::string& Name() const { return name_; }
  void SetName(std::string_view name);

  // Negative: the character height; positive: the cell height.
  int32_t Height() const { return height_; }
  void SetHeight(int32_t height);

  // Written directly: neither the height nor the owner hears of it.
  int32_t PixelsPerInch() const { return pixelsPerInch_; }
  void SetPixelsPerInch(int32_t pixelsPerInch) { pixelsPerInch_ = pixelsPerInch; }

  // Points, derived from the height; never stored.
  int32_t Size() const;
  void SetSize(int32_t size);

  // Takes over source as a control takes over its parent's font: name and
  // height as they are at the same pixels per inch, otherwise the name and
  // the size in points at this font's own pixels per inch. One announcement
  // at most.
  void Assign(const TFont& source);

  // The face and the pixel height for a Qt widget.
  QFont ToQFont() const;

 private:
  void Change(std::string name, int32_t height);

  std::string name_;
  int32_t height_;
  int32_t pixelsPerInch_;
};
