// Inside the Spectrum Pro driver: what the flow files share.
#ifndef ZORVANE_DEVICES_DRIVERS_IDTECH_QX_SPECTRUM_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_IDTECH_QX_SPECTRUM_INT_HPP

#include "devices/drivers/idtech/qx_sppro.h"

namespace zorvane::spectrum {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;

// Machines end after their last state; receive states may run again.
constexpr uint32_t k_flags         = M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL;
constexpr uint32_t k_flags_cleanup = k_flags | M_STATE_MACHINE_DONE_CLEANUP;

inline QX_dev_t *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }
inline QX_spectrum_pro_data_t *sp(QX_dev_t *dev) { return QX_spectrum_pro_data(dev); }

uint64_t    get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0);
int64_t     get_int(QX_dev_t *dev, uint64_t key, int64_t dflt = 0);
bool        get_bool(QX_dev_t *dev, uint64_t key);
bool        has_key(QX_dev_t *dev, uint64_t key);
const char *get_str(QX_dev_t *dev, uint64_t key);
void        put_uint(QX_dev_t *dev, uint64_t key, uint64_t v);
void        put_int(QX_dev_t *dev, uint64_t key, int64_t v);
void        put_bool(QX_dev_t *dev, uint64_t key, bool v);
void        put_str(QX_dev_t *dev, uint64_t key, const char *v);
void        del_key(QX_dev_t *dev, uint64_t key);
void        put_result(QX_dev_t *dev, const char *key, const char *val);
void        put_info(QX_dev_t *dev, const char *key, const char *val);
const char *get_info(QX_dev_t *dev, const char *key);

bool pinpad_connected(QX_dev_t *dev);
// Stops the messenger's resends and the operation time-out.
void stop_waiting(QX_dev_t *dev);
// The next message after its ACK (or an allowed NAK, *code set). WAIT while
// none is there; ERROR with the failure recorded. Either final outcome stops
// the resends and the operation time-out. Late answers to earlier requests
// are passed over where messages are read (the messenger's read).
M_state_machine_status_t take_reply(QX_dev_t *dev, const char *name, const uint16_t *naks, size_t num_naks,
                                    M_parser_t **out, uint16_t *code);
// The next message off the link, late answers to earlier requests passed
// over; *unreadable (when given): the request's own reply was dropped as a
// bad frame.
M_parser_t *read_message(QX_dev_t *dev, bool *unreadable = nullptr);
// The PIN pad's button press header (06 57 46 50, sent when it starts
// listening for a key, or late with the key) is no reply to any request:
// true (logged, msg destroyed) for it, and the step reads on.
bool skip_button_header(QX_dev_t *dev, M_parser_t *msg);
// The same, where a reader command's reply is awaited (it carries the
// reply header after its ACK): a key pressed on the PIN pad (F1 to F3,
// Cancel, Clear, Enter, *, #, ?: an ACK and the key) is no reply either.
// It is passed over (logged), and the PIN pad no longer listens (key 26
// removed). The PIN pad's time-out message is a NAK like the reader's own
// and is left to the step.
bool skip_button_message(QX_dev_t *dev, M_parser_t *msg);
// Reader status field (after the header): sets the flags and keys 12, 13;
// false with the failure text ("reader_status failed: ...") recorded.
bool read_status_reply(QX_dev_t *dev, M_parser_t *msg);

void add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn,
               M_state_machine_cleanup_t *cleanup = nullptr);
// Takes ownership of sub (and of cleanup).
void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub,
             M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr,
             M_state_machine_cleanup_t *cleanup = nullptr);
// Pre callback: the sub-machine runs only with a PIN pad connected.
bool pre_pinpad(void *data, M_state_machine_status_t *status, uint64_t *next);
// A machine of one state that ends at once with success.
M_state_machine_t *noop_flow(const char *name);

} // namespace zorvane::spectrum

#endif
