// Shared pieces of the Augusta flows.
#ifndef ZORVANE_DEVICES_DRIVERS_IDTECH_AUGUSTA_FLOW_QX_AUGUSTA_FLOW_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_IDTECH_AUGUSTA_FLOW_QX_AUGUSTA_FLOW_INT_HPP

#include "devices/drivers/idtech/qx_augusta.h"

namespace zorvane::augusta {

using st_t = M_state_machine_status_t;

constexpr st_t k_next  = M_STATE_MACHINE_STATUS_NEXT;
constexpr st_t k_error = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr st_t k_wait  = M_STATE_MACHINE_STATUS_WAIT;
constexpr st_t k_done  = M_STATE_MACHINE_STATUS_DONE;

// Linear machines whose receive states may come back to themselves.
constexpr uint32_t k_flags = M_STATE_MACHINE_LINEAR_END | M_STATE_MACHINE_SELF_CALL;

inline QX_dev_t *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }

inline void add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn,
                      M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_state(m, id, 0, descr, fn, cleanup, nullptr);
    M_state_machine_cleanup_destroy(cleanup);
}

// Nests sub (consumed) under id.
inline void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub,
                    M_state_machine_pre_cb pre = nullptr, M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, nullptr, cleanup, nullptr);
    M_state_machine_destroy(sub);
    M_state_machine_cleanup_destroy(cleanup);
}

inline uint64_t get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0)
{
    uint64_t v = 0;
    return dev->driver_store != nullptr && M_hash_multi_u64_get_uint(dev->driver_store, key, &v) ? v : dflt;
}

inline bool get_int(QX_dev_t *dev, uint64_t key, int64_t *v)
{
    return dev->driver_store != nullptr && M_hash_multi_u64_get_int(dev->driver_store, key, v);
}

inline void put_info(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->info, key, val);
}

inline void put_result(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, key, val);
}

// The rest of an answer as text (NUL bytes and surrounding blanks dropped).
char *answer_text(M_parser_t *p);

// Sends a request built as hex text.
st_t send_buf(QX_dev_t *dev, M_buf_t *hex, uint64_t resends, uint64_t interval_ms, uint64_t timeout_ms);

// A state that waits while the poll timer runs.
st_t wait_for_poll(void *data, uint64_t *next);

} // namespace zorvane::augusta

#endif
