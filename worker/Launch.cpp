#include "Launch.h"

#include "BulkThread.h"

void LaunchBulk(const AppendLine& append) {
  append(QStringLiteral("Launching bulk read thread\u2026"));
  TThread::Create<TBulkThread>(false);
}
