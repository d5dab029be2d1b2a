// Start-up facts the logging set-up writes in its first lines.
#ifndef ZORVANE_SRC_U_LOGGING_INT_HPP
#define ZORVANE_SRC_U_LOGGING_INT_HPP

#include <cstdint>

namespace zorvane::logging {

// Version text, the time the event loop was created (seconds) and the loop
// kind ("single" or "pool"). Until start-up sets them: the library version,
// the time of the first set-up, "single".
void set_startup_info(const char *version, int64_t startup_time, const char *loop_kind);

} // namespace zorvane::logging

#endif
