// Stand-in for the deny list's connection events until the deny list is part
// of the library (weak: the library's own definition wins). Records every
// event; a peer is banned only when a test says so.
#include "support/net_bl_stub.hpp"

#include "src/u_flows.hpp"

#include <mutex>

namespace netbl {
namespace {
std::mutex              g_mu;
std::vector<event>      g_events;
int                     g_ban_on = -1;
} // namespace

void reset()
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_events.clear();
    g_ban_on = -1;
}

std::vector<event> events()
{
    std::lock_guard<std::mutex> lk(g_mu);
    return g_events;
}

void ban_on(int type)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_ban_on = type;
}

} // namespace netbl

__attribute__((weak)) bool u_bl_record_event(M_io_t *io, uint32_t, int type, uint64_t action, bool disconnect)
{
    bool ban = false;
    {
        std::lock_guard<std::mutex> lk(netbl::g_mu);
        netbl::g_events.push_back({type, action});
        ban = netbl::g_ban_on == type;
    }
    if (ban && disconnect)
        M_io_disconnect(io);
    return ban;
}
