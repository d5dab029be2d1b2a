// BLE central manager table: the one installed by the host or a test.
#include "platform/m_ble.hpp"

#include <atomic>

namespace quarnix::platform::ble {

namespace {
std::atomic<const ops *> current{nullptr};
}

const ops *installed()
{
    return current.load();
}

void install(const ops *table)
{
    current.store(table);
}

} // namespace quarnix::platform::ble
