// Simulated BLE central manager: radio state, advertising peripherals with
// their services, characteristics, properties and largest writes, and
// scripted answers, errors, delays, dropped links and service changes. It
// stands in for the host's central manager through the platform table and,
// like the real one, calls the transport back only on the main queue.
#ifndef ZORVANE_TESTS_SIM_BLE_SIM_HPP
#define ZORVANE_TESTS_SIM_BLE_SIM_HPP

#include "platform/m_ble.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

namespace pb = quarnix::platform::ble;

struct ble_char {
    std::string uuid;
    uint32_t    props = pb::PROP_READ | pb::PROP_WRITE | pb::PROP_WRITE_NORESP | pb::PROP_NOTIFY;
    std::string value; /* answer of a read request */
};

struct ble_service {
    std::string           uuid;
    std::vector<ble_char> chars;
};

enum class connect_script {
    ok,         /* connects and discovers */
    fail,       /* the connect fails with an error */
    never,      /* the connect never completes */
    drop_early  /* the link drops after connecting, before discovery ends */
};

struct ble_device {
    std::string              id;
    std::string              name;
    std::vector<std::string> adv_uuids; /* empty: advertises no services */
    std::vector<ble_service> services;
    size_t                   max_with    = 512;
    size_t                   max_without = 182;
    int64_t                  rssi        = -60;
    bool                     known       = false; /* retrievable by identifier */
    connect_script           script      = connect_script::ok;
    std::string              service_error;
    std::string              char_error;
    std::string              write_error;
    std::string              read_error;
    std::string              notify_error;
    std::string              rssi_error;
    bool                     hold_acks     = false; /* acknowledgements wait for ack() */
    bool                     silent_notify = false; /* notify switches are never answered */
    bool                     pace_noresp   = false; /* after each write without response, wait for ready() */
    uint64_t                 delay_ms      = 0;     /* delay of every answer */
};

struct ble_write {
    std::string service;
    std::string characteristic;
    std::string bytes;
    bool        without_response;
};

class ble_central {
public:
    explicit ble_central(int radio = pb::RADIO_POWERED_ON);
    ~ble_central();
    ble_central(const ble_central &)            = delete;
    ble_central &operator=(const ble_central &) = delete;

    void add(const ble_device &d);
    void set_radio(int state);
    void advertise(const std::string &id);
    void drop(const std::string &id, const std::string &error = "");
    void notify(const std::string &id, const std::string &service, const std::string &characteristic,
                const std::string &bytes);
    void modify_services(const std::string &id);
    void ack(const std::string &id);   /* releases held acknowledgements */
    void ready(const std::string &id); /* the platform can take another write without response */
    void rename(const std::string &id, const std::string &name);
    void set_script(const std::string &id, connect_script script);

    std::vector<ble_write> writes(const std::string &id);
    int                    link(const std::string &id);
    bool                   notifying(const std::string &id, const std::string &service, const std::string &characteristic);
    bool                   scanning();
    int                    scan_starts();
    int                    connects(const std::string &id);
    long                   live_refs(); /* retains not yet released */
    bool                   manager_alive();

    // Runs on the main queue after delay_ms (0: queued at once).
    void deliver(uint64_t delay_ms, std::function<void()> fn);

    struct periph;
    static ble_central *current;

    std::mutex                           mu;
    std::vector<std::unique_ptr<periph>> periphs;
    const pb::delegate                  *dlg = nullptr;
    int                                  radio;
    bool                                 scan_on   = false;
    int                                  scan_cnt  = 0;
    std::atomic<long>                    refs{0};
    periph                              *find(const std::string &id);
};

} // namespace sim

#endif
