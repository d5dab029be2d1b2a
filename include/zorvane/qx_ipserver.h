/* Device server for devices that connect in: listeners per device type
 * (plain TCP or TLS), one internal handle per accepted connection that opens
 * the device to learn its serial number and keeps it alive with heartbeats,
 * and the lending of the idle connection to a device handle of connection
 * kind IPCLIENT whose location is the serial number.
 *
 * Everything runs on the framework loop (QX_get_event()): start, stop and
 * the borrowing calls are made from it. The queries, the limits and the
 * hook registrations may be called from any thread. */
#ifndef ZORVANE_QX_IPSERVER_H
#define ZORVANE_QX_IPSERVER_H

#include <zorvane/qx_dev.h>

M_BEGIN_IMPORTS

struct QX_ipclient;
typedef struct QX_ipclient QX_ipclient_t;
struct QX_enumerate_ipclient;
typedef struct QX_enumerate_ipclient QX_enumerate_ipclient_t;

/* ---- life cycle ------------------------------------------------------------ */

M_API void QX_ipserver_stop_all(void);
M_API void QX_ipserver_stop(int32_t dev_type);
/* address_family: 1 any (IPv4 alone when the dual bind fails), 2 IPv4,
 * 3 IPv6. False with the reason in error (a small internal buffer replaces
 * a NULL one). Port 0 lets the system choose (see the listen hook). */
M_API bool QX_ipserver_start(int32_t dev_type, uint16_t port, int address_family, char *error, size_t error_len);
/* The same over TLS. With ca_dir the server asks every device for a client
 * certificate issued by a CA of that directory and refuses those without.
 * protocols: bits of M_tls_protocols_t (0, 15 and -1 keep the default). */
M_API bool QX_ipserver_tls_start(int32_t dev_type, uint16_t port, int address_family, const char *key_file,
                                 const char *cert_file, const char *ca_dir, int protocols, const char *ciphers,
                                 char *error, size_t error_len);
/* Limits: MAX_CONNS per server (default 1000, 0 no limit) and heartbeats
 * run at once (default 75). */
M_API void QX_ipserver_set_max_conns(size_t max_conns);
M_API void QX_ipserver_set_heartbeat_slots(size_t slots);

/* ---- borrowing ------------------------------------------------------------- */

/* SUCCESS with the connection; OPRUNNING when the client is busy (the
 * trigger is signalled once it is free or gone); NOTFOUND otherwise. */
M_API QX_result_t QX_ipserver_get_io_wait(int dev_type, const char *serial, M_event_trigger_t *trigger,
                                          M_io_t **io);
M_API M_io_t *QX_ipserver_get_io(int dev_type, const char *serial);
/* The borrower returns the connection; with destroy it is dropped. */
M_API void QX_ipserver_give_io(int dev_type, const char *serial, M_io_t *io, bool destroy);
M_API void QX_ipserver_io_destroy(int dev_type, M_io_t *io);

/* ---- queries --------------------------------------------------------------- */

/* Clients with a serial number, over all servers. */
M_API size_t QX_ipserver_client_count(void);
M_API QX_enumerate_ipclient_t *QX_enumerate_ipclient_create(void);
M_API void QX_enumerate_ipclient_destroy(QX_enumerate_ipclient_t *list);
M_API size_t QX_enumerate_ipclient_len(const QX_enumerate_ipclient_t *list);
M_API int32_t QX_enumerate_ipclient_type(const QX_enumerate_ipclient_t *list, size_t idx);
M_API const char *QX_enumerate_ipclient_serialnum(const QX_enumerate_ipclient_t *list, size_t idx);
M_API const char *QX_enumerate_ipclient_ipaddr(const QX_enumerate_ipclient_t *list, size_t idx);
M_API uint16_t QX_enumerate_ipclient_port(const QX_enumerate_ipclient_t *list, size_t idx);
M_API bool QX_enumerate_ipclient_tls(const QX_enumerate_ipclient_t *list, size_t idx);
/* True also for an index out of range. */
M_API bool QX_enumerate_ipclient_idle(const QX_enumerate_ipclient_t *list, size_t idx);
M_API int64_t QX_enumerate_ipclient_connected_ts(const QX_enumerate_ipclient_t *list, size_t idx);
M_API int64_t QX_enumerate_ipclient_last_used_ts(const QX_enumerate_ipclient_t *list, size_t idx);
/* The device's information: key=value entries separated by ";", values
 * with ";" or "=" in double quotes, backslash escaping. */
M_API const char *QX_enumerate_ipclient_dev_info(const QX_enumerate_ipclient_t *list, size_t idx);

/* ---- hooks (one each; NULL unregisters) ------------------------------------ */

typedef void (*QX_ipserver_log_listen_cb)(M_io_t *listener, const char *message);
typedef void (*QX_ipserver_log_connected_cb)(QX_ipclient_t *client, const char *message);
typedef void (*QX_ipserver_log_disconnected_cb)(QX_ipclient_t *client, const char *address, uint16_t port,
                                                int32_t dev_type, const char *serial, const char *message);
typedef void (*QX_ipserver_log_failure_cb)(void *thunk, const char *address, uint16_t port, const char *error,
                                           const char *message);
typedef void (*QX_ipserver_log_error_cb)(M_io_t *io, const char *message);
typedef void (*QX_ipserver_log_client_cb)(QX_ipclient_t *client, const char *message);
typedef void (*QX_ipserver_log_debug_cb)(const char *message);
/* event: 1 connect, 2 failure; true when the address is now banned. */
typedef bool (*QX_ipserver_ban_event_cb)(M_io_t *io, int event);
typedef bool (*QX_ipserver_is_banned_cb)(M_io_t *io);
typedef void (*QX_ipserver_device_opened_cb)(QX_ipclient_t *client, const char *address, uint16_t port,
                                             int32_t dev_type, const char *serial);
/* false drops the device. */
typedef bool (*QX_ipserver_device_heartbeat_cb)(uint16_t port, int32_t dev_type, const char *serial);

M_API void QX_ipserver_register_log_conn(QX_ipserver_log_listen_cb listen, QX_ipserver_log_listen_cb listen_stop,
                                         QX_ipserver_log_connected_cb connected,
                                         QX_ipserver_log_disconnected_cb disconnected);
M_API void QX_ipserver_register_log_conn_failure(QX_ipserver_log_failure_cb failure);
/* Alerts (a serial number claimed by another connection) go to error. */
M_API void QX_ipserver_register_log_event(QX_ipserver_log_error_cb error, QX_ipserver_log_client_cb warn,
                                          QX_ipserver_log_client_cb info, QX_ipserver_log_debug_cb debug);
M_API void QX_ipserver_register_ipblacklist(QX_ipserver_ban_event_cb event, QX_ipserver_is_banned_cb is_banned);
M_API void QX_ipserver_register_device_opened(QX_ipserver_device_opened_cb opened);
M_API void QX_ipserver_register_device_heartbeat(QX_ipserver_device_heartbeat_cb heartbeat);

/* Heartbeat interval in ms for a number of clients and heartbeat slots. */
M_API uint64_t QX_ipserver_heartbeat_interval_ms(size_t clients, size_t slots);

M_END_IMPORTS

#endif
