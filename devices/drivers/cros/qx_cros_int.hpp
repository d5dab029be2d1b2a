// Driver-internal helpers of the CrOS driver: the receive routine behind the
// receive primitives, the version comparison, the private timers and the
// channel packet header.
#ifndef ZORVANE_DEVICES_DRIVERS_CROS_QX_CROS_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_CROS_QX_CROS_INT_HPP

#include "devices/drivers/cros/qx_cros.h"

#include <cstdint>

namespace zorvane::cros {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;

// Machines of the driver: NEXT without a next state ends DONE, and receive
// states may name themselves.
constexpr uint32_t k_flags = M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL;

inline QX_dev_t       *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }
inline QX_cros_data_t *priv(QX_dev_t *dev)
{
    return dev != nullptr ? static_cast<QX_cros_data_t *>(dev->driver_data) : nullptr;
}

// Takes the next message off the device's read parser (see the receive
// primitives); *data gets a parser over its data when asked for.
status_t cros_receive_internal(QX_dev_t *dev, uint16_t *command, M_parser_t **data, const char *description);

// A reader message of the payment flows that cannot be the running
// transaction's while the reader has not shown it runs it (key 44): the
// acknowledgement of an online result, a transaction result that approves,
// completion data (acknowledged and passed over, true) or an online request
// (acknowledged; the reader now waits for its online result, key 3: the
// flow ends with *st ERROR, true). False for anything else.
bool pass_over_earlier(QX_dev_t *dev, uint64_t *next, uint16_t cmd, M_parser_t *data, status_t *st);

// True when version text a is older than b.
bool version_less(const char *a, const char *b);

// The three private timers.
enum class timer { overall, force_delay, persistent };
void timer_start(QX_dev_t *dev, timer which, uint64_t ms);
void timer_stop(QX_dev_t *dev, timer which);
bool timer_running(QX_dev_t *dev, timer which);
// Removes and re-creates them on the loop (connected slot), or removes them.
void timers_create(QX_dev_t *dev, M_event_t *event);
void timers_destroy(QX_dev_t *dev);

// Parameter-store helpers.
bool        key_bool(QX_dev_t *dev, uint64_t key);
uint64_t    key_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0);
const char *key_str(QX_dev_t *dev, uint64_t key);
void        key_set_bool(QX_dev_t *dev, uint64_t key, bool v);
void        key_set_uint(QX_dev_t *dev, uint64_t key, uint64_t v);
void        key_set_str(QX_dev_t *dev, uint64_t key, const char *v);
void        key_remove(QX_dev_t *dev, uint64_t key);
M_hash_dict_t *result_dict(QX_dev_t *dev);
M_hash_dict_t *info_dict(QX_dev_t *dev);

// Channel packet header.
struct channel_metadata_t {
    bool    bit7;
    bool    resend;
    uint8_t nak_code;    // 0 to 7
    uint8_t block_count; // 1 to 16
    uint8_t block_index; // 0 to 15
};
// Builds one packet (no HID report id) into out.
void channel_packet_build(M_buf_t *out, const channel_metadata_t &md, const unsigned char *payload, size_t len);
// Unwraps one packet (without report id): 0 on success with the header and
// the payload's place, else the NAK code (1 bad checksum, 2 inconsistent
// length, 6 bad block index, 255 missing output record).
unsigned channel_packet_unwrap(const unsigned char *pkt, size_t len, channel_metadata_t *md,
                               const unsigned char **payload, size_t *payload_len);
// The device whose log takes the channel layer's notes (a NAK or an ACK
// passed over); without one the layer notes nothing.
void channel_set_dev(M_io_t *io, QX_dev_t *dev);
// Block size from the final handshake payload: 0 when the payload does not
// start with 50 01 (*found false) or holds no usable DF 3A 02 field.
unsigned handshake_block_size(const unsigned char *payload, size_t len, bool *prefix_ok);

} // namespace zorvane::cros

#endif
