// The forms numbers take in log lines, and the lines the device commands write.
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

// "Error <status>d from <call>."
QString ErrorLine(std::uint32_t status, const char* call);
