// Helpers of the RBA and UPP loading machines (device load, uploads, load
// id, settings, forms, E2E keys, MAC, EMV configuration).
#ifndef ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_LOAD_HPP
#define ZORVANE_DEVICES_DRIVERS_RBA_FLOW_QX_RBA_FLOW_LOAD_HPP

#include "devices/drivers/rba/flow/qx_rba_flow_int.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>

namespace zorvane::rba::flow::load {

constexpr char FS = 0x1C;
constexpr char GS = 0x1D;

inline void st(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_state_cb fn,
               M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_state(m, id, 0, name, fn, cleanup, nullptr);
    M_state_machine_cleanup_destroy(cleanup);
}

// A nested machine state; the machine is copied and the given one freed.
inline void sub(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_t *s,
                M_state_machine_pre_cb pre = nullptr, M_state_machine_post_cb post = nullptr,
                M_state_machine_cleanup_t *cleanup = nullptr)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, name, s, pre, post, cleanup, nullptr);
    M_state_machine_destroy(s);
    M_state_machine_cleanup_destroy(cleanup);
}

inline M_state_machine_t *pick(QX_dev_t *dev, M_state_machine_t *(*rba)(void), M_state_machine_t *(*upp)(void))
{
    return is_upp(dev) ? upp() : rba();
}
inline M_state_machine_t *pick(bool upp, M_state_machine_t *(*rba)(void), M_state_machine_t *(*upp_b)(void))
{
    return upp ? upp_b() : rba();
}

inline M_state_machine_cleanup_t *reset_always(bool upp)
{
    return upp ? QX_dev_upp_cleanup_reset_always() : QX_dev_rba_cleanup_reset_always();
}

// The "error" text of the result dictionary ("" when none).
inline const char *error_text(QX_dev_t *dev)
{
    return M_str_safe(M_hash_dict_get_direct(dev->result_dict, "error"));
}

// Hands file bytes to the upload preparation of the device's driver.
inline bool prepare(QX_dev_t *dev, const unsigned char *bytes, size_t len, const char *name)
{
    return is_upp(dev) ? QX_dev_upp_prepare_file_upload_data(dev, bytes, len, name)
                       : QX_dev_rba_prepare_file_upload_data(dev, bytes, len, name);
}

// The first decimal digits of a reply (false when there are none).
bool reply_number(M_parser_t *p, uint64_t *out);
// The reply's first character as a digit (false when it is none).
bool first_digit(M_parser_t *p, unsigned long long *out);

// Forms and resources.
struct form_row {
    uint32_t    id;
    const char *path;
    const char *file;
};
const form_row     *form_table(bool upp, size_t *count);
const unsigned char *get_form_data(QX_dev_t *dev, uint32_t id, size_t *len);

// EMV configuration files: a new XML text (length in len), or NULL with the
// device result set (INVALIDUSE naming the field for a load-store value that
// cannot go into the file).
char *gen_contact_xml(QX_dev_t *dev, size_t *len);
char *gen_cless_xml(QX_dev_t *dev, bool pan_retrieval, size_t *len);
// The "60." AID-processing message (new text).
char *gen_aid_processing(QX_dev_t *dev, size_t *len);

} // namespace zorvane::rba::flow::load

#endif
