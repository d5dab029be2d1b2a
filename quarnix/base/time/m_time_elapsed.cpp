// Elapsed-time measurement on the monotonic clock.
#include <quarnix/base/m_time.h>

#include "quarnix/base/time/platform/m_time_clock.hpp"

extern "C" {

// Stores a monotonic reading, not a wall-clock time, so the value only makes sense when handed to
// M_time_elapsed. A later change of the system clock does not disturb the measurement.
void M_time_elapsed_start(M_timeval_t *start_tv)
{
    if (start_tv == nullptr)
        return;
    int64_t sec  = 0;
    int64_t nsec = 0;
    quarnix::time_platform::monotonic_now(&sec, &nsec);
    start_tv->tv_sec  = sec;
    start_tv->tv_usec = nsec / 1000;
}

uint64_t M_time_elapsed(const M_timeval_t *start_tv)
{
    if (start_tv == nullptr)
        return 0;
    int64_t sec  = 0;
    int64_t nsec = 0;
    quarnix::time_platform::monotonic_now(&sec, &nsec);
    /* Computed wide so that a garbage start cannot overflow. */
    __int128 ms = (static_cast<__int128>(sec) - start_tv->tv_sec) * 1000 + nsec / 1000000 - start_tv->tv_usec / 1000;
    // A start later than now yields 0; converted to unsigned, the negative difference would become
    // a huge elapsed time.
    if (ms <= 0)
        return 0;
    if (ms > static_cast<__int128>(UINT64_MAX))
        return UINT64_MAX;
    return static_cast<uint64_t>(ms);
}

} // extern "C"
