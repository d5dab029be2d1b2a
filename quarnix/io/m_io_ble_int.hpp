// BLE transport internals shared by the layer, the device cache and tests.
#ifndef QUARNIX_IO_M_IO_BLE_INT_HPP
#define QUARNIX_IO_M_IO_BLE_INT_HPP

#include <quarnix/io/m_io_ble.h>
#include <quarnix/io/m_io_layer.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_hash_typed.h>

#include <atomic>
#include <cstdint>

struct M_io_handle {
    M_io_t          *io;
    /* The loop the object is on (set at init, cleared at unregister): the
     * main queue locks it to reach the object. */
    std::atomic<M_event_t *> event;
    char             identifier[256];
    char             service_uuid[256];
    M_llist         *rdata;      /* M_io_ble_rdata_t, oldest first */
    M_list          *wcomplete;  /* M_io_ble_wcomplete_t, a set */
    M_event_timer_t *timer;       /* connect time-out or disconnect timer */
    M_event_timer_t *retry_timer; /* the queued connect runner or its 50 ms retry */
    uint64_t         timeout_ms;
    char             error[256];
    M_io_state_t     state;
    int32_t          writable;
    int32_t          max_write_known;
    uint64_t         max_write_with;
    uint64_t         max_write_without;
    /* What the connected peripheral offers, copied when it is bound (under
     * the cache lock and the object's lock) so that callers holding the
     * object's lock need no cache lock: service -> characteristic -> bits. */
    M_hash_strvp_t  *peer_services;
    char             peer_name[256];
    uint64_t         peer_max_with;
    uint64_t         peer_max_without;
    /* Guarded by the cache lock. */
    size_t           rdata_bytes;
    bool             blind;         /* holds one blind-scan count */
    bool             noresp_wait;   /* a write without response waits for the platform */
};

typedef struct {
    int32_t kind;
    union {
        struct {
            char     service[256];
            char     characteristic[256];
            M_buf_t *bytes;
        } data;
        int64_t rssi;
        struct {
            char service[256];
            char characteristic[256];
        } notify;
    } u;
} M_io_ble_rdata_t;

typedef struct {
    char service[256];
    char characteristic[256];
} M_io_ble_wcomplete_t;

namespace quarnix::io::ble {

// Bound of the bytes waiting to be read on one object; a notification past
// it fails the object.
constexpr size_t RDATA_MAX_BYTES = 256 * 1024;

// The clock of last-seen times (seconds); tests move it.
using clock_fn = int64_t (*)();
void    set_clock(clock_fn fn); /* NULL: the system clock */
int64_t now();

// Blind-scan count and whether the central manager is scanning (tests).
int64_t blind_count();

} // namespace quarnix::io::ble

/* Received-data and write-completion queues. */
M_llist *M_io_ble_rdata_queue_create(void);
void     M_io_ble_rdata_destroy(void *rd);
bool     M_io_ble_rdata_queue_add_read(M_llist *queue, const char *service, const char *characteristic,
                                       const unsigned char *bytes, size_t len);
bool     M_io_ble_rdata_queue_add_rssi(M_llist *queue, int64_t rssi);
bool     M_io_ble_rdata_queue_add_notify(M_llist *queue, const char *service, const char *characteristic);

M_list *M_io_ble_wcomplete_queue_create(void);
int     M_io_ble_wcomplete_compar(const void *a, const void *b, void *thunk);
void   *M_io_ble_wcomplete_duplicate(const void *entry);
void    M_io_ble_wcomplete_destroy(void *entry);
bool    M_io_ble_wcomplete_queue_push(M_list *queue, const char *service, const char *characteristic);
bool    M_io_ble_wcomplete_queue_pop(M_list *queue, char **service, char **characteristic);

/* Device cache operations. */
bool         M_io_ble_init_int(void);
bool         M_io_ble_initalized(void);
void         M_io_ble_connect(M_io_handle *handle);
void         M_io_ble_close(M_io_handle *handle);
M_io_error_t M_io_ble_device_write(const char *identifier, const char *service, const char *characteristic,
                                   const unsigned char *data, size_t len, bool without_response);
M_io_error_t M_io_ble_device_req_val(const char *identifier, const char *service, const char *characteristic);
M_io_error_t M_io_ble_device_req_rssi(const char *identifier);
M_io_error_t M_io_ble_set_device_notify(const char *identifier, const char *service, const char *characteristic,
                                        bool enable);
char        *M_io_ble_get_device_identifier(const char *identifier);
char        *M_io_ble_get_device_name(const char *identifier);
M_list_str  *M_io_ble_get_device_services(const char *identifier);
M_list_str  *M_io_ble_get_device_service_characteristics(const char *identifier, const char *service);
uint32_t     M_io_ble_get_device_service_characteristic_properties(const char *identifier, const char *service,
                                                                   const char *characteristic);
void         M_io_ble_get_device_max_write_sizes(const char *identifier, size_t *with_response,
                                                 size_t *without_response);

#endif
