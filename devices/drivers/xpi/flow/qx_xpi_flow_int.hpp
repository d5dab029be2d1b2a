// Helpers shared by the XPI machines: statuses, machine building, the
// driver store, sending with the operation timer.
#ifndef ZORVANE_DEVICES_DRIVERS_XPI_FLOW_QX_XPI_FLOW_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_XPI_FLOW_QX_XPI_FLOW_INT_HPP

#include "devices/drivers/xpi/qx_xpi.h"

#include <quarnix/base.h>

namespace zorvane::xpi {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;

// With this flag, NEXT from the last state ends the machine successfully, which is why the final
// steps of the flows return NEXT, not DONE.
constexpr uint32_t k_flags      = M_STATE_MACHINE_LINEAR_END;
constexpr uint32_t k_flags_self = M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL;

// Every state callback gets the device as its data pointer, so a machine must be run with a
// QX_dev_t.
inline QX_dev_t     *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }
inline QX_dev_xpi_t *priv(QX_dev_t *dev) { return static_cast<QX_dev_xpi_t *>(dev->driver_data); }

// Takes over cleanup: it is destroyed once inserted, so callers can pass a freshly created one and
// must not use it again.
inline void add(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_state_cb fn,
                M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_state(m, id, 0, name, fn, cleanup, nullptr);
    if (cleanup != nullptr)
        M_state_machine_cleanup_destroy(cleanup);
}

// Takes over sub in the same way. A pre callback may decide that the sub-machine is not run, as
// pre_zip does.
inline void add_sub(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_t *sub,
                    M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, name, sub, pre, post, nullptr, nullptr);
    M_state_machine_destroy(sub);
}

inline void arm(QX_dev_t *dev, uint64_t ms) { QX_dev_start_timeout(dev, ms); }

// The text still belongs to the driver store; copy it if the key may be replaced or removed while
// it is in use.
inline const char *get_str(QX_dev_t *dev, uint64_t key)
{
    const char *s = nullptr;
    return M_hash_multi_u64_get_str(dev->driver_store, key, &s) ? s : nullptr;
}

// With the default of 0, a missing key looks the same as a stored 0. Callers such as s_send_c30
// use that to detect a value never set.
inline uint64_t get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0)
{
    uint64_t v = dflt;
    return M_hash_multi_u64_get_uint(dev->driver_store, key, &v) ? v : dflt;
}

inline bool get_bool(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    return M_hash_multi_u64_get_bool(dev->driver_store, key, &v) && v;
}

inline void *get_vp(QX_dev_t *dev, uint64_t key)
{
    void *v = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, key, &v) ? v : nullptr;
}

// Creates the dictionary on first use and leaves it with the device, so callers insert without a
// check and never destroy it.
inline M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

inline M_hash_dict_t *info_dict(QX_dev_t *dev)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(8, 75, 0);
    return dev->info;
}

// Forgets the card transaction in progress (its amount and the counter and
// unpredictable number its chip results carry).
inline void forget_card_txn(QX_dev_t *dev)
{
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_TXN_AMOUNT, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_TXN_ATC, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_TXN_UN, true);
}

// Waits for a standalone ACK; stops the time-out timer when it came.
inline status_t wait_ack(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The timer keeps running while the step waits; it is stopped only once the ACK is in.
    if (!QX_dev_xpi_get_ack(dev))
        return WAIT;
    QX_dev_stop_timeout(dev);
    return NEXT;
}

// The 2-digit code at the start of p (consumed); false without digits.
inline bool read_code(M_parser_t *p, int64_t *code)
{
    // "08" gives 8 and "99" gives 99. On failure nothing is consumed and code is untouched, so
    // callers preset it to -1 to have a value for their message.
    if (p == nullptr || M_parser_len(p) < 2)
        return false;
    const unsigned char *b = M_parser_peek(p);
    if (!M_chr_isdigit(static_cast<char>(b[0])) || !M_chr_isdigit(static_cast<char>(b[1])))
        return false;
    *code = (b[0] - '0') * 10 + (b[1] - '0');
    M_parser_consume(p, 2);
    return true;
}

} // namespace zorvane::xpi

#endif
