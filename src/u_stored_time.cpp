// The clock of stored times: seconds since the epoch, moved on by the event
// loops' test clock while it is on (kept apart so that the database set-up
// uses it without the transaction code).
#include "u_stored_int.hpp"

#include <quarnix/base/m_time.h>
#include <quarnix/io/m_event.h>

#include "quarnix/io/m_io_int.hpp"

int64_t u_stored_now_s()
{
    int64_t now = static_cast<int64_t>(M_time());
    if (M_event_testclock_active())
        now += (quarnix::io::mono_us() - quarnix::io::real_mono_us()) / 1000000;
    return now;
}
