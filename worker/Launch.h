#pragma once

#include <device/LogText.h>

// Announces and starts one more bulk read worker. Nothing stops it: it runs
// until its read fails, comes back empty, or the process ends. Its object is
// freed by a later launch once its thread has ended.
void LaunchBulk(const AppendLine& append);
