/*
 * Builds two views of one trial summary, a JUnit XML document and a smaller JSON one, and saves
 * them side by side. WriteReport is the way in: each builder returns its whole document as bytes
 * in memory, and Write then puts it on disk, the XML first. Neither builder changes the summary,
 * and both take their words from StopName and VerdictName, so the two files name things alike. The
 * XML walks the rows and the list of trials that did not end in step, which needs both in trial
 * order.
 */
#include "TrialReport.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSysInfo>
#include <QXmlStreamWriter>

namespace trials {
namespace {

// The summary names this many trials that did not end, not all of them: it
// stays small, and the XML has every one.
constexpr std::size_t kNamedInSummary = 100;

// Six decimals keep whole microseconds: 1234 µs comes in as 0.001234 and is printed so, never in
// exponent form.
QString Seconds(double seconds) {
  return QString::number(seconds, 'f', 6);
}

// Null stands for a run that nothing stopped, so a caller must test it before making a string of
// it: the XML then leaves its property out and the JSON writes null.
const char* StopName(TrialSummary::Stop stop) {
  switch (stop) {
    case TrialSummary::Stop::None:
      return nullptr;
    case TrialSummary::Stop::Hang:
      return "hang";
    case TrialSummary::Stop::User:
      return "user";
    case TrialSummary::Stop::CutShort:
      return "cut short";
  }
  return nullptr;
}

// The chain ends at the first step that fails, so commit runs only after every byte was taken.
// Without a commit, QSaveFile drops its temporary file and an earlier report at this path stays as
// it was. The error pointer may be null.
bool Write(const QString& path, const QByteArray& data, QString* error) {
  QSaveFile file(path);
  if (file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit()) {
    return true;
  }
  if (error) *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
  return false;
}

}  // namespace

// The test is case-sensitive: "run.xml" gives "run.json", but "run.XML" gives "run.XML.json". The
// result always differs from the report's own name, so the second file cannot replace the first.
QString SummaryPath(const QString& reportPath) {
  if (reportPath.endsWith(QLatin1String(".xml"))) {
    return reportPath.chopped(4) + QStringLiteral(".json");
  }
  return reportPath + QStringLiteral(".json");
}

QByteArray JUnitXml(const TrialSummary& summary) {
  const TrialSettings& s = summary.settings;
  // The same split as the elements written per trial below, so totals and elements agree: 2 hung,
  // 1 missed and 3 error trials give failures 3 and errors 3.
  const int failures = summary.Count(Verdict::Hung) + summary.Count(Verdict::Missed);
  const int errors = summary.Count(Verdict::Error);
  QByteArray out;
  QXmlStreamWriter xml(&out);
  xml.setAutoFormatting(true);
  xml.setAutoFormattingIndent(1);
  xml.writeStartDocument();
  xml.writeStartElement(QStringLiteral("testsuites"));
  xml.writeAttribute(QStringLiteral("name"), QStringLiteral("pipeabort trials"));
  // Counts the trials judged, not those asked for: a run of 1000 ended after 40 says 40 here, and
  // the "trials" property still says 1000.
  xml.writeAttribute(QStringLiteral("tests"), QString::number(summary.run));
  xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
  xml.writeAttribute(QStringLiteral("errors"), QString::number(errors));
  xml.writeAttribute(QStringLiteral("time"), Seconds(summary.seconds));
  xml.writeStartElement(QStringLiteral("testsuite"));
  xml.writeAttribute(QStringLiteral("name"), QStringLiteral("pipeabort.trials"));
  xml.writeAttribute(QStringLiteral("tests"), QString::number(summary.run));
  xml.writeAttribute(QStringLiteral("failures"), QString::number(failures));
  xml.writeAttribute(QStringLiteral("errors"), QString::number(errors));
  xml.writeAttribute(QStringLiteral("skipped"), QStringLiteral("0"));
  xml.writeAttribute(QStringLiteral("time"), Seconds(summary.seconds));
  // Local time in whole seconds, without an offset. It comes from the system clock, as a steady
  // clock has no calendar date.
  xml.writeAttribute(
      QStringLiteral("timestamp"),
      QDateTime::fromMSecsSinceEpoch(
          std::chrono::duration_cast<std::chrono::milliseconds>(summary.started.time_since_epoch())
              .count())
          .toString(Qt::ISODate));
  xml.writeAttribute(QStringLiteral("hostname"), QSysInfo::machineHostName());

  xml.writeStartElement(QStringLiteral("properties"));
  // Writes one complete element, so it may be called only while "properties" is the open element.
  auto property = [&](const char* name, const QString& value) {
    xml.writeStartElement(QStringLiteral("property"));
    xml.writeAttribute(QStringLiteral("name"), QLatin1String(name));
    xml.writeAttribute(QStringLiteral("value"), value);
    xml.writeEndElement();
  };
  property("trials", QString::number(s.trials));
  property("workers", QString::number(s.workers));
  property("settle_ms", QString::number(s.settleMs));
  property("deadline_ms", QString::number(s.deadlineMs));
  property("resolve_each", s.resolveEach ? QStringLiteral("true") : QStringLiteral("false"));
  property("keep_going", s.keepGoing ? QStringLiteral("true") : QStringLiteral("false"));
  if (const char* stop = StopName(summary.stop)) property("stopped", QLatin1String(stop));
  property("exit_status", QString::number(summary.ExitStatus()));
  xml.writeEndElement();

  std::size_t next = 0;  // the next trial that did not end
  for (std::size_t i = 0; i < summary.rows.size(); ++i) {
    const TrialRow& row = summary.rows[i];
    const int trial = static_cast<int>(i) + 1;
    xml.writeStartElement(QStringLiteral("testcase"));
    xml.writeAttribute(QStringLiteral("classname"), QStringLiteral("pipeabort.trials"));
    xml.writeAttribute(QStringLiteral("name"), QStringLiteral("trial %1").arg(trial));
    // Microseconds to seconds: 2500 gives 0.002500. A trial in which no worker ended has 0 here.
    xml.writeAttribute(QStringLiteral("time"), Seconds(row.slowestUs / 1e6));
    // Both lists are in trial order, so next only moves forward and one pass serves all rows. With
    // trials 3 and 7 not ended, next is 0 at trial 3 and steps to 1 at trial 7. A row without an
    // entry gets an empty message.
    if (row.verdict != Verdict::Ended) {
      while (next < summary.notEnded.size() && summary.notEnded[next].trial < trial) ++next;
      const QString detail = next < summary.notEnded.size() && summary.notEnded[next].trial == trial
                                 ? summary.notEnded[next].detail
                                 : QString();
      // A hang or a missed abort is what the trial looks for: a failure.
      // An error line means the trial could not be made as meant.
      xml.writeStartElement(row.verdict == Verdict::Error ? QStringLiteral("error")
                                                          : QStringLiteral("failure"));
      xml.writeAttribute(QStringLiteral("type"), QLatin1String(VerdictName(row.verdict)));
      xml.writeAttribute(QStringLiteral("message"), detail);
      xml.writeEndElement();
    }
    xml.writeEndElement();
  }
  xml.writeEndElement();
  xml.writeEndElement();
  xml.writeEndDocument();
  return out;
}

QByteArray SummaryJson(const TrialSummary& summary) {
  const TrialSettings& s = summary.settings;
  QJsonObject root;
  root[QStringLiteral("trials")] = s.trials;
  root[QStringLiteral("run")] = summary.run;
  root[QStringLiteral("workers")] = s.workers;
  root[QStringLiteral("settle_ms")] = s.settleMs;
  root[QStringLiteral("deadline_ms")] = s.deadlineMs;
  root[QStringLiteral("resolve_each")] = s.resolveEach;
  root[QStringLiteral("keep_going")] = s.keepGoing;
  const char* stop = StopName(summary.stop);
  // The key is written even when nothing stopped the run, with null as its value, so a reader can
  // count on finding it.
  root[QStringLiteral("stopped")] = stop ? QJsonValue(QLatin1String(stop)) : QJsonValue();
  root[QStringLiteral("exit_status")] = summary.ExitStatus();
  root[QStringLiteral("seconds")] = summary.seconds;
  // A run of no measurable length gives 0 instead of a division by zero.
  root[QStringLiteral("trials_per_second")] =
      summary.seconds > 0 ? summary.run / summary.seconds : 0.0;
  QJsonObject verdicts;
  // Verdicts with a count of 0 are written too. A new verdict must be added to this list by hand.
  for (Verdict v : {Verdict::Ended, Verdict::Error, Verdict::Hung, Verdict::Missed}) {
    verdicts[QLatin1String(VerdictName(v))] = summary.Count(v);
  }
  root[QStringLiteral("verdicts")] = verdicts;
  // Without an ended worker the percentiles are only their initial zeros, so null is written to
  // keep them from passing for measured times. The casts are needed because QJsonValue takes no
  // unsigned type.
  if (summary.slowestTrial) {
    QJsonObject times;
    times[QStringLiteral("p50")] = static_cast<qint64>(summary.p50);
    times[QStringLiteral("p90")] = static_cast<qint64>(summary.p90);
    times[QStringLiteral("p99")] = static_cast<qint64>(summary.p99);
    times[QStringLiteral("max")] = static_cast<qint64>(summary.max);
    root[QStringLiteral("abort_to_end_us")] = times;
    root[QStringLiteral("slowest_trial")] = summary.slowestTrial;
  } else {
    root[QStringLiteral("abort_to_end_us")] = QJsonValue();
    root[QStringLiteral("slowest_trial")] = QJsonValue();
  }
  QJsonArray named;
  // With 250 such trials the array holds the first 100, while not_ended_count below still says
  // 250.
  for (std::size_t i = 0; i < summary.notEnded.size() && i < kNamedInSummary; ++i) {
    const NotEnded& n = summary.notEnded[i];
    QJsonObject one;
    one[QStringLiteral("trial")] = n.trial;
    one[QStringLiteral("verdict")] = QLatin1String(VerdictName(n.verdict));
    one[QStringLiteral("detail")] = n.detail;
    named.append(one);
  }
  root[QStringLiteral("not_ended")] = named;
  root[QStringLiteral("not_ended_count")] = static_cast<qint64>(summary.notEnded.size());
  return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// If the XML cannot be written, the JSON is not tried. If only the JSON fails, the new XML stays
// in place and the result is still false.
bool WriteReport(const QString& reportPath, const TrialSummary& summary, QString* error) {
  return Write(reportPath, JUnitXml(summary), error) &&
         Write(SummaryPath(reportPath), SummaryJson(summary), error);
}

}  // namespace trials
