// The host's BLE central manager on this platform: a thin table of the
// operations the BLE transport calls, and a table of the transport's entry
// points that the central manager calls back. Every call in either direction
// happens on the main queue. Peripherals are opaque objects the platform
// retains and releases; services and characteristics are named by their UUID
// texts on a peripheral. The host (or a test's simulated central manager)
// installs the table; without one there is no central manager.
#ifndef PLATFORM_M_BLE_HPP
#define PLATFORM_M_BLE_HPP

#include <cstddef>
#include <cstdint>

namespace quarnix::platform::ble {

// Radio states as the platform reports them.
enum radio_t : int {
    RADIO_UNKNOWN      = 0,
    RADIO_RESETTING    = 1,
    RADIO_UNSUPPORTED  = 2,
    RADIO_UNAUTHORIZED = 3,
    RADIO_POWERED_OFF  = 4,
    RADIO_POWERED_ON   = 5
};

// Peripheral link states.
enum link_t : int { LINK_DISCONNECTED = 0, LINK_CONNECTING = 1, LINK_CONNECTED = 2, LINK_DISCONNECTING = 3 };

// Characteristic property bits as the platform reports them.
enum : uint32_t {
    PROP_READ          = 0x02,
    PROP_WRITE_NORESP  = 0x04,
    PROP_WRITE         = 0x08,
    PROP_NOTIFY        = 0x10,
    PROP_INDICATE      = 0x20
};

using peripheral = void;

// The transport's entry points. Error texts are NULL when there was no
// error; texts and lists are borrowed for the call.
struct delegate {
    void (*did_update_state)();
    void (*did_discover)(peripheral *p, const char *local_name, const char *const *service_uuids, size_t n);
    void (*did_connect)(peripheral *p);
    void (*did_fail_to_connect)(peripheral *p, const char *error);
    void (*did_disconnect)(peripheral *p, const char *error);
    void (*did_discover_services)(peripheral *p, const char *error);
    void (*did_modify_services)(peripheral *p);
    void (*did_discover_characteristics)(peripheral *p, const char *service, const char *error);
    void (*did_write_value)(peripheral *p, const char *service, const char *characteristic, const char *error);
    void (*did_update_name)(peripheral *p);
    void (*did_update_value)(peripheral *p, const char *service, const char *characteristic,
                             const unsigned char *bytes, size_t len, const char *error);
    void (*did_update_notification_state)(peripheral *p, const char *service, const char *characteristic,
                                          const char *error);
    void (*did_read_rssi)(peripheral *p, int64_t rssi, const char *error);
    // The peripheral can take another write without response.
    void (*ready_to_send_without_response)(peripheral *p);
};

struct ops {
    // Makes the central manager reporting to dlg (false: none on this host);
    // its first radio state follows through did_update_state.
    bool (*manager_create)(const delegate *dlg);
    void (*manager_destroy)();
    int (*state)();
    bool (*is_scanning)();
    void (*scan_start)(); /* every peripheral */
    void (*scan_stop)();
    // Retained peripheral or NULL.
    peripheral *(*retrieve_by_identifier)(const char *identifier);
    peripheral *(*retrieve_connected_with_service)(const char *service_uuid);
    void (*retain)(peripheral *p);
    void (*release)(peripheral *p);
    // Texts are borrowed until the next call into the table.
    const char *(*identifier)(peripheral *p);
    const char *(*name)(peripheral *p); /* NULL when unnamed */
    int (*link_state)(peripheral *p);
    void (*connect)(peripheral *p);
    void (*cancel_connection)(peripheral *p);
    void (*discover_services)(peripheral *p);
    size_t (*service_count)(peripheral *p);
    const char *(*service_uuid)(peripheral *p, size_t idx);
    void (*discover_characteristics)(peripheral *p, size_t service_idx);
    size_t (*characteristic_count)(peripheral *p, size_t service_idx);
    const char *(*characteristic_uuid)(peripheral *p, size_t service_idx, size_t idx);
    uint32_t (*characteristic_properties)(peripheral *p, size_t service_idx, size_t idx);
    bool (*is_notifying)(peripheral *p, const char *service, const char *characteristic);
    void (*write_value)(peripheral *p, const char *service, const char *characteristic, const unsigned char *bytes,
                        size_t len, bool without_response);
    void (*read_value)(peripheral *p, const char *service, const char *characteristic);
    void (*read_rssi)(peripheral *p);
    void (*set_notify)(peripheral *p, const char *service, const char *characteristic, bool enable);
    // Largest single write: type 0 with response, 1 without.
    size_t (*max_write_length)(peripheral *p, int type);
    bool (*can_send_without_response)(peripheral *p);
};

// The table in use (NULL: none installed).
const ops *installed();
void       install(const ops *table);

} // namespace quarnix::platform::ble

#endif
