// "Save Log As…": the field's whole text to a file, on threads of its own,
// with a progress dialog and Cancel. The field keeps taking appends while
// it runs: the save writes the text as it was when the name was chosen.
#pragma once

#include <QString>

namespace logfield {

class Edit;

// Asks for the file's name and whether each line goes with its time (a
// check box the dialog remembers while the program runs), then saves.
void SaveLogAs(Edit& edit);
// Saves to path, with each line's time before it when times is set, and
// returns at once; a failure is shown in a message box with the path and
// the system's reason. One save at a time per field: a second is ignored
// while one runs.
void StartSave(Edit& edit, const QString& path, bool times = false);

}  // namespace logfield
