// Periodic timers, upload scheduling and the device servers' start (the
// start-up routine comm_init and its shut-down are in u_flows.hpp).
#ifndef ZORVANE_SRC_U_COMM_TIMERS_INT_HPP
#define ZORVANE_SRC_U_COMM_TIMERS_INT_HPP

#include <zorvane/qx_ipserver.h>

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/io/m_event.h>

#include <cstddef>
#include <cstdint>

// standin/upload_interval in minutes as milliseconds (900000 for 0 or none).
uint64_t u_standin_upload_interval_ms();
// With stand-in on and no upload timer yet: an upload now and periodically.
void     u_start_standin_timer(M_event_t *loop);
// An upload attempt now; the periodic upload timer (re)set to the interval.
void     u_start_stored_upload_timer(M_event_t *loop, uint64_t interval_ms);
// The period of the upload timer in ms (0 while there is none).
uint64_t u_stored_upload_timer_interval_ms();

// Starts the device servers of one setting (32 ipserver, 33 its standalone
// form, 34 sslserver, 35 its standalone form); false with the reason.
bool u_deviceserver_start_int(int32_t key, char *error, size_t error_len);
// Splits a device_server/ssl_key or ssl_cert setting into port-specific
// paths and one default path (*out_default, M_free); word is "key" or "cert".
bool u_deviceserver_split_key_or_cert(const char *value, M_hash_u64str_t *map, char **out_default, const char *word,
                                      char *error, size_t error_len);
void u_deviceserver_clear_standalone_ports();
bool u_is_standalone_port(uint16_t port);
// Starts the standalone loop for a device that connected in on a standalone
// port (nothing for other ports).
void u_deviceserver_start_standalone(uint16_t port, int32_t device_type, const char *device_name);
// Device-server hooks: a device opened (recorded in the IP-client history),
// a heartbeat (true keeps the device).
void u_deviceserver_device_opened(QX_ipclient_t *client, const char *address, uint16_t port, int32_t device_type,
                                  const char *device_name);
bool u_deviceserver_device_heartbeat(uint16_t port, int32_t device_type, const char *device_name);

#endif
