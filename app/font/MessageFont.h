// Gives a font the face and size of the system's message font.
#pragma once

#include <vcl/Font.h>
#include <win32/SystemParameters.h>

using SystemParametersInfoFn = BOOL (*)(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni);

// Face and size of the message font in the system's non-client metrics, or
// "Tahoma" at the font's current size where those cannot be read. The font
// ends at 72 pixels per inch, so its height in pixels equals its size.
void UseMessageFont(TFont& font, SystemParametersInfoFn query = &SystemParametersInfoA);
