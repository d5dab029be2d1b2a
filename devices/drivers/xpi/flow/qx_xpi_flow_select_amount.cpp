// "Select amount": tip percentages or cash-back amounts from the presets, or
// another amount keyed by the cardholder.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Turns the preset amounts into a choice list, has the list machine show it, and falls back to a
// keyed amount when "Other" is picked or no preset is usable. The steps pass prompt, choices and
// result key through the driver store, which owns the choice dictionary and releases it through
// this function. A tip preset ends up under "percent", while cash-back and keyed amounts end up
// under "amount".
void free_dict(void *p) { M_hash_dict_destroy(static_cast<M_hash_dict_t *>(p)); }

status_t s_setup(void *data, uint64_t *next)
{
    QX_dev_t     *dev     = dev_of(data);
    auto         *presets = static_cast<M_list_u64_t *>(get_vp(dev, QX_XPI_KEY_PRESETS));
    bool          other   = get_bool(dev, QX_XPI_KEY_OTHER_OK);
    bool          tip     = get_uint(dev, QX_XPI_KEY_SELAMT_KIND) == 1;
    // Ordered, because the terminal answers with a position that is later counted off in this
    // dictionary.
    M_hash_dict_t *c      = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED);
    size_t        n       = M_list_u64_len(presets);
    // Takes the first three different presets that are not zero, leaving the fourth place for
    // "Other". A repeat lands on the same key: 15, 0, 15, 18, 20, 25 gives 15, 18, 20.
    for (size_t i = 0; i < n && M_hash_dict_num_keys(c) < 3; i++) {
        uint64_t v = M_list_u64_at(presets, i);
        if (v == 0)
            continue;
        char text[24];
        M_snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v));
        M_hash_dict_insert(c, text, text);
    }
    if (M_hash_dict_num_keys(c) == 0) {
        M_hash_dict_destroy(c);
        if (!other) {
            QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "No amounts specified");
            return ERROR;
        }
        *next = 3;
        return NEXT;
    }
    // The label depends on the message table but the value is fixed, so post_selection can test
    // for it in any language.
    if (other)
        M_hash_dict_insert(c, QX_msg_to_string_dev(dev, 24), "Other");
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_XPI_KEY_CHOICES, c, free_dict);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, tip ? 18 : 20));
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_RESULT_KEY, tip ? "percent" : "amount");
    *next = 2;
    return NEXT;
}

status_t post_selection(void *data, M_state_machine_status_t sub, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    if (sub != DONE)
        return sub;
    bool        tip = get_uint(dev, QX_XPI_KEY_SELAMT_KIND) == 1;
    const char *key = tip ? "percent" : "amount";
    const char *v   = M_hash_dict_get_direct(result_dict(dev), key);
    // Preset values are digits only, so a first letter o can only be "Other". The marker is
    // removed before the keyed amount is asked for.
    if (v != nullptr && (v[0] == 'o' || v[0] == 'O')) {
        M_hash_dict_remove(result_dict(dev), key);
        *next = 3;
        return NEXT;
    }
    if (!tip && v != nullptr) {
        char text[32];
        // Cash-back presets are whole units and the result is in hundredths: 20 becomes "2000".
        // Percentages stay as they are.
        M_snprintf(text, sizeof(text), "%lld", static_cast<long long>(M_str_to_int64(v)) * 100);
        M_hash_dict_insert(result_dict(dev), "amount", text);
    }
    return DONE;
}

bool pre_other(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    bool      tip = get_uint(dev, QX_XPI_KEY_SELAMT_KIND) == 1;
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_TEXT, QX_msg_to_string_dev(dev, tip ? 19 : 20));
    // A keyed tip is an amount, not a percentage, so the key is changed even for tips.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_RESULT_KEY, "amount");
    return true;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_select_amount(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Select amount", k_flags);
    add(m, 1, "Setting up request", s_setup);
    add_sub(m, 2, "Requesting selection", QX_dev_xpi_flow_select_from_list(), nullptr, post_selection);
    add_sub(m, 3, "Requesting other amount", QX_dev_xpi_flow_request_input_amount(), pre_other);
    return m;
}
