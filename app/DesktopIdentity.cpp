/*
 * Registers one name with Qt as both desktop file name and themed icon, with a bundled SVG
 * fallback.
 */
#include "DesktopIdentity.h"

#include <QGuiApplication>

QIcon ProgramIcon() {
  return QIcon::fromTheme(QStringLiteral("pipeabort"),
                          QIcon(QStringLiteral(":/icons/pipeabort.svg")));
}

void UseDesktopIdentity() {
  QGuiApplication::setDesktopFileName(QStringLiteral("pipeabort"));
  QGuiApplication::setWindowIcon(ProgramIcon());
}
