// Receipt printer open: reset, automatic status off, the identifying texts
// and the model.
#include "devices/drivers/esc/qx_esc_int.hpp"

#include <quarnix/base.h>

namespace {

using st_t = M_state_machine_status_t;

// The machines built by esc_open run with the device as their user data.
QX_dev_t *D(void *d) { return static_cast<QX_dev_t *>(d); }

const unsigned char k_reset[]         = {0x1B, 0x40};
const unsigned char k_epson_disable[] = {0x1D, 0x61, 0x00, 0x1C, 0x28, 0x65, 0x02, 0x00, 0x33, 0x00, 0x1D, 0x6A, 0x00};
const unsigned char k_seiko_disable[] = {0x1D, 0x61, 0x00};
const unsigned char k_star_disable[]  = {0x1B, 0x1E, 0x61, 0x00};
const unsigned char k_gs_i_serial[]   = {0x1D, 0x49, 0x44};
const unsigned char k_gs_i_fw[]       = {0x1D, 0x49, 0x41};
const unsigned char k_gs_i_manuf[]    = {0x1D, 0x49, 0x42};
const unsigned char k_gs_i_model[]    = {0x1D, 0x49, 0x43};
// The request and the footer end in a zero byte, so their lengths come from sizeof and not from a
// string length.
const unsigned char k_star_fw[]       = {0x1B, 0x23, 0x2A, 0x0A, 0x00};
const unsigned char k_star_fw_hdr[]   = {0x1B, 0x23, 0x2A, 0x2C};
const unsigned char k_star_fw_ftr[]   = {0x0A, 0x00};

// Takes the answer of a command whose content does not matter, before the next request goes out.
st_t discard(void *d, uint64_t *) { return esc_read_discard(D(d)); }

st_t req_reset(void *d, uint64_t *) { return esc_send_cmd(D(d), k_reset, sizeof(k_reset), "Reset printer settings"); }
st_t req_epson_disable(void *d, uint64_t *)
{
    return esc_send_cmd(D(d), k_epson_disable, sizeof(k_epson_disable), "Disable auto-status");
}
st_t req_seiko_disable(void *d, uint64_t *)
{
    return esc_send_cmd(D(d), k_seiko_disable, sizeof(k_seiko_disable), "Disable auto-status");
}
st_t req_star_disable(void *d, uint64_t *)
{
    return esc_send_cmd(D(d), k_star_disable, sizeof(k_star_disable), "Disable auto-status");
}
// The four requests of this group are three bytes long, hence the literal 3. Each is paired with a
// receive step that names the info key the text is kept under.
st_t req_serial(void *d, uint64_t *) { return esc_send_cmd(D(d), k_gs_i_serial, 3, "Get serial number"); }
st_t rcv_serial(void *d, uint64_t *) { return esc_read_info(D(d), "serialnum", "serial number"); }
st_t req_fw(void *d, uint64_t *) { return esc_send_cmd(D(d), k_gs_i_fw, 3, "Get firmware version"); }
st_t rcv_fw(void *d, uint64_t *) { return esc_read_info(D(d), "device_fwver", "firmware version"); }
st_t req_manuf(void *d, uint64_t *) { return esc_send_cmd(D(d), k_gs_i_manuf, 3, "Get manufacturer"); }
st_t rcv_manuf(void *d, uint64_t *) { return esc_read_info(D(d), "device_manuf", "manufacturer"); }
st_t req_model(void *d, uint64_t *) { return esc_send_cmd(D(d), k_gs_i_model, 3, "Get model"); }
st_t rcv_model(void *d, uint64_t *) { return esc_read_info(D(d), "device_model", "model"); }

// Nothing is asked here: for this family the manufacturer is a fixed text. The step sends no
// command, so it has no receive step.
st_t star_set_manuf(void *d, uint64_t *)
{
    QX_dev_t *dev = D(d);
    M_hash_dict_remove(dev->info, "device_manuf");
    M_hash_dict_insert(dev->info, "device_manuf", "Star Micronics");
    QX_dev_log(dev, QX_LOG_DEBUG, "Device manufacturer: %s", "Star Micronics");
    return M_STATE_MACHINE_STATUS_NEXT;
}

st_t star_req_fw(void *d, uint64_t *) { return esc_send_cmd(D(d), k_star_fw, sizeof(k_star_fw), "Get firmware version"); }

// Reads the firmware text between header and footer, then picks the next step by what else was on
// the line: 17 turns automatic status off, 9 goes straight to the model.
st_t star_rcv_fw(void *d, uint64_t *next)
{
    QX_dev_t *dev        = D(d);
    // Looked up before the message is read, while the line still holds what came with it.
    bool      has_status = star_line_has_status(dev, nullptr);
    char      text[64];
    st_t st = esc_read_msg(dev, text, sizeof(text), 0, k_star_fw_hdr, sizeof(k_star_fw_hdr), k_star_fw_ftr,
                           sizeof(k_star_fw_ftr));
    // Waiting and failure both leave here, before the stored version is touched.
    if (st != M_STATE_MACHINE_STATUS_NEXT)
        return st;
    // Removed before the text is looked at, so that an empty answer does not leave the version of
    // an earlier open in place.
    M_hash_dict_remove(dev->info, "device_fwver");
    if (text[0] != '\0') {
        M_hash_dict_insert(dev->info, "device_fwver", text);
        QX_dev_log(dev, QX_LOG_DEBUG, "Device firmware version: %s", text);
    } else {
        QX_dev_log(dev, QX_LOG_DEBUG, "No firmware version returned from device");
    }
    if (has_status) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Found auto-status message; requesting disable");
        *next = 17;
    } else {
        QX_dev_log(dev, QX_LOG_DEBUG, "No auto-status message found");
        *next = 9;
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Last step of the open for all families. It needs the text read by an earlier step: the firmware
// version for Star, the model text for the others. On success the raw model text in device_model
// is replaced by the name from the table.
st_t set_model(void *d, uint64_t *)
{
    QX_dev_t   *dev  = D(d);
    esc_data_t *p    = esc_priv(dev);
    const char *text = M_hash_dict_get_direct(dev->info, p->family == ESC_FAMILY_STAR ? "device_fwver" : "device_model");
    const esc_model_t *m = esc_model_lookup(p->family, text);
    if (m == nullptr) {
        // A failed lookup must not leave the model of an earlier open behind, since other flows
        // choose their steps by model_id.
        p->model_id = 0;
        esc_error(dev, QX_RESULT_GENERICFAIL, "Could not determine printer model");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    p->model_id = m->model_id;
    M_hash_dict_remove(dev->info, "device_model");
    M_hash_dict_insert(dev->info, "device_model", m->name);
    QX_dev_log(dev, QX_LOG_INFO, "Determined printer model as %s", m->name);
    // A model without a line length leaves the info entry as it was.
    if (m->line_len != nullptr) {
        M_hash_dict_remove(dev->info, "line_len");
        M_hash_dict_insert(dev->info, "line_len", m->line_len);
        QX_dev_log(dev, QX_LOG_DEBUG, "Setting recommended line length to %s characters", m->line_len);
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

// Steps run in the order they are added, not by id; the ids are the jump targets a callback can
// put in *next.
void add(M_state_machine_t *sm, uint64_t id, const char *descr, M_state_machine_state_cb fn)
{
    M_state_machine_insert_state(sm, id, 0, descr, fn, nullptr, nullptr);
}

} // namespace

// Only builds the machine; nothing is sent until it runs. The family part goes in first, then the
// common queries. An Epson printer thus runs 1, 2, 10 to 13, then 3 to 9. Returns null when the
// device has no driver data.
M_state_machine_t *esc_open(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return nullptr;
    M_state_machine_t *sm = M_state_machine_create(0, "Open printer", M_STATE_MACHINE_LINEAR_END);
    add(sm, 1, "Request reset", req_reset);
    add(sm, 2, "Receive reset", discard);
    switch (p->family) {
        case ESC_FAMILY_EPSON:
            add(sm, 10, "Request disable auto-status", req_epson_disable);
            add(sm, 11, "Receive disable auto-status", discard);
            add(sm, 12, "Request serial", req_serial);
            add(sm, 13, "Receive serial", rcv_serial);
            break;
        case ESC_FAMILY_SEIKO:
            add(sm, 19, "Request disable auto-status", req_seiko_disable);
            add(sm, 20, "Receive disable auto-status", discard);
            break;
        // Star has its own complete sequence and returns early, because the common queries below
        // are not meant for it. Step 9 is added last, so it also follows 18 when automatic status
        // had to be turned off.
        case ESC_FAMILY_STAR:
            add(sm, 14, "Set manufacturer", star_set_manuf);
            add(sm, 15, "Request firmware", star_req_fw);
            add(sm, 16, "Receive firmware", star_rcv_fw);
            add(sm, 17, "Request disable auto-status", req_star_disable);
            add(sm, 18, "Receive disable auto-status", discard);
            add(sm, 9, "Set model", set_model);
            return sm;
        default:
            break;
    }
    // Also reached by a family not named above, which then gets the common queries without a step
    // that turns automatic status off.
    add(sm, 3, "Request firmware", req_fw);
    add(sm, 4, "Receive firmware", rcv_fw);
    add(sm, 5, "Request manufacturer", req_manuf);
    add(sm, 6, "Receive manufacturer", rcv_manuf);
    add(sm, 7, "Request model", req_model);
    add(sm, 8, "Receive model", rcv_model);
    add(sm, 9, "Set model", set_model);
    return sm;
}
