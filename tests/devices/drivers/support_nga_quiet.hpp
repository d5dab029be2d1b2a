// For the lanes over the simulated NGA reader: whether the test clock may
// move without overtaking an answer.
#ifndef ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_NGA_QUIET_HPP
#define ZORVANE_TESTS_DEVICES_DRIVERS_SUPPORT_NGA_QUIET_HPP

#include "support/dev_stub.hpp"

#include "sim/nga_sim.hpp"

namespace ngaquiet {

// True when nothing is in flight between the driver and the reader: the
// loop has run what it had, the reader has read and answered every byte
// sent, and the loop has taken in those answers.
inline bool quiet(sim::nga::reader &r)
{
    size_t before = r.raw_in().size();
    stub::on_loop([] {});
    stub::on_loop([] {});
    if (!r.idle())
        return false;
    for (int i = 0; i < 3; i++)
        stub::on_loop([] {});
    return r.idle() && r.raw_in().size() == before;
}

} // namespace ngaquiet

#endif
