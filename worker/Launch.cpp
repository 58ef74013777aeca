#include "Launch.h"

#include "BulkThread.h"

void LaunchBulk(const AppendLine& append) {
  append(LaunchingLine());
  TThread::Create<TBulkThread>(false);
}
