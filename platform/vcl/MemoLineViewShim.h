// Temporary: the storage's line view until the new storage lands.
#pragma once

#include "MemoLines.h"

#include <QString>
#include <QStringView>

#include <string_view>

// A window onto characters it does not own, so they must stay in place while it is used. isWide
// tells which of the two views holds them.
struct MemoLineView {
  std::string_view narrow;
  QStringView wide;
  bool isWide = false;

  qsizetype size() const { return isWide ? wide.size() : static_cast<qsizetype>(narrow.size()); }
  QChar at(qsizetype i) const {
    return isWide ? wide.at(i) : QChar(MemoLines::Decode(static_cast<unsigned char>(narrow[i])));
  }
  // A count of -1 takes the rest in either form; a narrow view also needs from to be at most
  // size().
  MemoLineView mid(qsizetype from, qsizetype n) const {
    MemoLineView v = *this;
    if (isWide) {
      v.wide = wide.mid(from, n);
    } else {
      v.narrow = narrow.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
    }
    return v;
  }
  QString toString() const {
    if (isWide) return wide.toString();
    QString out(size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < size(); ++i) out[i] = at(i);
    return out;
  }
};
