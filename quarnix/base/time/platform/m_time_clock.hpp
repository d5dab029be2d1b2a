// Monotonic clock of the elapsed-time functions. One small platform file so a
// different back end can replace it.
#ifndef QUARNIX_BASE_TIME_PLATFORM_M_TIME_CLOCK_HPP
#define QUARNIX_BASE_TIME_PLATFORM_M_TIME_CLOCK_HPP

#include <cstdint>

namespace quarnix::time_platform {

// Whole seconds and the nanoseconds within that second of a clock that never
// goes backwards and ignores changes of the wall clock.
void monotonic_now(int64_t *sec, int64_t *nsec) noexcept;

} // namespace quarnix::time_platform

#endif
