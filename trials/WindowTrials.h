// The trial runner in the main window: the buttons it clicks, and the
// "Trials…" dialog in the log's context menu and on its shortcut.
#pragma once

#include "TrialRunner.h"

#include <QKeySequence>

class TMainForm;

namespace trials {

class TrialsDialog;

// The window's three buttons, clicked by program as the start-up clicks
// "Resolve diOnly", and the workers' numbers.
TrialTarget TargetOf(TMainForm& form);

// Ctrl+Shift+T, anywhere in the window.
QKeySequence TrialsKey();

// Puts "Trials…" into the log's context menu and on TrialsKey(); the dialog
// is made at its first opening, a child of the window. Returns the means to
// open it.
std::function<TrialsDialog*()> AttachTrialsDialog(TMainForm& form, TrialRunner& runner);

}  // namespace trials
