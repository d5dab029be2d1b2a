// The host's accessory framework on this platform: a thin table of the
// operations the accessory transport calls. The host (or a test's simulated
// accessory manager) installs one; without it no accessory is connected.
// Stream events are delivered on the main queue.
#ifndef PLATFORM_M_ACCESSORY_HPP
#define PLATFORM_M_ACCESSORY_HPP

#include <cstddef>
#include <sys/types.h>

namespace quarnix::platform::accessory {

// Stream event kinds.
enum : int {
    EVENT_OPEN_COMPLETED = 1,
    EVENT_HAS_BYTES      = 2,
    EVENT_HAS_SPACE      = 4,
    EVENT_ERROR          = 8,
    EVENT_END            = 16
};

enum stream_t : int { STREAM_INPUT = 0, STREAM_OUTPUT = 1 };

// Output stream status "open".
constexpr int STATUS_OPEN = 2;

// One connected accessory; texts are borrowed until the next table call.
struct info {
    const char        *name;
    const char        *serial;
    const char        *manufacturer;
    const char        *model;
    const char        *firmware;
    const char        *hardware;
    const char *const *protocols; /* NULL-terminated */
};

// What the transport hears from a session (called on the main queue).
struct delegate {
    void (*stream_event)(void *owner, stream_t stream, int event);
    void (*accessory_disconnected)(void *owner);
};

struct ops {
    size_t (*count)();
    bool (*get)(size_t idx, info *out);
    // A session for the accessory at idx and protocol, reporting to dlg;
    // NULL when none can be made.
    void *(*session_create)(size_t idx, const char *protocol, const delegate *dlg, void *owner);
    // Schedules both streams on the main queue and opens them.
    void (*session_open)(void *session);
    ssize_t (*read)(void *session, unsigned char *buf, size_t len); /* -1 error, 0 nothing */
    bool (*has_bytes)(void *session);
    ssize_t (*write)(void *session, const unsigned char *buf, size_t len); /* -1 error */
    int (*output_status)(void *session);
    // Description of a stream's last error.
    const char *(*error_text)(void *session, stream_t stream);
    // Closes both streams, unschedules them and drops the delegates; frees
    // the session.
    void (*session_close)(void *session);
};

// The table in use (NULL: none installed).
const ops *installed();
void       install(const ops *table);

} // namespace quarnix::platform::accessory

#endif
