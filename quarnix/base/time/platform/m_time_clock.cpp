/*
 * Reads CLOCK_MONOTONIC for the caller and hands back 0 seconds and 0 nanoseconds when
 * clock_gettime fails, since no error is returned.
 */
#include "quarnix/base/time/platform/m_time_clock.hpp"

#include <time.h>

namespace quarnix::time_platform {

void monotonic_now(int64_t *sec, int64_t *nsec) noexcept
{
    struct timespec ts = {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        ts.tv_sec  = 0;
        ts.tv_nsec = 0;
    }
    *sec  = static_cast<int64_t>(ts.tv_sec);
    *nsec = static_cast<int64_t>(ts.tv_nsec);
}

} // namespace quarnix::time_platform
