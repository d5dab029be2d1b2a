// Small helpers the TCPX payment and load machines share: the state store,
// the result dictionary, failing with a logged error and building machines.
#ifndef ZORVANE_DEVICES_DRIVERS_TCPX_QX_TCPX_FLOW_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_TCPX_QX_TCPX_FLOW_INT_HPP

#include "devices/drivers/tcpx/qx_tcpx_drv.h"

#include <quarnix/base.h>

#include <cstdarg>

namespace zorvane::tcpx {

using status_t          = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;
// With this flag, a NEXT returned by the last state ends the machine as DONE, so a linear flow
// needs no special final state.
constexpr uint32_t k_flags = M_STATE_MACHINE_LINEAR_END;

inline QX_dev_t *dev_of(void *d) { return static_cast<QX_dev_t *>(d); }

inline bool key_flag(QX_dev_t *dev, uint64_t k)
{
    // A missing key and a stored false both come back as false; callers that must tell them apart
    // can't use this helper.
    bool v = false;
    return M_hash_multi_u64_get_bool(dev->driver_store, k, &v) && v;
}
inline bool key_uint(QX_dev_t *dev, uint64_t k, uint64_t *v)
{
    // The return value tells whether the key was found, so unlike key_uint_or a stored 0 stays
    // distinct from an absent key.
    return M_hash_multi_u64_get_uint(dev->driver_store, k, v);
}
inline uint64_t key_uint_or(QX_dev_t *dev, uint64_t k, uint64_t dflt)
{
    uint64_t v = dflt;
    return M_hash_multi_u64_get_uint(dev->driver_store, k, &v) ? v : dflt;
}
inline const char *key_str(QX_dev_t *dev, uint64_t k)
{
    // The text still belongs to the store: don't free it, and don't keep it past a change to the
    // key.
    const char *v = nullptr;
    return M_hash_multi_u64_get_str(dev->driver_store, k, &v) ? v : nullptr;
}
inline void put_flag(QX_dev_t *dev, uint64_t k, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, k, v); }
inline void put_uint(QX_dev_t *dev, uint64_t k, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, k, v); }
inline void put_str(QX_dev_t *dev, uint64_t k, const char *v)
{
    // Null is swapped for a literal, so the key is still written and key_str finds it afterwards.
    M_hash_multi_u64_insert_str(dev->driver_store, k, v != nullptr ? v : "");
}
// The true has the store destroy the value along with the key, so pointers read earlier through
// key_str or key_vp must not be used after this.
inline void remove_key(QX_dev_t *dev, uint64_t k) { M_hash_multi_u64_remove(dev->driver_store, k, true); }
template <typename T> T *key_vp(QX_dev_t *dev, uint64_t k)
{
    // The cast is unchecked: T must be the type the pointer was stored as. Null means either no
    // such key or a stored null.
    void *v = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, k, &v) ? static_cast<T *>(v) : nullptr;
}

inline M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    // Created on first use and kept on the device, so later calls add to the same dictionary. It
    // starts with 8 buckets and grows at 75 percent fill.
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

inline status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...) M_PRINTF(3, 4);
inline status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    // Longer messages are cut to 511 characters plus the terminator.
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it isn't read as a format
    // again. Returning ERROR lets a state log and stop in one statement: return fail(...).
    QX_tcpx_log_error(dev, code, "%s", text);
    return ERROR;
}

inline void add(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_state_cb fn,
                M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_state(m, id, 0, name, fn, cleanup, nullptr);
    // Takes over the caller's cleanup machine, which must not be used or destroyed after this
    // call.
    M_state_machine_cleanup_destroy(cleanup);
}

inline void add_sub(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_t *sub,
                    M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, name, sub, pre, post, nullptr, nullptr);
    // The nested machine is consumed too, so build a new one for each state that needs it.
    M_state_machine_destroy(sub);
}

// A nested machine carrying a cleanup machine.
inline void add_sub_cleanup(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_t *sub,
                            M_state_machine_pre_cb pre, M_state_machine_post_cb post,
                            M_state_machine_cleanup_t *cleanup)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, name, sub, pre, post, cleanup, nullptr);
    M_state_machine_destroy(sub);
    M_state_machine_cleanup_destroy(cleanup);
}

// A cleanup machine of one nested machine.
inline M_state_machine_cleanup_t *sub_cleanup(uint64_t id, const char *name, M_state_machine_t *sub)
{
    // The result holds a single state wrapping sub, which is consumed here. The caller owns the
    // returned machine until add or add_sub_cleanup takes it.
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "cleanup", k_flags);
    M_state_machine_cleanup_insert_sub_state_machine(c, id, 0, name, sub, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(sub);
    return c;
}

// One basic reply: id, status character and the data as text.
struct reply {
    // Room for two characters and the terminator.
    char          id[3]  = {0, 0, 0};
    unsigned char status = 0;
    char         *data   = nullptr;
    size_t        len    = 0;
    reply()              = default;
    // Copying is barred because two objects would free the same data.
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    ~reply() { M_free(data); }
    bool is(const char *want) const { return M_str_caseeq(id, want); }
};

// 1 a reply came (timer stopped), 0 wait, -1 failed (result set).
inline int get_reply(QX_dev_t *dev, const char *name, reply *r)
{
    bool          ok = true;
    char         *id = nullptr;
    unsigned char st = 0;
    M_parser_t   *p  = QX_tcpx_get_basic_message(dev, &id, &st, &ok, name);
    // The failure flag is checked before the parser, since a null parser alone only means that
    // nothing complete has arrived.
    if (!ok) {
        M_free(id);
        M_parser_destroy(p);
        return -1;
    }
    // The timer is left running here, so the wait remains bounded by it.
    if (p == nullptr) {
        M_free(id);
        return 0;
    }
    M_str_cpy(r->id, sizeof(r->id), id);
    M_free(id);
    r->status = st;
    r->len    = M_parser_len(p);
    // The extra zeroed byte terminates the text: 5 bytes of data take 6, and an empty message
    // gives an empty string, not null. Pass a fresh reply each time, as the old pointer is
    // overwritten.
    r->data   = static_cast<char *>(M_malloc_zero(r->len + 1));
    M_parser_read_bytes(p, r->len, reinterpret_cast<unsigned char *>(r->data));
    M_parser_destroy(p);
    QX_dev_stop_timeout(dev);
    return 1;
}

} // namespace zorvane::tcpx

#endif
