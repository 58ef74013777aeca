/*
 * Pins the exact text of the log's numbers and lines by comparing what each function returns with
 * a literal. Byte counts and device indexes appear in upper-case hex without prefix or padding,
 * error codes in decimal followed by a "d".
 */
#include <device/LogText.h>

#include <gtest/gtest.h>

namespace {

// The largest value catches a signed conversion, which would print 0xFFFFFFFF as -1 in decimal.
TEST(LogText, NumberForms) {
  struct Case {
    std::uint32_t value;
    const char* hex;
    const char* decimal;
  };
  for (const Case& c :
       {Case{0, "0", "0"}, Case{0x40, "40", "64"}, Case{0x200, "200", "512"},
        Case{0xABCDEF, "ABCDEF", "11259375"}, Case{0x7FFFFFFF, "7FFFFFFF", "2147483647"},
        Case{0xFFFFFFFF, "FFFFFFFF", "4294967295"}}) {
    EXPECT_EQ(HexText(c.value), QString::fromLatin1(c.hex)) << c.value;
    EXPECT_EQ(DecimalText(c.value), QString::fromLatin1(c.decimal)) << c.value;
  }
  EXPECT_EQ(ErrorLine(0xFFFFFFFF, "AWU_GenericBulkIn"),
            QStringLiteral("Error 4294967295d from AWU_GenericBulkIn."));
}

// Every line the log can show, to the character: the tests elsewhere take
// the texts from here.
TEST(LogText, Lines) {
  // Made from its code point, so the expected text does not depend on the encoding of the source.
  const QString ellipsis(QChar(0x2026));
  struct Case {
    QString made;
    QString expected;
  };
  // The B after a byte count is appended text, not a hex digit: 0x200 gives "200" and then "B".
  for (const Case& c : {
           Case{DeviceFoundLine(0), "Device found at 0."},
           Case{DeviceFoundLine(0x1F), "Device found at 1F."},
           Case{DeviceFoundLine(0xFFFFFFFE), "Device found at FFFFFFFE."},
           Case{DeviceNotFoundLine(), "Device not found."},
           Case{LaunchingLine(), "Launching bulk read thread" + ellipsis},
           Case{ReadingLine(), "Reading" + ellipsis},
           Case{BytesReadLine(0), "Read 0B."},
           Case{BytesReadLine(0x200), "Read 200B."},
           Case{BytesReadLine(0xFFFFFFFF), "Read FFFFFFFFB."},
           Case{AbortAssumedLine(), "Assuming that was an abort."},
           Case{WorkerDoneLine(), "Bulk read thread done."},
           Case{ErrorLine(0, "GetDeviceHandle"), "Error 0d from GetDeviceHandle."},
           Case{ErrorLine(31, "IOCTL_ADAPT_ABORT_PIPE"), "Error 31d from IOCTL_ADAPT_ABORT_PIPE."},
       }) {
    EXPECT_EQ(c.made, c.expected);
  }
  // One character, not three full stops; it fits code page 1252 as 0x85.
  EXPECT_EQ(ReadingLine().size(), 8);
  // 26 letters and spaces, plus the ellipsis as one.
  EXPECT_EQ(LaunchingLine().size(), 27);
}

}  // namespace
