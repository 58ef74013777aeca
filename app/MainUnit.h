// The main window: three commands on the left, the result log on the right.
#pragma once

#include <device/LogText.h>
#include <vcl/Controls.h>
#include <vcl/Form.h>
#include <win32/win32.h>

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
