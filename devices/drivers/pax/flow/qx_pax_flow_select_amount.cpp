// "Select amount": tip percentages or cash-back amounts on up to four
// buttons ("A06"/"A07"), with "other" leading to free amount entry.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

// Offers the stored presets on the terminal and turns the button pressed into a "percent" or
// "amount" result. The presets, the kind and the "other" flag come from the driver store, which
// e_select_amount fills beforehand and which keeps ownership of the list. State 1 checks the
// presets, 2 sends them, 3 reads the selection, and 4 runs the input flow for a free amount. State
// 4 is entered straight from 1 when no preset is usable, or from 3 when "other" is pressed.
const M_list_u64_t *presets(QX_dev_t *dev)
{
    void *vp = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, QX_PAX_PARAM_PRESETS, &vp) ? static_cast<M_list_u64_t *>(vp)
                                                                                  : nullptr;
}

size_t npresets(QX_dev_t *dev) { return presets(dev) != nullptr ? M_list_u64_len(presets(dev)) : 0; }

status_t st_start(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    size_t      n    = npresets(dev);
    const char *text = nullptr;
    if (n == 0) {
        text = "No amounts specified";
    } else {
        bool all_zero = true;
        // Looks at the first three presets because st_send puts no more than three on buttons: {0,
        // 0, 0, 5} counts as all zero, {0, 500} passes.
        for (size_t i = 0; i < n && i < 3; i++)
            all_zero = all_zero && M_list_u64_at(presets(dev), i) == 0;
        if (all_zero)
            text = "All amounts cannot be 0";
    }
    if (text == nullptr)
        return NEXT;
    // Without usable presets the flow can go on only if a free amount is allowed; it then skips
    // the request and jumps to state 4.
    if (!get_bool(dev, QX_PAX_PARAM_AMOUNT_OTHER))
        return fail(dev, QX_RESULT_INVALIDUSE, "%s", text);
    *next = 4;
    return NEXT;
}

status_t st_send(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  kind = get_uint(dev, QX_PAX_PARAM_AMOUNT_KIND);
    size_t    n    = npresets(dev);
    M_buf_t  *b    = M_buf_create();
    M_buf_add_str(b, QX_msg_to_string(0, kind == 1 ? 18 : 20));
    // Four button fields go out whatever the number of presets, the unused ones empty. With
    // presets {10, 15} and kind 1 they are "10%", "15%", the label for "other" or cancel, and an
    // empty one.
    for (size_t i = 0; i < 4; i++) {
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
        if (i < 3 && i < n) {
            auto v = static_cast<unsigned long long>(M_list_u64_at(presets(dev), i));
            if (kind == 1)
                M_bprintf(b, "%llu%%", v);
            else
                M_bprintf(b, "$%llu", v);
        } else if (i == n && n <= 3) {
            M_buf_add_str(b, QX_msg_to_string(0, get_bool(dev, QX_PAX_PARAM_AMOUNT_OTHER) ? 24 : 16));
        }
    }
    M_bprintf(b, "%c%c1%c", FS, FS, FS);
    send(dev, "A06", b, 150000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A07");
    if (p == nullptr)
        return WAIT;
    status_t st  = NEXT;
    uint64_t sel = 0;
    if (!generic(dev, p, "Select amount")) {
        st = ERROR;
    } else if (!read_number(p, &sel)) {
        // From here on, st is set and the code falls through, so that the parser is destroyed at
        // one place.
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Select amount request failed: Could not determine selection");
    } else if (sel >= 1 && sel <= 3 && sel <= npresets(dev)) {
        char v[32];
        // Buttons count from 1, the list from 0: with {10, 15, 20}, selection 2 reads index 1 and
        // stores "15".
        M_snprintf(v, sizeof(v), "%llu", static_cast<unsigned long long>(M_list_u64_at(presets(dev), sel - 1)));
        M_hash_dict_insert(result_dict(dev), get_uint(dev, QX_PAX_PARAM_AMOUNT_KIND) == 1 ? "percent" : "amount", v);
        // DONE ends the machine here; NEXT would go on to the free amount entry.
        st = DONE;
    } else if (sel >= 1 && sel <= 4) {
        // Reached by a button behind the presets, such as 3 when there are two. What it means
        // depends on the same flag that chose its label in st_send.
        if (get_bool(dev, QX_PAX_PARAM_AMOUNT_OTHER))
            *next = 4;
        else
            st = fail(dev, QX_RESULT_CANCEL, "Canceled");
    } else {
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Invalid amount selected");
    }
    M_parser_destroy(p);
    return st;
}

bool custom_pre(void *data, status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Uses the key that e_input fills for a plain input operation, so the sub machine gets its
    // type without a parameter of its own.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_PAX_PARAM_INPUT_TYPE,
                                 get_uint(dev, QX_PAX_PARAM_AMOUNT_KIND) == 1 ? 6 : 5);
    return true;
}

status_t custom_post(void *data, status_t sub, uint64_t *)
{
    if (sub != DONE)
        return sub;
    QX_dev_t   *dev = dev_of(data);
    const char *in  = M_hash_dict_get_direct(result_dict(dev), "input");
    // The copy is needed because in points into the dictionary entry that the next line removes.
    char       *v   = M_strdup(M_str_safe(in));
    M_hash_dict_remove(result_dict(dev), "input");
    M_hash_dict_insert(result_dict(dev), "amount", v);
    M_free(v);
    return NEXT;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_select_amount(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "Select amount", k_flags);
    M_state_machine_t *input = QX_dev_pax_flow_input();
    M_state_machine_insert_state(m, 1, 0, "Starting select amount", st_start, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "Sending request", st_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "Processing response", st_recv, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 4, 0, "Requesting custom amount", input, custom_pre, custom_post,
                                             nullptr, nullptr);
    M_state_machine_destroy(input);
    return m;
}
