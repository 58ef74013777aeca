#include <device/LogText.h>

#include <gtest/gtest.h>

namespace {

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

}  // namespace
