#pragma once

#include <device/LogText.h>

// Announces and starts one more bulk read worker. Nothing keeps it: it runs
// until its read fails, comes back empty, or the process ends.
void LaunchBulk(const AppendLine& append);
