// The lines the device commands and the workers write, and the forms numbers
// take in them. Every text the log can show is made here.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>

// Appends one line to the result log.
using AppendLine = std::function<void(const QString& line)>;

// Upper-case hexadecimal, no prefix, no leading zeros, at least one digit.
QString HexText(std::uint32_t value);
// Unsigned decimal, 0 to 4294967295.
QString DecimalText(std::uint32_t value);

// "Device found at <index in hexadecimal>."
QString DeviceFoundLine(std::uint32_t index);
// "Read <count in hexadecimal>B."
QString BytesReadLine(std::uint32_t count);
// "Error <status>d from <call>."
QString ErrorLine(std::uint32_t status, const char* call);

// The fixed lines. "…" is the single character U+2026.
inline QString DeviceNotFoundLine() {
  return QStringLiteral("Device not found.");
}
inline QString LaunchingLine() {
  return QStringLiteral("Launching bulk read thread\u2026");
}
inline QString ReadingLine() {
  return QStringLiteral("Reading\u2026");
}
inline QString AbortAssumedLine() {
  return QStringLiteral("Assuming that was an abort.");
}
inline QString WorkerDoneLine() {
  return QStringLiteral("Bulk read thread done.");
}
