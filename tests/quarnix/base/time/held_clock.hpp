// A monotonic clock that a test holds and moves by hand, for bounds on the
// library's elapsed-time readings that must not depend on how fast the
// machine runs. The program is linked with -Wl,--wrap=clock_gettime (see
// tests/CMakeLists.txt): while the clock is held, every reading of
// CLOCK_MONOTONIC by the library gets the held time; otherwise, and for
// every other clock, the system's. Include it in one source of a program.
#ifndef ZORVANE_TESTS_HELD_CLOCK_HPP
#define ZORVANE_TESTS_HELD_CLOCK_HPP

#include <atomic>
#include <cstdint>
#include <time.h>

namespace held_clock {

inline std::atomic<bool>    held{false};
inline std::atomic<int64_t> now_ns{0};

// Holds the clock at sec seconds and nsec nanoseconds.
inline void hold(int64_t sec, int64_t nsec)
{
    now_ns.store(sec * 1000000000 + nsec);
    held.store(true);
}

inline void step_us(int64_t us) { now_ns.fetch_add(us * 1000); }

inline void release() { held.store(false); }

// Holds the clock for the life of a scope.
struct scope {
    scope(int64_t sec, int64_t nsec) { hold(sec, nsec); }
    ~scope() { release(); }
    scope(const scope &)            = delete;
    scope &operator=(const scope &) = delete;
};

} // namespace held_clock

extern "C" int __real_clock_gettime(clockid_t id, struct timespec *ts);

extern "C" int __wrap_clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id != CLOCK_MONOTONIC || ts == nullptr || !held_clock::held.load())
        return __real_clock_gettime(id, ts);
    const int64_t ns = held_clock::now_ns.load();
    ts->tv_sec       = static_cast<time_t>(ns / 1000000000);
    ts->tv_nsec      = static_cast<long>(ns % 1000000000);
    return 0;
}

#endif
