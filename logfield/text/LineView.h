// A run of the text's characters where they are kept, without a copy.
#pragma once

#include <QString>
#include <QStringView>

#include <string_view>

namespace logfield {

// A line's characters (or a run of them) where they are stored: bytes in
// code page 1252 when narrow, else UTF-16. Valid until the next call of any
// member of the LineStore it came from, or of the BlockReader.
struct LineView {
  std::string_view narrow;
  QStringView wide;
  bool isWide = false;

  qsizetype size() const { return isWide ? wide.size() : static_cast<qsizetype>(narrow.size()); }
  QChar at(qsizetype i) const;
  LineView mid(qsizetype from, qsizetype n) const;
  QString toString() const;
};

}  // namespace logfield
