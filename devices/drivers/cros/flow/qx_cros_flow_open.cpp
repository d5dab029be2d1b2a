// "open", "device info" and "device init": the reader is cleared of what an
// earlier connection left pending, any transaction it still runs is
// cancelled, it is identified (model, firmware, swap check) and the EMV
// configuration identity it holds is read.
#include "devices/drivers/cros/qx_cros_int.hpp"

#include <zorvane/tlv.h>

namespace zorvane::cros {
namespace {

// The numbers only have to be distinct within one machine and do not give the running order:
// init_machine() inserts S_ACK_HANGING (6) ahead of S_CLEAR (2).
enum : uint64_t {
    S_INIT = 1, S_CLEAR = 2, S_CANCEL = 3, S_INFO_REQ = 4, S_INFO_RECV = 5, S_ACK_HANGING = 6, S_INFO = 7,
    S_EMV_REQ = 8, S_EMV_RECV = 9, S_RESET_CANCEL = 10
};

// Shared body for both CHECK_CARD_ACK sends: the unprompted one in st_ack_hanging() and the reply
// to a card result in st_clear().
const unsigned char k_de00[] = {0xDE, 0x01, 0x00};

// ---- initialisation ----

status_t st_ack_hanging(void *data, uint64_t *next)
{
    // Started before the send because st_clear() reads this timer to decide how long to keep
    // listening for leftovers. Without it, st_clear() would finish at the first moment with
    // nothing buffered.
    QX_dev_t *dev = dev_of(data);
    timer_start(dev, timer::force_delay, 100);
    return QX_cros_send(dev, next, QX_CROS_CMD_CHECK_CARD_ACK, k_de00, sizeof(k_de00), 0);
}

// Drains the reader's leftover messages in one loop, answering each known command with its
// matching acknowledgement. It ends with DONE once nothing is buffered and force_delay has run
// out, or early on an online request. A failed receive or send stops the timer and passes its
// status on.
status_t st_clear(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    for (;;) {
        uint16_t    cmd = 0;
        M_parser_t *p   = nullptr;
        status_t    st  = cros_receive_internal(dev, &cmd, &p, "waiting to ack any leftover messages");
        if (st == WAIT) {
            // WAIT with bytes still in the read parser means another message may already be there,
            // so parsing is tried again instead of waiting for new input. Only an empty parser
            // lets the timer decide between WAIT and DONE.
            if (M_parser_len(dev->read_parser) != 0)
                continue;
            return timer_running(dev, timer::force_delay) ? WAIT : DONE;
        }
        QX_dev_stop_timeout(dev);
        // Each early exit from here on stops force_delay itself, so the timer does not outlive
        // this state.
        if (st != NEXT) {
            timer_stop(dev, timer::force_delay);
            return st;
        }
        // Only the command number matters for choosing the acknowledgement, so the body is
        // released before the switch and no branch has to free it.
        M_parser_destroy(p);
        uint16_t          ack  = 0;
        const unsigned char *d = nullptr;
        size_t            dlen = 0;
        switch (cmd) {
            case QX_CROS_CMD_DISPLAY_CLEAR:
                ack = QX_CROS_CMD_DISPLAY_CLEAR_RESP;
                break;
            case QX_CROS_CMD_DISPLAY_MESSAGE:
                ack = QX_CROS_CMD_DISPLAY_MSG_RESP;
                break;
            case QX_CROS_CMD_CHECK_CARD_RESULT:
                ack  = QX_CROS_CMD_CHECK_CARD_ACK;
                d    = k_de00;
                dlen = sizeof(k_de00);
                break;
            case QX_CROS_CMD_TRANSACTION_RESULT:
                ack = QX_CROS_CMD_TRANSACTION_ACK;
                break;
            case QX_CROS_CMD_UNNAMED_030A:
                ack = QX_CROS_CMD_UNNAMED_830B;
                break;
            case QX_CROS_CMD_ONLINE_REQUEST: {
                // The reader waits for an online result: the cancel that
                // follows in the open answers it with the declining result,
                // then identification goes on as usual.
                status_t s = QX_cros_send(dev, next, QX_CROS_CMD_ONLINE_REQUEST_ACK, nullptr, 0, 0);
                timer_stop(dev, timer::force_delay);
                if (s != NEXT)
                    return s;
                // Set only after the acknowledgement went out, and left behind as the record that
                // an online request is still open. Returning DONE here skips any further draining.
                key_set_bool(dev, QX_CROS_KEY_ONLINE_REQUEST, true);
                return DONE;
            }
            default:
                // Commands without a known acknowledgement are dropped unanswered, and the loop
                // goes on with the next message.
                continue;
        }
        status_t s = QX_cros_send(dev, next, ack, d, dlen, 0);
        if (s != NEXT) {
            timer_stop(dev, timer::force_delay);
            return s;
        }
    }
}

M_state_machine_t *init_machine()
{
    M_state_machine_t *m = M_state_machine_create(0, "device init", k_flags);
    M_state_machine_insert_state(m, S_ACK_HANGING, 0, "sending ACK for any hanging message commands from last txn",
                                 st_ack_hanging, nullptr, nullptr);
    M_state_machine_insert_state(m, S_CLEAR, 0, "clearing out any leftover messages from the device", st_clear, nullptr,
                                 nullptr);
    return m;
}

// ---- identification ----

status_t st_info_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    QX_cros_set_cancel_cmd(dev, QX_CROS_CMD_DEVICE_INFO);
    // After DF0A comes a length byte, then the tags st_info_recv() looks for: 0x16 is 22 bytes,
    // made up of three one-byte, five two-byte and three three-byte tags. Adding a tag means
    // raising that length and adding a branch in the receiver.
    return QX_cros_send_hex(dev, next, QX_CROS_CMD_DEVICE_INFO, "DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E",
                            5000, "device info request");
}

// The value is copied by its length, since parser data carries no terminator. The caller frees the
// result with M_free().
char *text_of(M_parser_t *v) { return M_strdup_max(reinterpret_cast<const char *>(M_parser_peek(v)), M_parser_len(v)); }

// For values that are binary rather than text, such as the DF05 to DF07 entries and the terminal
// parameters. The caller owns the returned string.
char *hex_of(M_parser_t *v)
{
    M_buf_t *b = M_buf_create();
    M_buf_add_str_hex(b, M_parser_peek(v), M_parser_len(v));
    return M_buf_finish_str(b, nullptr);
}

void store(QX_dev_t *dev, const char *key, const char *value)
{
    M_hash_dict_insert(info_dict(dev), key, value);
    QX_dev_log(dev, QX_LOG_INFO, "%s: %s", key, value);
}

// Rows are found in two ways: by prefix when the reader reports its model, and by using the model
// value as an index in the firmware check. The row order must therefore match the numeric order of
// the QX_CROS_MODEL_ constants, and a new model needs its row at the matching position.
struct model_row {
    const char *prefix;
    uint32_t    model;
    const char *min_fw;
    const char *full_fw;
};
constexpr model_row k_models[] = {
    {"CHB2", QX_CROS_MODEL_CHIPPER, "1.00.02.28", "1.00.02.30"},
    {"WPC2", QX_CROS_MODEL_WISEPAD2, "0.04.11.93", "0.04.11.93"},
    {"WPS3", QX_CROS_MODEL_WISEPAD3, "4.01.00.08", "4.01.00.08"},
};

// Walks the reply tag by tag, storing each known value in the info dictionary, then checks model
// and firmware once everything is read. Unknown tags are skipped. Failures inside the loop only
// set a flag, so the reply parser is released in one place before ERROR is returned.
status_t st_info_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = QX_cros_receive_expected_ex(dev, next, QX_CROS_CMD_DEVICE_INFO_RESP, 1, &p, "device info");
    if (st != NEXT)
        return st;
    QX_cros_data_t *d = priv(dev);
    M_hash_dict_t  *info = info_dict(dev);
    M_hash_dict_insert(info, "device_manuf", "BBPos");
    M_hash_dict_insert(info, "device_app", "CrOS");
    M_hash_dict_insert(info, "device_encryption", "Lumifrayte");
    QX_dev_log(dev, QX_LOG_INFO, "device_manuf: BBPos\ndevice_app: CrOS\ndevice_encryption: Lumifrayte");
    bool failed = false;
    for (;;) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(p, tag, sizeof(tag));
        if (v == nullptr)
            break;
        char *val = nullptr;
        if (M_str_eq(tag, "D3")) {
            val                  = text_of(v);
            const model_row *row = nullptr;
            for (const auto &r : k_models)
                if (M_str_eq_start(val, r.prefix))
                    row = &r;
            if (row == nullptr) {
                QX_cros_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported model (%s)", val);
                // The break below bypasses the cleanup at the end of the loop body, so both the
                // string and the tag's parser are freed here.
                M_free(val);
                M_parser_destroy(v);
                failed = true;
                break;
            }
            d->model = row->model;
            store(dev, "device_model", val);
        } else if (M_str_eq(tag, "DF826E")) {
            val             = text_of(v);
            // The info dictionary still holds the serial number from an earlier identification, if
            // there was one. It must be read before store() below overwrites it. With no earlier
            // entry, nothing counts as a swap.
            const char *old = M_hash_dict_get_direct(info, "serialnum");
            if (!M_str_isempty(old) && !M_str_eq(old, val)) {
                M_hash_dict_insert(result_dict(dev), "serialnum_previous", old);
                M_hash_dict_insert(result_dict(dev), "serialnum", val);
                QX_cros_log_error(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped!");
                // No break here: the remaining tags are still stored, and the new serial number
                // replaces the old one, so a later identification compares against the reader now
                // attached.
                failed = true;
            }
            store(dev, "serialnum", val);
        } else if (M_str_eq(tag, "D7")) {
            val = text_of(v);
            store(dev, "device_fwver", val);
        } else if (M_str_eq(tag, "DA")) {
            // The length is tested first so that an empty value reads as not charging instead of
            // touching a missing byte.
            bool charging = M_parser_len(v) != 0 && M_parser_peek(v)[0] != 0;
            store(dev, "battery_status", charging ? "charging" : "not charging");
        } else if (M_str_eq(tag, "DF05") || M_str_eq(tag, "DF06") || M_str_eq(tag, "DF07")) {
            val = hex_of(v);
            store(dev, M_str_eq(tag, "DF05") ? "ksn_pin" : M_str_eq(tag, "DF06") ? "ksn_emv" : "ksn_msr", val);
        } else if (M_str_eq(tag, "DF12")) {
            val = text_of(v);
            store(dev, "device_hwver", val);
        } else if (M_str_eq(tag, "DF5E")) {
            val = text_of(v);
            store(dev, "device_fwconf", val);
        } else if (M_str_eq(tag, "DF8239")) {
            val = text_of(v);
            store(dev, "battery_level", val);
        } else if (M_str_eq(tag, "DF8244")) {
            val                = text_of(v);
            const char *prefix = "L2 Kernel Version ";
            // A value of "L2 Kernel Version 1.2" is stored as "1.2"; text without the prefix is
            // stored whole. val itself stays at the start of the allocation because it is freed
            // below.
            store(dev, "device_kernver", M_str_eq_start(val, prefix) ? val + M_str_len(prefix) : val);
        }
        // val is still null for the battery status and for unknown tags, which M_free() accepts.
        M_free(val);
        M_parser_destroy(v);
    }
    M_parser_destroy(p);
    if (failed)
        return ERROR;
    // Keeps the index into k_models within the table. It also matters when the reply has no D3
    // tag, as d->model then holds whatever it had before.
    if (d->model > QX_CROS_MODEL_WISEPAD3) {
        QX_cros_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model");
        return ERROR;
    }
    const char *fw = M_hash_dict_get_direct(info, "device_fwver");
    // With no version known, the minimum check is skipped and full_firmware keeps its earlier
    // value.
    if (!M_str_isempty(fw)) {
        const model_row &row = k_models[d->model];
        if (version_less(fw, row.min_fw)) {
            QX_cros_log_error(dev, QX_RESULT_DEVICE_UNSUPPORTED,
                              "Device firmware version (%s) is older than minimum supported (%s)", fw, row.min_fw);
            return ERROR;
        }
        d->full_firmware = version_less(fw, row.full_fw) ? 0 : 1;
    }
    return NEXT;
}

// ---- EMV configuration identity ----

status_t st_emv_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    QX_cros_set_cancel_cmd(dev, QX_CROS_CMD_EMV_SETTING);
    // Built like the device info request: 0x08 is the byte count of the four two-byte tags that
    // st_emv_recv() picks out.
    return QX_cros_send_hex(dev, next, QX_CROS_CMD_EMV_SETTING, "DF0A089F4E9F339F359F40", 5000, "EMV setting request");
}

// The slot owns its string. An equal value, ignoring case, leaves the existing pointer untouched;
// otherwise the old string is freed and a copy stored, so the caller still frees hex.
void set_cap(char **slot, const char *hex)
{
    if (*slot != nullptr && M_str_caseeq(*slot, hex))
        return;
    M_free(*slot);
    *slot = M_strdup(hex);
}

// Works in two passes: the first finds the E3 container among the outer tags, the second reads the
// load id and terminal parameters inside it. A reply without E3 is not an error; it ends up like
// one without a load id.
status_t st_emv_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = nullptr;
    status_t    st  = QX_cros_receive_expected(dev, next, QX_CROS_CMD_EMV_SETTING_RESP, &p, "EMV load info");
    if (st != NEXT)
        return st;
    QX_cros_data_t *d      = priv(dev);
    M_hash_dict_t  *info   = info_dict(dev);
    bool            loadid = false;
    M_parser_t     *e3     = nullptr;
    for (;;) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(p, tag, sizeof(tag));
        if (v == nullptr)
            break;
        if (e3 == nullptr && M_str_eq(tag, "E3")) {
            // Ownership moves to e3, so the continue skips the destroy below. A second E3 would be
            // released like any other tag.
            e3 = v;
            continue;
        }
        M_parser_destroy(v);
    }
    M_parser_destroy(p);
    while (e3 != nullptr) {
        char        tag[16];
        M_parser_t *v = M_tlv_parser_read_tag(e3, tag, sizeof(tag));
        if (v == nullptr)
            break;
        // An empty 9F4E counts as absent, so loadid stays false and the entry is removed at the
        // end.
        if (M_str_eq(tag, "9F4E") && M_parser_len(v) != 0) {
            char *id = text_of(v);
            M_hash_dict_insert(info, "loadid", id);
            QX_dev_log(dev, QX_LOG_INFO, "Retrieved loadid from device: %s", id);
            M_free(id);
            loadid = true;
        } else if (M_str_eq(tag, "9F33") || M_str_eq(tag, "9F35") || M_str_eq(tag, "9F40")) {
            char *hex = hex_of(v);
            if (M_str_eq(tag, "9F33")) {
                M_hash_dict_insert(info, "termparams_9F33", hex);
                set_cap(&d->term_caps, hex);
            } else if (M_str_eq(tag, "9F35")) {
                M_hash_dict_insert(info, "termparams_9F35", hex);
                set_cap(&d->term_type, hex);
            } else {
                M_hash_dict_insert(info, "termparams_9F40", hex);
                set_cap(&d->addl_term_caps, hex);
            }
            M_free(hex);
        }
        M_parser_destroy(v);
    }
    M_parser_destroy(e3);
    if (!loadid) {
        // The dictionary can outlive a connection, so an older load id is removed rather than
        // passing for this reader's. The flow still continues with NEXT.
        M_hash_dict_remove(info, "loadid");
        QX_dev_log(dev, QX_LOG_INFO, "loadid not found on device");
    }
    return NEXT;
}

void add_info_states(M_state_machine_t *m)
{
    M_state_machine_insert_state(m, S_INFO_REQ, 0, "requesting device info", st_info_req, nullptr, nullptr);
    M_state_machine_insert_state(m, S_INFO_RECV, 0, "receiving device info", st_info_recv, nullptr, nullptr);
}

} // namespace
} // namespace zorvane::cros

using namespace zorvane::cros;

extern "C" {

// The open flow passes true because it runs the init machine itself and puts the cancel step
// between init and identification. Called with false, the clearing is done here first. The caller
// owns the returned machine.
M_state_machine_t *QX_cros_flow_info(bool skip_init)
{
    M_state_machine_t *m = M_state_machine_create(0, "device info", k_flags);
    if (!skip_init) {
        M_state_machine_t *init = init_machine();
        M_state_machine_insert_sub_state_machine(m, S_INIT, 0, "init", init, nullptr, nullptr, nullptr, nullptr);
        M_state_machine_destroy(init);
    }
    add_info_states(m);
    return m;
}

// Clearing and cancelling come before identification so that replies to the info and EMV requests
// are not mixed with traffic from an earlier transaction. Both request states register a cancel
// command, which is why the reset state is placed last.
M_state_machine_t *QX_cros_flow_open(void)
{
    M_state_machine_t *m    = M_state_machine_create(0, "open", k_flags);
    M_state_machine_t *init = init_machine();
    M_state_machine_t *cncl = QX_cros_flow_cancel();
    M_state_machine_t *info = QX_cros_flow_info(true);
    M_state_machine_insert_sub_state_machine(m, S_INIT, 0, "init", init, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, S_CANCEL, 0, "cancel any prior txns", cncl, nullptr, nullptr, nullptr,
                                             nullptr);
    M_state_machine_insert_sub_state_machine(m, S_INFO, 0, "dynamic info", info, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, S_EMV_REQ, 0, "requesting EMV load info", st_emv_req, nullptr, nullptr);
    M_state_machine_insert_state(m, S_EMV_RECV, 0, "receiving EMV load info", st_emv_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, S_RESET_CANCEL, 0, "reset cancel command", QX_cros_state_reset_cancel, nullptr,
                                 nullptr);
    // The sub-machines are destroyed once inserted, as the parent works from its own copies; only
    // m is handed to the caller.
    M_state_machine_destroy(init);
    M_state_machine_destroy(cncl);
    M_state_machine_destroy(info);
    return m;
}

} // extern "C"
