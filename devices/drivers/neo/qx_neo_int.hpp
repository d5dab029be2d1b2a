// Inside the NEO driver: the display-message table, state-machine
// statuses and the small accessors the flows share.
#ifndef ZORVANE_DEVICES_DRIVERS_NEO_QX_NEO_INT_HPP
#define ZORVANE_DEVICES_DRIVERS_NEO_QX_NEO_INT_HPP

#include "devices/drivers/neo/qx_neo.h"

#include <quarnix/base.h>
#include <zorvane/tlv.h>

struct neo_update_row {
    uint8_t     code;
    const char *text;
    uint64_t    display_id; // 0: none
    int         emv_status; // 0: none
    QX_result_t result;     // NONE: the operation goes on
    const char *error;
};

// neo_load_table with the TAC Deny of the table's DF8121 (FFFF) element
// replaced when tac_deny is given (the final Mastercard group).
unsigned char *neo_load_table_ex(QX_dev_t *dev, const char *aid, uint8_t group, int type, const char *tac_deny,
                                 size_t *out_len, size_t *out_count, char *err, size_t err_size);

// The reader display message of a code, or NULL.
const neo_update_row *neo_update_lookup(uint8_t code);

namespace zorvane::neo {

using status_t = M_state_machine_status_t;
constexpr status_t NEXT  = M_STATE_MACHINE_STATUS_NEXT;
constexpr status_t ERROR = M_STATE_MACHINE_STATUS_ERROR_STATE;
constexpr status_t WAIT  = M_STATE_MACHINE_STATUS_WAIT;
constexpr status_t DONE  = M_STATE_MACHINE_STATUS_DONE;

inline QX_dev_t *dev_of(void *data) { return static_cast<QX_dev_t *>(data); }

inline M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(16, 75, M_HASH_DICT_NONE);
    return dev->result_dict;
}

inline M_hash_dict_t *info_dict(QX_dev_t *dev)
{
    if (dev->info == nullptr)
        dev->info = M_hash_dict_create(16, 75, M_HASH_DICT_NONE);
    return dev->info;
}

inline uint64_t get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt = 0)
{
    uint64_t v = dflt;
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_get_uint(dev->driver_store, key, &v);
    return v;
}

inline bool has_key(QX_dev_t *dev, uint64_t key)
{
    bool     b = false;
    uint64_t u = 0;
    const char *s = nullptr;
    if (dev->driver_store == nullptr)
        return false;
    return M_hash_multi_u64_get_bool(dev->driver_store, key, &b) || M_hash_multi_u64_get_uint(dev->driver_store, key, &u) ||
           M_hash_multi_u64_get_str(dev->driver_store, key, &s);
}

inline bool get_bool(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_get_bool(dev->driver_store, key, &v);
    return v;
}

inline void put_uint(QX_dev_t *dev, uint64_t key, uint64_t v) { M_hash_multi_u64_insert_uint(dev->driver_store, key, v); }
inline void put_bool(QX_dev_t *dev, uint64_t key, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, key, v); }

// Logs one tag value of a reader reply: card data (account, tracks, names
// and the swipe record) only by length.
void log_tag_value(QX_dev_t *dev, const char *prefix, const char *tag, const char *value, uint32_t tag_value);

// Whether a tag's value (the tag's bytes as a number) is card data that no
// log line shows.
bool tag_hidden(uint32_t tag_value);

} // namespace zorvane::neo

#endif
