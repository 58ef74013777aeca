#include "SystemParameters.h"

#include <QApplication>
#include <QFont>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The message-box font in pixels on the screen; false where the desktop
// gives no face or no size.
bool MessageFont(LOGFONTA& font) {
  // The per-class fonts, and with them the message box's, belong to the
  // widgets application; without one there is no desktop to ask.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  const QFont message = QApplication::font("QMessageBox");
  const QByteArray face = message.family().toLatin1();
  if (face.isEmpty()) return false;

  if (message.pixelSize() > 0) {
    font.lfHeight = -message.pixelSize();
  } else {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const qreal points = message.pointSizeF();
    if (!screen || points <= 0) return false;
    font.lfHeight = -static_cast<int32_t>(std::lround(points * screen->logicalDotsPerInchY() / 72));
  }
  if (font.lfHeight == 0) return false;

  // A longer face is cut and still ended by a NUL, as the system does.
  std::memcpy(font.lfFaceName, face.constData(),
              std::min<std::size_t>(face.size(), LF_FACESIZE - 1));
  return true;
}

}  // namespace

extern "C" BOOL SystemParametersInfoA(UINT uiAction, UINT uiParam, void* pvParam, UINT fWinIni) {
  (void)fWinIni;  // nothing is stored, so there is no profile to update
  auto* metrics = static_cast<NONCLIENTMETRICSA*>(pvParam);
  if (uiAction != SPI_GETNONCLIENTMETRICS || uiParam != sizeof(NONCLIENTMETRICSA) || !metrics ||
      metrics->cbSize != sizeof(NONCLIENTMETRICSA)) {
    return WIN32_FALSE;
  }
  NONCLIENTMETRICSA answer{};
  answer.cbSize = sizeof answer;
  if (!MessageFont(answer.lfMessageFont)) return WIN32_FALSE;
  *metrics = answer;
  return WIN32_TRUE;
}
