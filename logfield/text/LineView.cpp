/*
 * Serves a line stored as code page 1252 bytes or UTF-16 alike, decoding narrow bytes only when
 * characters are asked for.
 */
#include "LineView.h"

#include "CodePage.h"

namespace logfield {

QChar LineView::at(qsizetype i) const {
  return isWide ? wide[i] : QChar(cp1252::Decode(static_cast<unsigned char>(narrow[i])));
}

LineView LineView::mid(qsizetype from, qsizetype n) const {
  LineView v;
  v.isWide = isWide;
  if (isWide) {
    v.wide = wide.mid(from, n);
  } else {
    // An n of -1 becomes the largest size_t, so substr runs to the end.
    v.narrow = narrow.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
  }
  return v;
}

QString LineView::toString() const {
  if (isWide) return wide.toString();
  // Each byte decodes to one UTF-16 unit, so the byte count is the length.
  QString out(static_cast<qsizetype>(narrow.size()), Qt::Uninitialized);
  cp1252::DecodeInto(narrow, reinterpret_cast<char16_t*>(out.data()));
  return out;
}

}  // namespace logfield
