// Private parts of the TCP layer shared with the resolving client.
#ifndef QUARNIX_IO_NET_M_IO_NET_INT_HPP
#define QUARNIX_IO_NET_M_IO_NET_INT_HPP

#include <quarnix/io/m_io_layer.h>
#include <quarnix/io/m_io_net.h>

#include <stdint.h>
#include <sys/socket.h>

namespace quarnix::io::net {

inline constexpr const char *layer_name = "NET";

inline constexpr uint64_t default_connect_timeout_ms    = 10000;
inline constexpr uint64_t default_disconnect_timeout_ms = 10000;
inline constexpr uint64_t default_connect_failover_ms   = 100;

enum net_state : uint32_t {
    NET_STATE_INIT          = 0,
    NET_STATE_RESOLVING     = 1,
    NET_STATE_CONNECTING    = 2,
    NET_STATE_CONNECTED     = 3,
    NET_STATE_DISCONNECTING = 4,
    NET_STATE_DISCONNECTED  = 5,
    NET_STATE_ERROR         = 6,
    NET_STATE_LISTENING     = 7
};

// The layer state callers see for a handle's state.
inline M_io_state_t io_state_of(uint32_t state)
{
    switch (state) {
        case NET_STATE_INIT:          return M_IO_STATE_INIT;
        case NET_STATE_RESOLVING:
        case NET_STATE_CONNECTING:    return M_IO_STATE_CONNECTING;
        case NET_STATE_CONNECTED:     return M_IO_STATE_CONNECTED;
        case NET_STATE_DISCONNECTING: return M_IO_STATE_DISCONNECTING;
        case NET_STATE_DISCONNECTED:  return M_IO_STATE_DISCONNECTED;
        case NET_STATE_LISTENING:     return M_IO_STATE_LISTENING;
        default:                      return M_IO_STATE_ERROR;
    }
}

// Every handle of a layer named "NET" starts with this record; the
// resolving client's handle has is_client set and continues differently.
struct net_common {
    bool is_client;
};

// Operations the accessors use on a resolving client's handle.
struct net_client_ops {
    const char *(*get_ipaddr)(M_io_handle_t *h);
    uint16_t (*get_ephemeral_port)(M_io_handle_t *h);
    M_io_net_type_t (*get_type)(M_io_handle_t *h);
    M_io_net_settings_t *(*settings)(M_io_handle_t *h);
    const char *(*get_host)(M_io_handle_t *h);
    uint16_t (*get_port)(M_io_handle_t *h);
    // the connected candidate, if any
    M_io_t *(*connected)(M_io_handle_t *h);
};

// Set by the resolving client when it is linked in.
extern const net_client_ops *client_ops;

// Parses a literal into a socket address (port in network order); false for
// anything but an IPv4 or IPv6 literal.
bool make_sockaddr(const char *ip, uint16_t port, struct sockaddr_storage *ss, unsigned *sslen, int *family);

// A connection of the NET layer (not a resolving client) is kept open for
// writing once its peer has ended its stream: the read that meets the end
// still fails with M_IO_ERROR_DISCONNECT and a DISCONNECTED goes up, but the
// connection stays (connected) until the user disconnects it, which then
// closes it at once, or destroys it; a peer gone altogether shows as an
// error when written to. False when io has no such layer.
bool keep_open_after_peer_end(M_io_t *io);

} // namespace quarnix::io::net

#endif
