// The result log: the tool's only output, a text that only ever grows.
#pragma once

#include <QString>

namespace logfield {
class Edit;
}

// Appends the text as the new last line and brings it into view. Whatever
// the user typed stays; a last line the user left without a line break is
// ended first. Costs the same however long the log is.
void AppendResultLine(logfield::Edit& memo, const QString& text);

// The same on the main window's log, reached through MainForm. Main thread only.
void AppendToResultLog(const QString& text);
