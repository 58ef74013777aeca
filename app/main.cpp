#include "MainUnit.h"

#include <vcl/Application.h>

int main() {
  TApplication application;
  if (!Application->CreateForm(MainForm)) return 1;
  const int code = Application->Run();
  delete MainForm;  // the window and its controls go before the modules
  return code;
}
