// Thread creation that the system refuses on demand. A test linked with this
// has the calls to pthread_create in its own objects and static libraries
// wrapped at link time; threads made inside shared libraries (the toolkit's,
// GLib's) are never refused.
#pragma once

// The next wrapped thread creation fails with error (0: none).
void RefuseNextThread(int error);
