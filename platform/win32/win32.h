// The few Win32 system calls this tool relies on, standing in for the real
// platform on Linux. Shared by the program and the device library, so there is
// one handle table and one last-error slot per thread for both.
#ifndef PLATFORM_WIN32_WIN32_H
#define PLATFORM_WIN32_WIN32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef void* HANDLE;

#define WIN32_FALSE 0
#define WIN32_TRUE 1

/* Standard system error codes (the values a Windows program sees). */
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_COMMAND 22u
#define ERROR_CRC 23u
#define ERROR_GEN_FAILURE 31u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_DEV_NOT_EXIST 55u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BUSY 170u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_DEVICE 1117u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_NOT_FOUND 1168u

/* Synchronous device control on a handle made by a driver (overlapped must be
   null). Fails with ERROR_INVALID_HANDLE for a handle that names nothing. */
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* bytesReturned, void* overlapped);

/* The calling thread's last error. */
DWORD GetLastError(void);
void SetLastError(DWORD error);

/* a * b / c with a 64-bit product, rounded to nearest, halves away from zero;
   -1 when c is 0 or the result does not fit. */
int32_t MulDiv(int32_t a, int32_t b, int32_t c);

/* Closes a handle made by a driver. The driver's release routine runs once the
   last control call on it has returned. */
BOOL CloseHandle(HANDLE handle);

/* --- Driver side ---------------------------------------------------------
   A driver makes handles for its device objects. The control routine answers
   one request: it returns nonzero on success, or zero and stores the error
   (which may be 0) in *error. */
typedef BOOL DriverControl(void* context, DWORD code, const void* in, DWORD inSize, void* out,
                           DWORD outSize, DWORD* bytesReturned, DWORD* error);
typedef struct DriverObjectOps {
  DriverControl* control;
  void (*release)(void* context);
} DriverObjectOps;

/* Returns a new handle (never 0), or 0 when out of memory. */
HANDLE DriverCreateHandle(const DriverObjectOps* ops, void* context);

#ifdef __cplusplus
}
#endif

#endif
