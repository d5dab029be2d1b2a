// Deny list and allow lists (connection side). The deny list exists once a
// configuration change has applied the settings (u_bl_init); before that
// every operation acts as on an empty list.
#ifndef ZORVANE_SRC_U_BL_INT_HPP
#define ZORVANE_SRC_U_BL_INT_HPP

#include <quarnix/io/m_io.h>

#include <cstddef>
#include <cstdint>

#define U_BL_DEFAULT_ALLOWLIST "127.0.0.0/8,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,::1/128,fc00::/7"

struct u_whitelist;
typedef struct u_whitelist u_whitelist_t;

// Allow lists: networks in CIDR form (or address/mask).
u_whitelist_t *u_whitelist_create();
void           u_whitelist_destroy(u_whitelist_t *list);
size_t         u_whitelist_len(const u_whitelist_t *list);
// Adds the elements of the setting (the private networks when it is absent;
// an empty one adds nothing).
void           u_load_whitelist(u_whitelist_t *list, int32_t setting_id);
bool           u_is_ipaddr_whitelisted(const u_whitelist_t *list, const char *addr);

// The request checker's allow lists of administrative callers from the
// network (deny_list/unauthenticated_allowlist, and
// deny_list/master_command_allowlist for modifyconfig, ipclientlist and
// sysinfo), loaded at start-up and again after a configuration change. A
// peer without an address passes.
void   u_bl_request_allowlists_load();
void   u_bl_request_allowlists_free();
bool   u_bl_request_peer_allowed(M_io_t *io, bool master);

void   u_bl_init();
void   u_bl_deinit();
// Event types: 1 connect, 2 request, 3 failure, 4 authentication failure,
// 7 restricted, 8 validation, 9 connection failure, 10 action (11 ping and
// 12 status chosen by the action bit). True when the peer got banned.
bool   u_bl_record_event(M_io_t *io, uint32_t id_type, int event, uint64_t action, bool disconnect);
bool   u_bl_record_event_device(M_io_t *io, const char *device, bool open_failure);
// A banned peer that comes back: its ban grows (true).
bool   u_bl_is_blacklisted(M_io_t *io, uint32_t id_type);
// Deny-list hooks in the device servers' form (QX_ipserver_register_ipblacklist):
// a connection (hook event 1) or failure (2) of a device's peer, counted
// without closing anything; whether a peer is banned. Nothing registers
// them: the device servers' peers are not counted.
bool   u_bl_devipserver_record_event_cb(M_io_t *io, int hook_event);
bool   u_bl_devipserver_is_bl_cb(M_io_t *io);
void   u_bl_reap();
bool   u_bl_health_check_listed(const char *addr);
size_t u_bl_entry_count();
// CSV reports: banned addresses (ban unexpired) and every ban made.
char  *u_bl_report_banned();
char  *u_bl_report_history();

#endif
