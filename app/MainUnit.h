// The main window: three commands on the left, the result log on the right.
#pragma once

#include <device/LogText.h>
#include <vcl/Controls.h>
#include <vcl/Form.h>
#include <win32/win32.h>

class ResultLog;

class TMainForm : public TForm {
 public:
  // The window writes to the log, and is the log's field while it lives.
  explicit TMainForm(ResultLog& log);
  ~TMainForm() override;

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

  // The result log the commands and the workers' relay append to.
  ResultLog& Results;

 private:
  AppendLine Log();
};

// Set before the window is constructed; the workers' lines reach the log
// through it (MainForm->Results).
extern TMainForm* MainForm;
