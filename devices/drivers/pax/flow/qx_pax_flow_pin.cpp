// PIN entry on a PAX terminal (encrypted "A28"/"A29" and plain "A36"/"A37"),
// card removal ("A44"/"A45") and card class selection ("A06"/"A07").
#include "devices/drivers/pax/flow/qx_pax_flow_int.hpp"

#include <zorvane/qx_names.h>

namespace zorvane::pax::flow {
namespace {

// A reply field in memory that is wiped when released (PIN data).
struct secret {
    char  *buf;
    size_t size;
    // Unlike field above, n is the full size with the terminator, so callers read at most n - 1
    // characters.
    explicit secret(size_t n) : buf(static_cast<char *>(M_malloc_zero(n))), size(n) {}
    ~secret() { M_free(buf); }
    // A copy would free the same buffer a second time.
    secret(const secret &)            = delete;
    secret &operator=(const secret &) = delete;
};

// ---- PIN ----

status_t st_pin_type(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // Types 0 and 2 end with an error before anything is sent. Type 3 goes to the plain entry in
    // state 3, and types 1 and those above 3 go to the encrypted entry in state 2.
    switch (get_uint(dev, QX_PAX_PARAM_PINTYPE)) {
        case 0: return fail(dev, QX_RESULT_INVALIDUSE, "Could not determine type of pin to request");
        case 1:
            // Only type 1 insists on an account here; the other encrypted types may go on with
            // none, and st_enc_send then sends an empty field.
            if (M_str_isempty(get_str(dev, QX_PAX_PARAM_ACCOUNT)))
                return fail(dev, QX_RESULT_INVALIDUSE, "Account required for this pin type");
            *next = 2;
            return NEXT;
        case 2: return fail(dev, QX_RESULT_INVALIDUSE, "Pin type 'MASTER SESSION' not supported");
        case 3: *next = 3; return NEXT;
        default: *next = 2; return NEXT;
    }
}

// The entry's outcome is the flow's.
status_t pin_post(void *, status_t sub, uint64_t *) { return sub; }

status_t st_enc_send(void *data, uint64_t *)
{
    QX_dev_t   *dev     = dev_of(data);
    const char *account = M_str_safe(get_str(dev, QX_PAX_PARAM_ACCOUNT));
    // The account goes into a field of its own: nothing in it may end one.
    if (QX_pax_text_unsafe(account, M_str_len(account), true))
        return fail(dev, QX_RESULT_INVALIDUSE, "Account holds a control character");
    M_buf_t *b = M_buf_create();
    // The request is the account, "1" and "1", followed by a run of nine FS that closes the last
    // "1" and leaves the remaining fields empty.
    M_bprintf(b, "%s%c1%c1", account, FS, FS);
    for (int i = 0; i < 9; i++)
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
    send(dev, "A28", b, 150000);
    return NEXT;
}

status_t st_enc_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A29");
    if (p == nullptr)
        return WAIT;
    status_t st = DONE;
    // Thirty-one characters and the terminator fit each buffer, which matches the limit given to
    // the reads below.
    secret   pin(32), ksn(32);
    // The order matters: generic takes its part of the reply first, then the PIN and the KSN
    // follow. Both values are stored together or not at all, so the caller never gets a PIN
    // without its KSN.
    if (!generic(dev, p, "PIN entry")) {
        st = ERROR;
    } else if (QX_pax_read_field(p, pin.buf, pin.size, 31) == 0) {
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse pin");
    } else if (!read_last_field(p, ksn.buf, ksn.size, 31)) {
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse ksn");
    } else {
        M_hash_dict_insert(result_dict(dev), "pin", pin.buf);
        M_hash_dict_insert(result_dict(dev), "ksn", ksn.buf);
    }
    M_parser_destroy(p);
    return st;
}

status_t st_plain_send(void *data, uint64_t *)
{
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "%s%c1%c1%c32%c%c%c1%c", QX_msg_to_string(0, 93), FS, FS, FS, FS, FS, FS, FS);
    send(dev_of(data), "A36", b, 150000);
    return NEXT;
}

status_t st_plain_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A37");
    if (p == nullptr)
        return WAIT;
    status_t st = DONE;
    // The plain PIN passes only through this buffer on its way to the result, and the buffer is
    // released on each way out.
    secret   pin(64);
    if (!generic(dev, p, "Unencrypted pin"))
        st = ERROR;
    else if (!read_last_field(p, pin.buf, pin.size, 63))
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Failed to read unencrypted pin");
    else
        M_hash_dict_insert(result_dict(dev), "pin", pin.buf);
    M_parser_destroy(p);
    return st;
}

// ---- card removal ----

status_t st_remove_send(void *data, uint64_t *)
{
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "%s%c%c1", QX_msg_to_string(0, 44), FS, FS);
    send(dev_of(data), "A44", b, 600000);
    return NEXT;
}

// Any "A45" ends the flow as done; the reply is dropped without a look at its content.
status_t st_remove_recv(void *data, uint64_t *)
{
    M_parser_t *p = reply(dev_of(data), "A45");
    if (p == nullptr)
        return WAIT;
    M_parser_destroy(p);
    return DONE;
}

// ---- card class ----

struct class_name {
    uint64_t bit;
    uint64_t msg;
};
// Pairs a class bit with its message number. Each bit that st_class_send can put on its list needs
// an entry, or msg_of falls back to message 0.
constexpr class_name k_classes[] = {{1, 29}, {16, 31}, {2, 30}, {4, 35}, {8, 33}};

uint64_t msg_of(uint64_t bit)
{
    for (const auto &c : k_classes) {
        if (c.bit == bit)
            return c.msg;
    }
    return 0;
}

// The list stays owned by driver_store, so callers must not destroy it. Null means that no list
// was stored.
const M_list_u64_t *offered(QX_dev_t *dev)
{
    void *vp = nullptr;
    return M_hash_multi_u64_get_vp(dev->driver_store, QX_PAX_PARAM_CLASSES, &vp) ? static_cast<M_list_u64_t *>(vp)
                                                                                  : nullptr;
}

// Release function handed over with the list, so driver_store can destroy it without knowing its
// type.
void free_list(void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); }

status_t st_class_send(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  bits = get_uint(dev, QX_PAX_PARAM_CARDCLASS);
    if (bits == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "No card classes specified");
    // Clearing the lowest set bit leaves 0 when only one class was asked for: 4 & 3 is 0, so "4"
    // is the answer and the terminal is not asked. For 6, 6 & 5 is 4, so the choice is shown.
    if ((bits & (bits - 1)) == 0) {
        char v[32];
        M_snprintf(v, sizeof(v), "%llu", static_cast<unsigned long long>(bits));
        M_hash_dict_insert(result_dict(dev), "cardclass", v);
        return DONE;
    }
    M_list_u64_t *list = M_list_u64_create(M_LIST_U64_NONE);
    // Classes 1 and 16 share the first place and 1 wins: 17 offers only class 1, while 22 offers
    // 16, 2 and 4 in that order. The list order is the order of the choices, and st_class_recv
    // relies on it.
    if (bits & 1)
        M_list_u64_insert(list, 1);
    else if (bits & 16)
        M_list_u64_insert(list, 16);
    for (uint64_t b = 2; b <= 8; b <<= 1) {
        if (bits & b)
            M_list_u64_insert(list, b);
    }
    size_t n = M_list_u64_len(list);
    // From here driver_store owns the list, so the failure below must not destroy it. The list has
    // to outlive this state because the reply carries only a position.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_PAX_PARAM_CLASSES, list, free_list);
    // Happens when none of the requested bits is known here, as with 96, which is 32 and 64.
    if (n == 0)
        return fail(dev, QX_RESULT_INVALIDUSE, "No card classes available for use");
    M_buf_t *b = M_buf_create();
    M_bprintf(b, "%s%c", QX_msg_to_string(0, 45), FS);
    // Four slots are written even for fewer classes, so the fields after them keep their place.
    // The list cannot be longer: one of 1 and 16, plus 2, 4 and 8.
    for (size_t i = 0; i < 4; i++) {
        if (i < n)
            M_buf_add_str(b, QX_msg_to_string(0, msg_of(M_list_u64_at(list, i))));
        M_buf_add_byte(b, static_cast<unsigned char>(FS));
    }
    M_bprintf(b, "%c1%c", FS, FS);
    send(dev, "A06", b, 600000);
    return NEXT;
}

status_t st_class_recv(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, "A07");
    if (p == nullptr)
        return WAIT;
    status_t            st   = DONE;
    const M_list_u64_t *list = offered(dev);
    size_t              n    = list != nullptr ? M_list_u64_len(list) : 0;
    char                sel[16];
    if (!generic(dev, p, "Card class")) {
        st = ERROR;
    } else if (QX_pax_read_field(p, sel, sizeof(sel), 1) != 1 || !M_chr_isdigit(sel[0])) {
        st = fail(dev, QX_RESULT_DEVICE_ERROR, "Card class request failed: Could not determine selection");
    } else {
        auto d = static_cast<size_t>(sel[0] - '0');
        // The terminal counts from 1, the list from 0. With 16, 2 and 4 offered, "1" gives 16 and
        // "3" gives 4, while "0" and "4" are refused.
        if (d >= 1 && d <= n) {
            char v[32];
            M_snprintf(v, sizeof(v), "%llu", static_cast<unsigned long long>(M_list_u64_at(list, d - 1)));
            M_hash_dict_insert(result_dict(dev), "cardclass", v);
        } else {
            st = fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)", static_cast<unsigned>(d));
        }
    }
    M_parser_destroy(p);
    return st;
}

} // namespace
} // namespace zorvane::pax::flow

using namespace zorvane::pax::flow;

extern "C" {

// Payment start embeds this machine directly, without st_pin_type and its account check; there
// st_start_recv has stored the account beforehand.
M_state_machine_t *QX_dev_pax_flow_pin_enc(void) { return request_machine("Pin - Encrypted", st_enc_send, st_enc_recv); }

M_state_machine_t *QX_dev_pax_flow_pin_unenc(void)
{
    return request_machine("Pin - Unencrypted", st_plain_send, st_plain_recv);
}

// States 2 and 3 are alternatives chosen by st_pin_type. pin_post hands up DONE, which ends the
// flow, so the encrypted entry does not run on into the plain one.
M_state_machine_t *QX_dev_pax_flow_pin(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "Pin", k_flags);
    M_state_machine_t *enc   = QX_dev_pax_flow_pin_enc();
    M_state_machine_t *plain = QX_dev_pax_flow_pin_unenc();
    M_state_machine_insert_state(m, 1, 0, "Determining Pin type", st_pin_type, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 2, 0, "Encrypted Pin", enc, nullptr, pin_post, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 3, 0, "Unencrypted Pin", plain, nullptr, pin_post, nullptr, nullptr);
    M_state_machine_destroy(enc);
    M_state_machine_destroy(plain);
    return m;
}

M_state_machine_t *QX_dev_pax_flow_remove_card(void)
{
    return request_machine("Remove card", st_remove_send, st_remove_recv);
}

M_state_machine_t *QX_dev_pax_flow_cardclass(void)
{
    // With a single class st_class_send returns DONE, and the flow ends without reaching
    // st_class_recv.
    return request_machine("Card class", st_class_send, st_class_recv);
}

} // extern "C"
