// The result log's journal: the file that every appended line is written to
// as it is appended (journal/Journal.h).
#pragma once

#include <QString>

#include <chrono>

class Journal;
class ResultLog;

// Starts writing the log to FILE or, when FILE is empty, to the file that
// PIPEABORT_JOURNAL names; with neither, there is no journal. A journal
// already open is closed first. The journal's own messages become lines of
// the log. Main thread.
void OpenJournal(ResultLog& log, const QString& file = {});
// Writes what is queued, syncs and closes. Main thread.
void CloseJournal();
// The open journal, or null. Main thread.
Journal* ResultJournal();

// The header line's text: the program's version, the library's backend and
// the device settings in effect.
QString JournalHeader();
