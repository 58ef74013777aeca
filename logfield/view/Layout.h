// Where the characters of the field's lines stand, and how a line is drawn.
//
// Across a line, x is the sum of its characters' advances in the font with
// kerning off, so that a run drawn as one piece has exactly that width, and
// a tab stops at the next multiple of kTabStop from the line's start. x is a
// double: a line may run far beyond the text engine's own coordinates.
//
// A line is drawn and asked about in pieces: runs of at most about kPiece
// characters between tabs. A long line keeps its pieces' widths until it
// is edited, so that the caret's place, a click or the visible part costs a
// piece or two, however long the line is.
#pragma once

#include "WidthIndex.h"

#include <text/LineStore.h>

#include <QFont>
#include <QHash>
#include <QList>
#include <QTextLayout>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class QPainter;
class QPalette;

namespace logfield {

// Text an input method is composing at a place, drawn there but not yet in
// the text.
struct Preedit {
  qsizetype line = 0;
  qsizetype column = 0;
  QString text;
  QList<QTextLayout::FormatRange> formats;
  int cursor = 0;
  bool cursorVisible = true;
  std::uint64_t serial = 0;  // changes with every change of the above
};

// Follows the text's changes: it keeps the widths and the pieces of the
// lines it has laid out, and forgets what a change touched.
class Layout final : public LineStore::Watcher {
 public:
  static constexpr double kTabStop = 80;
  static constexpr qsizetype kPiece = 1024;
  static_assert(kLongLine == 2 * kPiece, "a long line is one of more than two pieces");

  Layout();
  ~Layout();

  // From now on told of text's changes; text is empty.
  void Follow(LineStore& text);

  void SetFont(const QFont& font);
  int LineHeight() const { return lineHeight_; }

  // The width of a line or a tab-free run of one, additive over runs.
  double Measure(const LineView& text) const;
  // The widest line's.
  double MaxWidth(const LineStore& text) const { return widths_.MaxWidth(text); }

  // x of a column; with the pre-edit on this line, columns behind it stand
  // behind the pre-edit text.
  double XOf(qsizetype line, const LineView& text, qsizetype column, const Preedit* preedit) const;
  // x of the caret inside the pre-edit text.
  double PreeditCaretX(const LineView& text, const Preedit& preedit) const;
  // The column nearest to x, between grapheme clusters.
  qsizetype ColumnAt(qsizetype line, const LineView& text, double x, const Preedit* preedit) const;

  struct Selection {
    qsizetype from = 0;
    qsizetype to = 0;
    bool lineBreak = false;  // the break behind the line is selected too
  };
  // Layouts a paint uses are all kept while it lasts, however many pieces
  // the screen shows: evicting the oldest would evict the one the next line
  // needs, and every paint would lay out every line again.
  class Painting {
   public:
    explicit Painting(const Layout& layout) : layout_(layout) {
      layout_.paintFrom_ = layout_.clock_ + 1;
    }
    ~Painting() { layout_.paintFrom_ = kNotPainting; }
    Painting(const Painting&) = delete;
    Painting& operator=(const Painting&) = delete;

   private:
    const Layout& layout_;
  };
  // Pieces laid out so far.
  std::uint64_t LayoutsMade() const { return made_; }

  // Draws the part of the line between clipLeft and clipRight (painter
  // coordinates); the line starts at left.
  void Draw(QPainter& painter, const QPalette& palette, qsizetype line, const LineView& text,
            double left, int y, double clipLeft, double clipRight, const Selection& selection,
            const Preedit* preedit) const;

  void Changing(const LineStore& text, Pos from, Pos to) noexcept override;
  void Changed(const LineStore& text, Pos from, Pos oldTo, Pos newTo) noexcept override;
  void Copied(const LineStore& text, qsizetype first, qsizetype count) noexcept override;
  void Cleared(const LineStore& text) noexcept override;

 private:
  // Forgets the pieces and layouts of what changed from `from` to `oldTo`,
  // which now ends at `newTo`.
  void Edited(Pos from, Pos oldTo, Pos newTo, const LineStore& lines);
  void Forget();

  enum class Kind : std::uint8_t { Text, Tab, Preedit };
  // A piece as a walk meets it, with its place in the line.
  struct Piece {
    qsizetype start = 0;
    qsizetype length = 0;
    double width = 0;
    Kind kind = Kind::Text;
  };
  // A piece as a long line keeps it: its start follows from those before.
  struct KeptPiece {
    std::int32_t length;
    Kind kind;
    double width;
  };
  struct LongLine {
    qsizetype line = 0;
    qsizetype length = 0;
    std::vector<KeptPiece> pieces;
    // Where each piece starts, as a column and as x, and one entry for the
    // line's end; the first `validStarts` entries hold.
    std::vector<qsizetype> starts;
    std::vector<double> xs;
    std::size_t validStarts = 0;
    std::uint64_t used = 0;
  };
  // Where a walk may begin: the piece that holds a column or an x.
  struct Seek {
    enum class By { Start, Column, X } by = By::Start;
    qsizetype column = 0;
    double x = 0;
  };
  struct CachedLayout {
    qsizetype line = 0;
    qsizetype start = 0;
    qsizetype length = 0;
    std::unique_ptr<QTextLayout> layout;
    std::uint64_t used = 0;
  };

  // Calls visit(piece, x) for each piece of the line in order until it
  // returns false; the pre-edit comes as a piece of its own at its column.
  // A long line's walk begins at the piece seek names, or before it.
  // Returns the x reached: the line's width when every piece was visited.
  template <class Visit>
  double Walk(qsizetype line, const LineView& text, const Preedit* preedit, Seek seek,
              Visit visit) const;
  // Pieces of text[from, to) appended to out: tabs alone, runs of at most
  // about kPiece characters cut between grapheme clusters.
  void Cut(const LineView& text, qsizetype from, qsizetype to, std::vector<KeptPiece>& out) const;
  // The line's pieces with their starts up to date.
  const LongLine& LongLineOf(qsizetype line, const LineView& text) const;
  QTextLayout& PieceLayout(qsizetype line, const LineView& text, const Piece& piece) const;
  std::unique_ptr<QTextLayout> NewLayout(const QString& text,
                                         const QList<QTextLayout::FormatRange>& formats = {}) const;
  QTextLayout& PreeditLayout(const Preedit& preedit) const;
  double Advance(char16_t c) const;
  double AdvanceOf(char32_t c) const;

  QFont font_;  // the widget's font with kerning off
  WidthIndex widths_;
  int lineHeight_ = 1;
  // Advances by byte and by character, measured when first met (-1 before).
  mutable std::array<double, 256> narrow_{};
  mutable std::array<std::unique_ptr<std::array<float, 256>>, 256> bmp_;
  mutable QHash<char32_t, double> astral_;

  mutable std::vector<LongLine> longLines_;
  mutable std::vector<CachedLayout> layouts_;
  // No entry of longLines_ or layouts_ is on a line past this one, so an append
  // behind it has nothing to forget or move.
  mutable qsizetype reach_ = -1;
  mutable std::unique_ptr<QTextLayout> preeditLayout_;
  mutable std::uint64_t preeditSerial_ = 0;
  mutable std::uint64_t clock_ = 0;
  static constexpr std::uint64_t kNotPainting = UINT64_MAX;
  mutable std::uint64_t paintFrom_ = kNotPainting;  // the clock when the paint began
  mutable std::uint64_t made_ = 0;
};

}  // namespace logfield
