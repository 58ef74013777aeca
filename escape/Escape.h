// Text from outside the program (an argument, an environment value, a file
// name, a reason the system gives) is shown through one rule wherever it
// goes: a message, the log, stderr, the journal's header. It can then
// neither start a line of its own nor send a control sequence to a terminal.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace escape {

// The text with every character that could break a line, drive a terminal
// or reorder what is shown written as an escape, and a backslash doubled:
//   \n \r \t \\          line feed, carriage return, tab, backslash
//   \xHH                 the other C0 controls and DEL; a byte that was
//                        not UTF-8 (see FromBytes)
//   \uHHHH               C1 controls, U+2028/U+2029, bidirectional
//                        controls, any other lone surrogate
// Everything else, including all printable non-ASCII text, is kept.
QString Shown(QStringView text);
// Shown(FromBytes(bytes)): a file name or an environment value as bytes.
QString ShownBytes(QByteArrayView bytes);

// Bytes from outside (argv, the environment, a file name) as a QString that
// keeps every byte: valid UTF-8 is decoded, each byte of anything else
// becomes a lone surrogate U+DC80..U+DCFF, which ToBytes turns back into
// the byte. So a file is made under exactly the name it was given.
QString FromBytes(QByteArrayView bytes);
// UTF-8 of the text, with U+DC80..U+DCFF as the bytes they stand for; any
// other lone surrogate becomes U+FFFD.
QByteArray ToBytes(QStringView text);

}  // namespace escape
