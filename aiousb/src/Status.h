// The library's statuses are the system's error codes.
#pragma once

#include <win32/win32.h>
