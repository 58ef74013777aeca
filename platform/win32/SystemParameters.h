// The system-parameter query, answered from the desktop that Qt reports.
// Separate from the system calls library so that one stays free of Qt.
#ifndef PLATFORM_WIN32_SYSTEMPARAMETERS_H
#define PLATFORM_WIN32_SYSTEMPARAMETERS_H

#include "win32.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int UINT;

#define SPI_GETNONCLIENTMETRICS 0x0029u
#define LF_FACESIZE 32

typedef struct LOGFONTA {
  int32_t lfHeight;
  int32_t lfWidth;
  int32_t lfEscapement;
  int32_t lfOrientation;
  int32_t lfWeight;
  uint8_t lfItalic;
  uint8_t lfUnderline;
  uint8_t lfStrikeOut;
  uint8_t lfCharSet;
  uint8_t lfOutPrecision;
  uint8_t lfClipPrecision;
  uint8_t lfQuality;
  uint8_t lfPitchAndFamily;
  char lfFaceName[LF_FACESIZE]; /* ended by a NUL only if shorter than 32 */
} LOGFONTA;

/* The ANSI form without the padded border width: 340 bytes. */
typedef struct NONCLIENTMETRICSA {
  UINT cbSize;
  int32_t iBorderWidth;
  int32_t iScrollWidth;
  int32_t iScrollHeight;
  int32_t iCaptionWidth;
  int32_t iCaptionHeight;
  LOGFONTA lfCaptionFont;
  int32_t iSmCaptionWidth;
  int32_t iSmCaptionHeight;
  LOGFONTA lfSmCaptionFont;
  int32_t iMenuWidth;
  int32_t iMenuHeight;
  LOGFONTA lfMenuFont;
  LOGFONTA lfStatusFont;
  LOGFONTA lfMessageFont;
} NONCLIENTMETRICSA;

#ifdef __cplusplus
static_assert(sizeof(NONCLIENTMETRICSA) == 340);
static_assert(offsetof(NONCLIENTMETRICSA, lfMessageFont) == 280);
static_assert(offsetof(LOGFONTA, lfFaceName) == 28);
#endif

/* Only SPI_GETNONCLIENTMETRICS is answered, with size and cbSize both 340:
   the message font is the desktop's message-box font as a negative character
   height on the screen, the other fonts and metrics are left zero. Returns 0
   for any other request and where the desktop gives no face or size. */
BOOL SystemParametersInfoA(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni);

#ifdef __cplusplus
}
#endif

#endif
