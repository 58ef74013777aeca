// The main window: three commands on the left, the result log on the right.
#pragma once

#include <aiousb/aiousb.h>
#include <device/LogText.h>
#include <vcl/Controls.h>
#include <vcl/Form.h>
#include <win32/win32.h>

#include <type_traits>

class TMainForm : public TForm {
 public:
  TMainForm();

  TPanel* Panel1;
  TButton* ResolveButton;
  TPanel* Panel2;
  TMemo* ResultMemo;
  TButton* LaunchButton;
  TButton* AbortPipeButton;

  void FormCreate(QObject* Sender);
  void ResolveButtonClick(QObject* Sender);
  void LaunchButtonClick(QObject* Sender);
  void AbortPipeButtonClick(QObject* Sender);

 private:
  AppendLine Log();
};

// Set before the window is constructed; the workers' lines reach the log
// through it.
extern TMainForm* MainForm;

// The device library's GetDeviceHandle, which "Abort Pipe" calls, in the shape
// the program calls it in: the build stops here if the library's header
// changes it (C functions link by name alone).
static_assert(std::is_same_v<decltype(GetDeviceHandle), DWORD(DWORD DeviceIndex, HANDLE* Handle)>);
