// The run's report for a CI service: JUnit XML, one test case per trial,
// and a small JSON summary beside it with the counts and the percentiles.
#pragma once

#include "TrialRunner.h"

#include <QByteArray>
#include <QString>

namespace trials {

// The summary's file: the report's name with ".json" in place of ".xml",
// or with ".json" added when it does not end in ".xml".
QString SummaryPath(const QString& reportPath);

QByteArray JUnitXml(const TrialSummary& summary);
QByteArray SummaryJson(const TrialSummary& summary);

// Writes both files, each whole or not at all (written beside its target
// and renamed into place). On failure, error says which file and why.
bool WriteReport(const QString& reportPath, const TrialSummary& summary, QString* error);

}  // namespace trials
