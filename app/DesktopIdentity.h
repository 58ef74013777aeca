// How the desktop knows the program: the icon its windows show and the
// desktop entry docks and task bars match them to.
#pragma once

#include <QIcon>

// The installed theme's icon; the copy built into the program when the
// theme has none, as when it runs from its build folder.
QIcon ProgramIcon();

// Sets the application's window icon and desktop file name. Needs the
// application object.
void UseDesktopIdentity();
