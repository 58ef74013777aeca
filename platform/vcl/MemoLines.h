// The text of a memo as a list of lines, compact enough for a log that is
// never trimmed: lines live in blocks of a few hundred, each block one
// string of the lines' characters without breaks plus one 4-byte end offset
// per line. A block holds one byte per character (code page 1252) while
// every character fits and turns to UTF-16 for good when one does not.
#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A place in the text: a line and a character offset within it.
struct MemoPos {
  qsizetype line = 0;
  qsizetype column = 0;
  friend bool operator==(const MemoPos&, const MemoPos&) = default;
  friend auto operator<=>(const MemoPos&, const MemoPos&) = default;
};

class MemoLines {
 public:
  MemoLines();

  // Never less than 1: an empty text is one empty line.
  qsizetype Count() const { return count_; }
  qsizetype Length(qsizetype line) const;
  QString Line(qsizetype line) const;
  // The line's bytes in code page 1252 when its block is narrow, else empty
  // with narrow set to false.
  std::string_view NarrowLine(qsizetype line, bool& narrow) const;
  bool LastLineEmpty() const;
  MemoPos End() const { return {count_ - 1, Length(count_ - 1)}; }

  // Line breaks in text are "\n", "\r\n", "\r" or U+2029. Returns the
  // position behind the inserted text.
  MemoPos Insert(MemoPos at, QStringView text);
  void Remove(MemoPos from, MemoPos to);
  // Lines joined by "\n".
  QString Text(MemoPos from, MemoPos to) const;
  QString All() const { return Text({}, End()); }
  void Clear();

  // Code page 1252 as the log's texts are: byte to character and back.
  static char16_t Decode(unsigned char byte);
  static bool Encode(char16_t ch, unsigned char& byte);

 private:
  struct Block {
    qsizetype first = 0;              // index of its first line in the text
    std::vector<std::uint32_t> ends;  // end of each line in the block's string
    std::string narrow;
    QString wide;
    bool isWide = false;

    qsizetype Lines() const { return static_cast<qsizetype>(ends.size()); }
    std::uint32_t Start(qsizetype i) const { return i == 0 ? 0 : ends[i - 1]; }
    QString Slice(std::uint32_t from, std::uint32_t to) const;
    void Widen();
    // Inserts one line's worth of characters (no breaks) at offset.
    void InsertChars(std::uint32_t offset, QStringView chars);
    void EraseChars(std::uint32_t from, std::uint32_t to);
    void Shrink();
  };

  // The block that holds line, and the line's index within it.
  qsizetype BlockOf(qsizetype line, qsizetype& inBlock) const;
  void Renumber(qsizetype fromBlock);
  // Splits the line at column: the rest becomes a new line after it.
  void Break(qsizetype line, qsizetype column);
  void InsertChars(qsizetype line, qsizetype column, QStringView chars);
  void Split(qsizetype block);

  std::vector<Block> blocks_;
  qsizetype count_ = 1;
};
