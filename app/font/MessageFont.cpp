#include "MessageFont.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Exact in single precision; the product is taken in extended precision.
constexpr float kPixelsToPoints = -0.75f;
}  // namespace

void UseMessageFont(TFont& font, SystemParametersInfoFn query) {
  NONCLIENTMETRICSA metrics{};
  metrics.cbSize = sizeof metrics;
  int32_t size;
  if (query(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0) != 0) {
    const LOGFONTA& message = metrics.lfMessageFont;
    // The default rounding mode takes halves to the even neighbour.
    size = static_cast<int32_t>(
        std::nearbyint(static_cast<long double>(message.lfHeight) * kPixelsToPoints));
    const char* end = static_cast<const char*>(std::memchr(message.lfFaceName, '\0', LF_FACESIZE));
    font.SetName(std::string(message.lfFaceName, end ? end : message.lfFaceName + LF_FACESIZE));
  } else {
    size = std::abs(font.Size());
    font.SetName("Tahoma");
  }
  font.SetPixelsPerInch(72);
  font.SetSize(size);
}
