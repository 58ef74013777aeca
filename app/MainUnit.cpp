/*
 * Builds the window's controls in code and wires each button to a device or worker call that
 * reports through a line callback. The constructor only lays out and connects. The first resolve
 * waits for FormCreate, when the memo is already the log's field and can show its lines. The
 * destructor withdraws that field.
 */
#include "MainUnit.h"

#include "ResultLog.h"

#include <app/font/MessageFont.h>
#include <device/PipeAbort.h>
#include <device/Resolve.h>
#include <worker/Launch.h>

#include <vcl/Align.h>

namespace {
// Laid out in pixels for 96 pixels per inch; outer size includes the frame.
constexpr int kOuterWidth = 528;
constexpr int kOuterHeight = 195;
constexpr int kBorderWidth = 4;
constexpr int kPanel1Width = 128;
constexpr int kButtonLeft = 4;
constexpr int kButtonWidth = 120;
constexpr int kButtonHeight = 24;
constexpr int kButtonPitch = 32;
}  // namespace

TMainForm* MainForm = nullptr;

TMainForm::TMainForm(ResultLog& log) : TForm(kOuterWidth, kOuterHeight), Results(log) {
  setWindowTitle(QStringLiteral("MainForm"));
  Font.SetName("MS Sans Serif");
  // UseMessageFont later replaces the face, but where the system metrics cannot be read it keeps
  // the size that follows from this height.
  Font.SetHeight(-11);
  setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);

  Panel1 = new TPanel(this, kBorderWidth);
  Panel1->resize(kPanel1Width, Panel1->height());
  SetAlign(Panel1, TAlign::alLeft);
  ResolveButton = new TButton(Panel1, QStringLiteral("Resolve diOnly"));
  LaunchButton = new TButton(Panel1, QStringLiteral("Launch Bulk"));
  AbortPipeButton = new TButton(Panel1, QStringLiteral("Abort Pipe"));
  int top = kBorderWidth;
  for (TButton* button : {ResolveButton, LaunchButton, AbortPipeButton}) {
    button->setGeometry(kButtonLeft, top, kButtonWidth, kButtonHeight);
    // Tops run 4, 36, 68, so the 24-pixel buttons stand 8 pixels apart.
    top += kButtonPitch;
  }

  Panel2 = new TPanel(this, kBorderWidth);
  SetAlign(Panel2, TAlign::alClient);
  ResultMemo = new TMemo(Panel2);
  SetAlign(ResultMemo, TAlign::alClient);
  // Without a name a screen reader calls the log only "text".
  ResultMemo->setAccessibleName(QStringLiteral("Result log"));
  // What the user types at the end of the log is evidence too.
  ResultMemo->OnLineEnded = [&log](std::chrono::system_clock::time_point at, const QString& text) {
    log.AppendTyped(at, text);
  };

  setTabOrder(ResolveButton, LaunchButton);
  setTabOrder(LaunchButton, AbortPipeButton);
  setTabOrder(AbortPipeButton, ResultMemo);

  OnCreate = [this](QObject* sender) { FormCreate(sender); };
  ResolveButton->OnClick = [this](QObject* sender) { ResolveButtonClick(sender); };
  LaunchButton->OnClick = [this](QObject* sender) { LaunchButtonClick(sender); };
  AbortPipeButton->OnClick = [this](QObject* sender) { AbortPipeButtonClick(sender); };
  log.SetField(ResultMemo);  // last: a window that failed to construct is no field
}

TMainForm::~TMainForm() {
  // Withdraws only this window's own memo, so a field set since then stays; with none, Append
  // drops lines instead of reaching a deleted control.
  if (Results.Field() == ResultMemo) Results.SetField(nullptr);
}

AppendLine TMainForm::Log() {
  // The callback holds this window's pointer, so it must not be called once the window is
  // destroyed.
  return [this](const QString& line) { Results.Append(line); };
}

void TMainForm::FormCreate(QObject*) {
  UseMessageFont(Font);
  // Goes through OnClick, so startup resolves by the same path as a user's press.
  ResolveButton->Click();
}

void TMainForm::ResolveButtonClick(QObject*) {
  ResolveDevice(Log());
}

void TMainForm::LaunchButtonClick(QObject*) {
  LaunchBulk(Log());
}

void TMainForm::AbortPipeButtonClick(QObject*) {
  AbortPipe(Log());
}
