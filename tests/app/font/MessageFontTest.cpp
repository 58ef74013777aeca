/*
 * Drives UseMessageFont with a fake system call and checks which face and height reach a form and
 * the controls nested in it. Each table row sets the fake's answer, builds a form with a panel and
 * a button, makes the call once and compares the results. The form's font ends at 72 pixels per
 * inch while the controls keep their own resolution, so a height is rounded twice: once into the
 * form and once out to the controls.
 */
#include <app/font/MessageFont.h>
#include <vcl/Controls.h>
#include <vcl/Form.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

namespace {

// The system's answer, and what the routine asked.
struct FakeQuery {
  static inline std::optional<LOGFONTA> answer;  // empty: the call fails
  static inline int calls = 0;

  // Passed as a plain function pointer, so the answer and the count have to be static, and the
  // test sets both before the call.
  static BOOL Call(UINT action, UINT size, void* record, UINT winIni) {
    ++calls;
    auto* metrics = static_cast<NONCLIENTMETRICSA*>(record);
    EXPECT_EQ(action, 41u);
    EXPECT_EQ(size, 340u);
    EXPECT_EQ(metrics->cbSize, 340u);
    EXPECT_EQ(winIni, 0u);
    if (!answer) return WIN32_FALSE;
    metrics->lfMessageFont = *answer;
    return WIN32_TRUE;
  }
};

LOGFONTA MessageFont(int32_t height, const std::string& face) {
  LOGFONTA font{};
  font.lfHeight = height;
  // A short face is ended by the zeros from the initialiser; one of LF_FACESIZE characters fills
  // the array and leaves no terminator.
  std::memcpy(font.lfFaceName, face.data(), std::min<std::size_t>(face.size(), LF_FACESIZE));
  return font;
}

const std::string kFullFace = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32, no NUL

struct Row {
  const char* what;
  int32_t pixelsPerInch;
  std::optional<LOGFONTA> message;
  std::string windowName;
  int32_t windowHeight;  // at 72 pixels per inch
  int32_t controlHeight;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of its raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.what;
}

class MessageFontTest : public testing::TestWithParam<Row> {};

TEST_P(MessageFontTest, WindowAndControlsEndWithTheMessageFont) {
  const Row& row = GetParam();
  // The design font, with a panel and a button inside as in the main window.
  TForm form(528, 195);
  form.Font.SetPixelsPerInch(row.pixelsPerInch);
  form.Font.SetName("MS Sans Serif");
  form.Font.SetHeight(-11);
  auto* panel = new TPanel(&form, 4);
  auto* button = new TButton(panel, "Resolve diOnly");
  panel->Font.SetPixelsPerInch(row.pixelsPerInch);
  button->Font.SetPixelsPerInch(row.pixelsPerInch);

  FakeQuery::answer = row.message;
  FakeQuery::calls = 0;
  UseMessageFont(form.Font, &FakeQuery::Call);

  EXPECT_EQ(FakeQuery::calls, 1);
  EXPECT_EQ(form.Font.Name(), row.windowName);
  EXPECT_EQ(form.Font.PixelsPerInch(), 72);
  EXPECT_EQ(form.Font.Height(), row.windowHeight);
  for (const TControlFont* control :
       {static_cast<TControlFont*>(panel), static_cast<TControlFont*>(button)}) {
    EXPECT_EQ(control->Font.Name(), row.windowName);
    EXPECT_EQ(control->Font.Height(), row.controlHeight);
    EXPECT_EQ(control->Font.PixelsPerInch(), row.pixelsPerInch);
  }
  EXPECT_EQ(button->font().family(), QString::fromLatin1(row.windowName));
  // The pixel size is compared with the negated height, so the row with the positive height 16 is
  // left out.
  if (row.controlHeight < 0) {
    EXPECT_EQ(button->font().pixelSize(), -row.controlHeight);
  }
}

// Heights are scaled by 72/96 and rounded, then scaled by the row's resolution over 72: -14 gives
// -10.5, rounded to the even -10, and -10 * 96 / 72 = -13.3 gives -13. The first step uses 96 even
// in the rows at 120: -13 gives -9.75, so -10, then -10 * 120 / 72 = -16.7, so -17. A failed call
// ends with Tahoma at -8, an empty face keeps the old name but takes the new height, and a face
// without a terminator is cut to 31 characters.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageFontTest,
    testing::Values(
        Row{"Minus11", 96, MessageFont(-11, "Tahoma"), "Tahoma", -8, -11},
        Row{"Minus12", 96, MessageFont(-12, "DejaVu Sans"), "DejaVu Sans", -9, -12},
        Row{"Minus13", 96, MessageFont(-13, "DejaVu Sans"), "DejaVu Sans", -10, -13},
        Row{"Minus14HalfToEven", 96, MessageFont(-14, "DejaVu Sans"), "DejaVu Sans", -10, -13},
        Row{"Minus10HalfToEven", 96, MessageFont(-10, "DejaVu Sans"), "DejaVu Sans", -8, -11},
        Row{"Minus16", 96, MessageFont(-16, "DejaVu Sans"), "DejaVu Sans", -12, -16},
        Row{"Plus16KeepsItsSign", 96, MessageFont(16, "DejaVu Sans"), "DejaVu Sans", 12, 16},
        // The size leaves the window's height at -11: nothing is announced,
        // the controls keep what they took with the face.
        Row{"Minus15Unchanged", 96, MessageFont(-15, "DejaVu Sans"), "DejaVu Sans", -11, -11},
        Row{"At120Minus13", 120, MessageFont(-13, "DejaVu Sans"), "DejaVu Sans", -10, -17},
        Row{"At120Minus16", 120, MessageFont(-16, "DejaVu Sans"), "DejaVu Sans", -12, -20},
        Row{"CallFails", 96, std::nullopt, "Tahoma", -8, -11},
        Row{"FaceWithoutNul", 96, MessageFont(-12, kFullFace), kFullFace.substr(0, 31), -9, -12},
        Row{"EmptyFace", 96, MessageFont(-13, ""), "MS Sans Serif", -10, -13}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
