/* The device library: the five calls the tool makes, with a C interface.
   Every argument that is not an address, and every result, is a 32-bit
   unsigned integer. Statuses are system error codes, 0 meaning success. */
#ifndef AIOUSB_AIOUSB_H
#define AIOUSB_AIOUSB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Resolve modes for ResolveDeviceIndex. */
#define AIOUSB_DI_ONLY 0xFFFFFFFDu /* the one attached device, if exactly one is */
#define AIOUSB_DI_NONE 0xFFFFFFFFu /* the answer when no device is named */

#define AIOUSB_SLOT_COUNT 32u

/* The device's bulk IN endpoint (endpoint 6, direction IN), which reads and
   the abort-pipe request name, and the size of its blocks: what a read asks
   for, and the most a simulated device gives one read. */
#define AIOUSB_BULK_IN_PIPE 0x86u
#define AIOUSB_BULK_BLOCK_SIZE 512u

/* Ends every read in flight on the slot (they fail with
   ERROR_OPERATION_ABORTED), closes its handle and empties the slot.
   Harmless on an empty slot. Returns 0, or ERROR_INVALID_PARAMETER for a
   slot number of 32 or more. */
uint32_t AIOUSB_CloseDevice(uint32_t DeviceIndex);

/* Rescans the attached devices into slots 0..31 in a stable order; a device
   that was already in a slot keeps it. Returns a bit mask of the slots that
   hold a device, never a status: a rescan that fails leaves the slots as they
   were (stderr says why) and the mask shows them. */
uint32_t GetDevices(void);

/* With AIOUSB_DI_ONLY: the slot of the one device when exactly one is
   attached, otherwise AIOUSB_DI_NONE. With a slot number: that slot if it
   holds a device. Any other mode answers AIOUSB_DI_NONE. */
uint32_t ResolveDeviceIndex(uint32_t DeviceIndex);

/* Opens the device in the slot for control requests and stores a handle
   that the system's DeviceIoControl accepts. The library owns the handle; it
   stays valid until the slot is closed. */
uint32_t GetDeviceHandle(uint32_t DeviceIndex, void** Handle);

/* Reads up to DataSize bytes from the bulk IN endpoint PipeID and waits until
   the transfer ends. On 0, *BytesRead holds the bytes received; a read ended
   by an abort of the pipe succeeds with the bytes received before it
   (normally 0). */
uint32_t AWU_GenericBulkIn(uint32_t DeviceIndex, uint32_t PipeID, void* pData, uint32_t DataSize,
                           uint32_t* BytesRead);

/* The driver's abort-pipe request, taken on the handle from GetDeviceHandle
   with exactly one input byte: the endpoint address. */
#define AIOUSB_IOCTL_ADAPT_ABORT_PIPE 0x00220044u

#ifdef __cplusplus
}
#endif

#endif
