// Registers the stub driver under real device-type numbers with the
// connection bits, messaging types and identifiers those types have, and
// gives each handle made through them a stub driver record of the test.
#ifndef ZORVANE_TESTS_DEVICES_LIB_SUPPORT_LIFE_HPP
#define ZORVANE_TESTS_DEVICES_LIB_SUPPORT_LIFE_HPP

#include "support/dev_stub.hpp"

#include <zorvane/devices.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace life {

// The stub driver record that the next QX_create hands to its handle.
inline stub::driver *&next_driver()
{
    static stub::driver *d = nullptr;
    return d;
}

// Every driver destroy entry seen (handles freed).
inline std::atomic<int> &destroyed()
{
    static std::atomic<int> n{0};
    return n;
}

inline bool stub_create(QX_dev_t *dev)
{
    dev->funcs       = stub::funcs();
    dev->funcs.destroy = [](QX_dev_t *) { destroyed()++; };
    dev->driver_data = next_driver();
    return next_driver() != nullptr;
}

inline const char *const k_ble_neo[]   = {"1820", "0783B03E-8535-B5A0-7140-A304D2495CB7", nullptr};
inline const char *const k_ble_cros[]  = {"FFA0", nullptr};
inline const char *const k_ble_inat[]  = {"FEE7", nullptr};
inline const char *const k_ble_epe[]   = {"0001", "0002", "0003", nullptr};
inline const char *const k_mfi_ingen[] = {"com.ingenico.easypayemv.spm-transaction", nullptr};
inline const uint16_t    k_rba_pids[]  = {0x0060, 0x0061};
inline const QX_hid_ids  k_rba_hid[]   = {{0x0B00, k_rba_pids, 2}, {0, nullptr, 0}};

// Registers the types the tests use: 1 RBA, 2 UPP, 6 CrOS, 7 EPE, 8 NEO,
// 13 Inateck, 14 PAX (with the SDK bit so that its refusal can be seen).
inline void register_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QX_dev_type_desc_t d{};
        d.create         = stub_create;
        d.messaging_type = [] { return 3; };
        d.conns          = [] { return 0x167u; };
        d.model          = [] { return "RBA"; };
        d.manuf          = [] { return "Ingenico"; };
        d.hid_ids        = [] { return &k_rba_hid[0]; };
        d.mfi_protocols  = [] { return static_cast<QX_mfi_protocols>(k_mfi_ingen); };
        QX_dev_register_type(1, &d);
        d.conns   = [] { return 0x1E6u; };
        d.model   = [] { return "UPP"; };
        d.hid_ids = nullptr;
        QX_dev_register_type(2, &d);
        d                = QX_dev_type_desc_t{};
        d.create         = stub_create;
        d.messaging_type = [] { return 1; };
        d.conns          = [] { return 0x3Du; };
        d.model          = [] { return "CrOS"; };
        d.manuf          = [] { return "BBPos"; };
        d.ble_uuids      = [] { return static_cast<QX_service_uuids>(k_ble_cros); };
        d.mfi_protocols  = [] { return static_cast<QX_mfi_protocols>(k_mfi_ingen + 1); };
        QX_dev_register_type(6, &d);
        d.conns     = [] { return 0x9u; };
        d.model     = [] { return "NEO"; };
        d.manuf     = [] { return "ID TECH"; };
        d.ble_uuids = [] { return static_cast<QX_service_uuids>(k_ble_neo); };
        QX_dev_register_type(8, &d);
        d.conns     = [] { return 0x1Fu; };
        d.model     = [] { return "Inateck"; };
        d.manuf     = [] { return "Inateck"; };
        d.ble_uuids = [] { return static_cast<QX_service_uuids>(k_ble_inat); };
        QX_dev_register_type(13, &d);
        d.conns     = [] { return 0x1C0u; };
        d.model     = [] { return "EPE"; };
        d.manuf     = [] { return "Equinox"; };
        d.ble_uuids = [] { return static_cast<QX_service_uuids>(k_ble_epe); };
        d.messaging_type = [] { return 2; };
        QX_dev_register_type(7, &d);
        d           = QX_dev_type_desc_t{};
        d.create    = stub_create;
        d.messaging_type = [] { return 1; };
        d.conns     = [] { return 0x2C2u; };
        QX_dev_register_type(14, &d);
    });
}

// A handle of a registered type with its own stub driver record.
struct handle {
    stub::driver drv;
    QX_dev_t    *dev = nullptr;

    handle(uint32_t conn, int type, const std::string &location, const QX_load_t *load = nullptr)
    {
        stub::loop();
        register_types();
        next_driver() = &drv;
        dev           = QX_create(conn, type, location.c_str(), load, 0);
        next_driver() = nullptr;
    }
    ~handle()
    {
        if (dev != nullptr) {
            int before = destroyed().load();
            QX_destroy(dev, nullptr, nullptr);
            wait_destroyed(before);
        }
    }
    handle(const handle &)            = delete;
    handle &operator=(const handle &) = delete;

    static bool wait_destroyed(int before, int wait_ms = 5000)
    {
        for (int i = 0; i < wait_ms / 2; i++) {
            if (destroyed().load() > before)
                return true;
            stub::on_loop([] {});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

} // namespace life

#endif
