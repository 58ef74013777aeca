/*
 * Builds the log's variable lines from two number forms: hexadecimal for device indexes and byte
 * counts, decimal for statuses.
 */
#include "LogText.h"

QString HexText(std::uint32_t value) {
  return QString::number(value, 16).toUpper();
}

QString DecimalText(std::uint32_t value) {
  return QString::number(value);
}

QString DeviceFoundLine(std::uint32_t index) {
  return QStringLiteral("Device found at ") + HexText(index) + QLatin1Char('.');
}

QString BytesReadLine(std::uint32_t count) {
  // The B is a literal suffix, so 512 bytes read as "Read 200B."
  return QStringLiteral("Read ") + HexText(count) + QStringLiteral("B.");
}

QString ErrorLine(std::uint32_t status, const char* call) {
  return QStringLiteral("Error ") + DecimalText(status) + QStringLiteral("d from ") +
         QLatin1String(call) + QLatin1Char('.');
}
