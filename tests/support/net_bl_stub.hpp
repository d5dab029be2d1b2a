// Deny-list connection events recorded by the test stand-in.
#ifndef ZORVANE_TESTS_SUPPORT_NET_BL_STUB_HPP
#define ZORVANE_TESTS_SUPPORT_NET_BL_STUB_HPP

#include <cstdint>
#include <vector>

namespace netbl {
struct event {
    int      type;
    uint64_t action;
};
void               reset();
std::vector<event> events();
// The next events of this type ban the peer (-1: none).
void ban_on(int type);
} // namespace netbl

#endif
