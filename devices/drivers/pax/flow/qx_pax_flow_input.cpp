// "Input": "A36" asks for free input of a kind (prompt, entry mode, length
// limits); "A37" answers with what was entered.
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

namespace zorvane::pax::flow {
namespace {

struct input_kind {
    uint64_t msg; // display text id; 0: "Input"
    int      mode;
    int      min;
    int      max;
};

constexpr input_kind k_kinds[] = {
    {0, 0, 1, 32},  // 0: refused before this table is used
    {87, 6, 1, 11}, // phone number
    {90, 0, 1, 32}, // invoice number
    {85, 0, 5, 9},  // ZIP code
    {71, 4, 1, 32}, // amount
    {20, 4, 1, 32}, // cash-back amount
    {19, 4, 1, 32}, // tip amount
    {89, 0, 1, 32}, // e-mail
};

status_t st_send(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = get_uint(dev, QX_PAX_PARAM_INPUT_TYPE);
    if (type == 0)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Missing input type");
    input_kind k      = type < sizeof(k_kinds) / sizeof(k_kinds[0]) ? k_kinds[type] : input_kind{0, 0, 1, 32};
    M_buf_t   *b      = M_buf_create();
    M_buf_add_str(b, k.msg != 0 ? QX_msg_to_string(0, k.msg) : "Input");
    M_bprintf(b, "%c%d%c%d%c%d%c%c%c1%c", FS, k.mode, FS, k.min, FS, k.max, FS, FS, FS, FS);
    send(dev, "A36", b, 150000);
    return NEXT;
}

status_t st_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A37");
    if (p == nullptr)
        return WAIT;
    status_t st = NEXT;
    char     in[64];
    if (!generic(dev, p, "Input")) {
        st = ERROR;
    } else if (!read_last_field(p, in, sizeof(in), 63)) {
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to read input");
    } else {
        if (in[0] == '\0' && get_uint(dev, QX_PAX_PARAM_INPUT_TYPE) == 4)
            M_str_cpy(in, sizeof(in), "0");
        M_hash_dict_insert(result_dict(dev), "input", in);
    }
    M_parser_destroy(p);
    return st;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" M_state_machine_t *QX_dev_pax_flow_input(void) { return request_machine("Input", st_send, st_recv); }
