// CrOS payment, prompt and loading flows on a handle without a connection:
// whatever the reader sends, in whatever order, the machines run to an end
// or wait, without a crash or a leak.
//
// Input: byte 0 selects the machine (payment start, payment start keyed,
// payment complete, display with confirmation, amount input, tip
// selection, load). The rest is a list of reader messages, each after its
// 2-byte big-endian length: each starts with a byte choosing its command from the
// machine's reader commands (the swipe block DF41, the application list,
// the online request, transaction results, confirmations, inputs, slot
// and key lists, status lists), followed by its data. Each message is fed
// whole or cut in two at a point the data chooses.
#include "devices/drivers/cros/qx_cros_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <zorvane/qx_load.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint16_t k_cmds[] = {0x0006, 0x0008, 0x0011, 0x0102, 0x0110, 0x020A, 0x0226, 0x0228, 0x023E,
                               0x0240, 0x0248, 0x0201, 0x0207, 0x020D, 0x0219, 0x0115, 0x022B, 0x030A,
                               0x0135, 0x0136, 0x0203, 0x0204, 0x0271, 0x0273, 0x0287, 0x0289, 0x0281,
                               0x0283};

std::string wrap(uint16_t cmd, uint8_t status, const std::string &data)
{
    M_buf_t *b = M_buf_create();
    QX_cros_build_message(b, cmd, reinterpret_cast<const unsigned char *>(data.data()),
                          data.size() > 0xFFFF ? 0xFFFF : data.size());
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    if (status != 0 && out.size() > 2) {
        out[2] = static_cast<char>(status);
        out.back() =
            static_cast<char>(QX_cros_crc8(reinterpret_cast<const unsigned char *>(out.data()), out.size() - 1));
    }
    return out;
}

QX_load_t *make_load()
{
    QX_load_t *ld = QX_load_create();
    QX_load_set_emvfield(ld, nullptr, QX_LOAD_EMV_LOADID, "FUZZ", 0);
    QX_load_set_emvfield(ld, "A0000000031010", QX_LOAD_EMV_AID_VERSION, "0096", 0);
    QX_load_set_emvfield(ld, "A0000000041010", QX_LOAD_EMV_NOCVM_LIMIT, "25.00", 1);
    QX_load_add_capk(ld, "A000000003", "92", "B0C0D0", "03", "0123456789ABCDEF0123456789ABCDEF01234567");
    return ld;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_CROS_DEV_TYPE, QX_CONN_BLUETOOTH, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_cros(dev);
    dev->result      = QX_RESULT_SUCCESS;
    dev->result_dict = M_hash_dict_create(8, 75, 0);
    dev->load        = make_load();
    M_event_t *ev    = M_event_create(M_EVENT_FLAG_NONE);
    zorvane::cros::timers_create(dev, ev);
    M_hash_multi_t    *st = dev->driver_store;
    M_state_machine_t *m  = nullptr;
    switch (data[0] % 7) {
        case 0:
            M_hash_multi_u64_insert_uint(st, QX_CROS_KEY_IFACES, 7);
            M_hash_multi_u64_insert_uint(st, QX_CROS_KEY_TRANTYPE, 1);
            M_hash_multi_u64_insert_uint(st, QX_CROS_KEY_AMOUNT, 1234);
            m = QX_cros_flow_payment_start();
            break;
        case 1:
            M_hash_multi_u64_insert_uint(st, QX_CROS_KEY_KEYED_VERIFY, 0);
            m = QX_cros_flow_payment_start();
            break;
        case 2:
            M_hash_multi_u64_insert_bool(st, QX_CROS_KEY_WAIT_COMPLETE, true);
            M_hash_multi_u64_insert_str(st, QX_CROS_KEY_ONLINE_ICC, "8A023030");
            M_hash_multi_u64_insert_bool(st, QX_CROS_KEY_CARD_INSERTED, true);
            m = QX_cros_flow_payment_complete();
            break;
        case 3:
            M_hash_multi_u64_insert_str(st, QX_CROS_KEY_TEXT, "Fuzz?");
            M_hash_multi_u64_insert_bool(st, QX_CROS_KEY_CONFIRM, true);
            m = QX_cros_flow_display_msg();
            break;
        case 4:
            M_hash_multi_u64_insert_uint(st, QX_CROS_KEY_INPUT_TYPE, 4);
            M_hash_multi_u64_insert_bool(st, QX_CROS_KEY_INPUT_AMOUNT, true);
            m = QX_cros_flow_input_amount();
            break;
        case 5: {
            M_list_u64_t *t = M_list_u64_create(M_LIST_U64_NONE);
            M_list_u64_insert(t, 15);
            M_list_u64_insert(t, 18);
            M_list_u64_insert(t, 20);
            M_hash_multi_u64_insert_vp(st, QX_CROS_KEY_TIPS, t,
                                       [](void *p) { M_list_u64_destroy(static_cast<M_list_u64_t *>(p)); });
            m = QX_cros_flow_select_amount();
            break;
        }
        default:
            m = QX_cros_flow_load();
            break;
    }
    // Messages, each after its 2-byte length (cut short at the end).
    std::vector<std::string> msgs;
    for (size_t i = 1; i + 2 <= size;) {
        size_t n = (static_cast<size_t>(data[i]) << 8) | data[i + 1];
        i += 2;
        if (n > size - i)
            n = size - i;
        msgs.emplace_back(reinterpret_cast<const char *>(data + i), n);
        i += n;
    }
    auto run = [&]() {
        // A started timer would fire here: the force-delay timer's expiry
        // re-runs the machine.
        zorvane::cros::timer_stop(dev, zorvane::cros::timer::force_delay);
        return M_state_machine_run(m, dev);
    };
    M_state_machine_status_t s = run();
    for (size_t i = 0; i < msgs.size() && s == M_STATE_MACHINE_STATUS_WAIT; i++) {
        const std::string &x = msgs[i];
        if (x.empty())
            continue;
        auto        sel    = static_cast<uint8_t>(x[0]);
        uint16_t    cmd    = k_cmds[sel % M_ARRAY_LEN(k_cmds)];
        uint8_t     status = (sel & 0x80) != 0 ? static_cast<uint8_t>(sel & 0x0F) : 0;
        std::string whole  = wrap(cmd, status, x.substr(1));
        // Cut in two at a point the data chooses: the first part alone is a
        // broken message the receive routine must refuse.
        size_t cut = (sel & 0x40) != 0 ? (x.size() * 7) % whole.size() : whole.size();
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(whole.data()), cut);
        s = run();
        if (cut < whole.size() && s == M_STATE_MACHINE_STATUS_WAIT) {
            M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(whole.data() + cut),
                            whole.size() - cut);
            s = run();
        }
    }
    M_state_machine_destroy(m);
    zorvane::cros::timers_destroy(dev);
    M_event_destroy(ev);
    QX_load_destroy(dev->load);
    dev->load = nullptr;
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
