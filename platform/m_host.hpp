// What the host application's platform gives the library on this system:
// the application bundle with the shipped resources, the user's home, the
// per-vendor device identifier and atomic file replacement. A real back end
// replaces these with the platform's own services.
#ifndef PLATFORM_M_HOST_HPP
#define PLATFORM_M_HOST_HPP

#include <cstddef>

namespace quarnix::platform::host {

// Directory of the application bundle: the one set by set_bundle_dir, else
// $ZORVANE_BUNDLE, else the directory of the running program. New text
// (M_free) or NULL.
void  set_bundle_dir(const char *dir);
char *bundle_dir();

// The per-vendor device identifier: a random UUID in upper-case standard
// form, made on first use and kept in
// "~/Library/Application Support/.zorvane-vendor-id", outside the library's
// working directory so that a reset keeps it. New text or NULL when it can
// neither be read nor made.
char *vendor_id();

// Replaces path with the bytes through a temporary file in the same
// directory, flushed to disk before it takes the name: readers see the old
// file or the new one, never a part. False on any failure (the old file
// stays). With mode (permission bits) the new file has exactly that mode
// whatever the umask, set on the temporary before it takes the name;
// without, it keeps the old file's mode (a new one: 0644 less the umask).
bool write_atomic(const char *path, const unsigned char *data, size_t len, int mode = -1);

// Whether the path exists (any type).
bool exists(const char *path);

} // namespace quarnix::platform::host

#endif
