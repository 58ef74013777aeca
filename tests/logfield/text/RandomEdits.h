// Appends, inserts and removals at random places, the same on a LineStore and
// on a plain string, for tests of the store and of what follows its changes.
#pragma once

#include <text/LineStore.h>

#include <gtest/gtest.h>

#include <QString>

#include <random>
#include <span>

namespace logfield::test {

// The same edits on a plain string tell what the lines must hold.
class Model {
 public:
  qsizetype Offset(Pos p) const {
    qsizetype at = 0;
    for (qsizetype line = 0; line < p.line; ++line) at = text.indexOf('\n', at) + 1;
    return at + p.column;
  }
  QString text;
};

// Blocks small enough that every path runs often: sealed and sealed again,
// read through a cache of two, reopened by an edit, split by a paste, joined
// by a removal across their border, and shared by repeats.
inline StoreLimits SmallBlocks() {
  StoreLimits limits;
  limits.blockLines = 8;
  limits.blockUnits = 64;
  limits.spareOpen = 2;
  limits.cacheBlocks = 2;
  return limits;
}

// Runs steps edits made of pieces; check(step) runs after each. Stops at the
// first failed assertion.
template <class Check>
void RandomEdits(LineStore& lines, Model& model, std::span<const QString> pieces, int steps,
                 unsigned seed, Check check) {
  std::mt19937 random(seed);
  auto anyPos = [&] {
    const qsizetype line = std::uniform_int_distribution<qsizetype>(0, lines.Count() - 1)(random);
    const qsizetype column =
        std::uniform_int_distribution<qsizetype>(0, lines.Length(line))(random);
    return Pos{line, column};
  };
  for (int step = 0; step < steps; ++step) {
    const int kind = std::uniform_int_distribution<int>(0, 19)(random);
    const QString& piece = pieces[static_cast<std::size_t>(step / 3) % pieces.size()];
    if (kind < 8) {  // append, as the log does
      const QString line = piece + "\n";
      lines.Insert(lines.End(), line);
      model.text += QString(line).replace("\r\n", "\n");
    } else if (kind == 8) {
      const qsizetype n = std::uniform_int_distribution<qsizetype>(1, 40)(random);
      lines.AppendRepeated(u"same", n);
      for (qsizetype k = 0; k < n; ++k) model.text += "same\n";
    } else if (kind < 14) {
      // At the start, at the end or anywhere.
      const Pos at = kind == 9 ? Pos{} : kind == 10 ? lines.End() : anyPos();
      const Pos end = lines.Insert(at, piece);
      const QString plain = QString(piece).replace("\r\n", "\n");
      model.text.insert(model.Offset(at), plain);
      ASSERT_EQ(model.Offset(end), model.Offset(at) + plain.size()) << step;
    } else {
      // Mostly short spans, some across a break or a block border, now and
      // then a long one.
      Pos a = anyPos(), b = anyPos();
      if (b < a) std::swap(a, b);
      if (step % 500 != 0) {
        if (kind < 16) {
          b = Pos{a.line, std::min(a.column + 3, lines.Length(a.line))};
        } else if (kind < 18) {
          b = Pos{std::min(a.line + 1, lines.Count() - 1), 0};
        } else {
          const qsizetype to = std::min(a.line + 9, lines.Count() - 1);
          b = Pos{to, std::min<qsizetype>(2, lines.Length(to))};
        }
      }
      if (b < a) b = a;
      ASSERT_EQ(lines.Text(a, b),
                model.text.mid(model.Offset(a), model.Offset(b) - model.Offset(a)))
          << step;
      model.text.remove(model.Offset(a), model.Offset(b) - model.Offset(a));
      lines.Remove(a, b);
    }
    check(step, random);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace logfield::test
