// Private hooks of the resolver: the time seam and the name-server setting
// the tests use to point it at a responder of their own.
#ifndef QUARNIX_IO_NET_M_DNS_INT_HPP
#define QUARNIX_IO_NET_M_DNS_INT_HPP

#include <quarnix/io/m_dns.h>

#include <stdint.h>

namespace quarnix::io::dns {

// Seconds added to the wall clock for cache, reload and outcome ages.
void set_time_offset(int64_t seconds);
// The wall clock those ages read stands still at `seconds` (0: runs again),
// so that a second ending in the middle of a step moves nothing.
void hold_time(int64_t seconds);
int64_t now_s();

// Name servers ("ip:port,ip:port") for every channel made from now on;
// forces a channel reload. NULL returns to the system's configuration.
bool set_servers(M_dns_t *dns, const char *servers_csv);

// The name sent to the servers: non-ASCII labels become "xn--" plus
// Punycode. NULL when a label cannot be encoded. Free with M_free().
char *idn_host(const char *host);

// Channels alive and the per-try time-out of the newest one.
size_t channel_count(M_dns_t *dns);
uint64_t channel_try_timeout_ms(M_dns_t *dns);

} // namespace quarnix::io::dns

#endif
