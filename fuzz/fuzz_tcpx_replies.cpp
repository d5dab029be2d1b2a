// TCPX driver machines and its message layer fed terminal replies of any
// content: plain replies ("5D", "51", "60", "6C", "68", "58", ...), card-reader
// bodies ("F0") and kernel messages ("F1": session replies, EMV messages,
// ACKs and NAKs with any sequence ids, lengths and types), through the
// repeat filter and the kernel and pending queues. The stream is fed whole
// and again split at arbitrary points; both runs must end the same way
// (machine status, result code and "error") unless one of them ran out of
// kernel resends (a wait that ends by the clock, which here is the number of
// reads).
//
// Input: byte 0 machine, byte 1 number of cuts, the cuts (1-64 bytes each),
// then payloads separated by 0xFF; a payload's first byte picks its form:
// 0 as it is ("ID.data"), 1 "F1." + P1.6 of the rest, 2 "F0." + P1.6 of the
// rest, 3 "F1." + a kernel EMV header (sequence id, status, service and
// response codes from the next bytes) and the rest as its data.
#include "devices/drivers/tcpx/qx_tcpx_drv.h"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using builder_t = M_state_machine_t *(*)(void);

M_state_machine_status_t read_all(void *data, uint64_t *)
{
    auto *dev = static_cast<QX_dev_t *>(data);
    for (;;) {
        QX_tcpx_resp_t hdr;
        bool           ok = true;
        bool           ack = false;
        M_parser_t    *p  = QX_tcpx_get_any_message(dev, &hdr, &ok, "fuzz", (dev->dev_type & 1) != 0, &ack);
        if (!ok)
            return M_STATE_MACHINE_STATUS_ERROR_STATE;
        if (p == nullptr)
            return M_STATE_MACHINE_STATUS_WAIT;
        if (hdr.kind == QX_TCPX_KIND_EMV && (hdr.seq_id & 1) != 0)
            QX_tcpx_return_to_async_queue(dev, &hdr, p);
        else
            M_parser_destroy(p);
    }
}

M_state_machine_t *reader()
{
    M_state_machine_t *m = M_state_machine_create(0, "reader", M_STATE_MACHINE_LINEAR_END);
    M_state_machine_insert_state(m, 1, 0, "read", read_all, nullptr, nullptr);
    return m;
}

M_state_machine_t *emv_cancel() { return QX_tcpx_flow_emv_cancel(false); }

const builder_t k_machines[] = {
    QX_tcpx_flow_open,   QX_tcpx_flow_open_reboot, QX_tcpx_flow_get_loadid,  QX_tcpx_flow_menu,
    QX_tcpx_flow_input,  QX_tcpx_flow_confirm,     QX_tcpx_flow_cardclass,   QX_tcpx_flow_session_close,
    reader,              emv_cancel,               QX_tcpx_flow_display_image, QX_tcpx_flow_cancel_input_noerr,
};

std::string frame(const std::string &payload)
{
    unsigned char lrc = 0;
    for (unsigned char c : payload)
        lrc ^= c;
    lrc ^= 0x03;
    return std::string("\x06\x02") + payload + '\x03' + static_cast<char>(lrc);
}

std::string p16(const std::string &b)
{
    M_buf_t *o = M_buf_create();
    QX_tcpx_p16_encode(o, reinterpret_cast<const unsigned char *>(b.data()), b.size());
    std::string s(M_buf_peek(o), M_buf_len(o));
    M_buf_cancel(o);
    return s;
}

struct outcome {
    M_state_machine_status_t status;
    int32_t                  result;
    std::string              error;
    bool operator!=(const outcome &o) const { return status != o.status || result != o.result || error != o.error; }
};

void free_list_str(void *p) { M_list_str_destroy(static_cast<M_list_str_t *>(p)); }

outcome run(size_t which, const std::string &stream, const std::vector<size_t> &cuts)
{
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(3, QX_CONN_SERIAL, &f, QX_MESSAGING_ACKNAK);
    dev->driver_data   = QX_tcpx_data_create();
    dev->result        = QX_RESULT_SUCCESS;
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_TCPX_KEY_INPUT_TYPE, 2);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_TCPX_KEY_CARDCLASSES, 0x13);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_TCPX_KEY_IMAGE, 1);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_TCPX_KEY_DISPLAY_TEXT, "PROCEED?");
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_TCPX_KEY_EMV_ACTIVE, true);
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    M_list_str_insert(items, "ONE");
    M_list_str_insert(items, "TWO");
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_TCPX_KEY_MENU_ITEMS, items, free_list_str);
    M_state_machine_t       *sm  = k_machines[which]();
    M_state_machine_status_t st  = M_state_machine_run(sm, dev);
    size_t                   pos = 0;
    auto feed = [&](size_t end) {
        M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(stream.data()) + pos, end - pos);
        pos       = end;
        auto *fan = static_cast<QX_messaging_fan_t *>(dev->messaging);
        for (;;) {
            size_t before = M_parser_len(dev->read_parser);
            size_t recv   = M_list_bin_len(fan->received);
            QX_messaging_record_message(dev);
            if (M_parser_len(dev->read_parser) == before && M_list_bin_len(fan->received) == recv)
                break;
        }
        while (st == M_STATE_MACHINE_STATUS_WAIT && QX_messaging_has_read_messages(dev)) {
            size_t before = M_list_bin_len(fan->received);
            st            = M_state_machine_run(sm, dev);
            if (M_list_bin_len(fan->received) == before)
                break;
        }
        M_buf_truncate(dev->write_buf, 0);
    };
    for (size_t c : cuts) {
        if (pos + c >= stream.size())
            break;
        feed(pos + c);
    }
    feed(stream.size());
    outcome     o{st, dev->result, ""};
    const char *e = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
    if (e != nullptr)
        o.error = e;
    M_state_machine_destroy(sm);
    QX_tcpx_data_destroy(QX_tcpx_data(dev));
    dev->driver_data = nullptr;
    zorvane::qx::dev_free(dev);
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t              which = data[0] % (sizeof(k_machines) / sizeof(k_machines[0]));
    size_t              ncuts = data[1] % 32;
    size_t              off   = 2;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts && off < size; i++, off++)
        cuts.push_back(1 + data[off] % 64);
    std::string stream;
    std::string payload;
    auto        emit = [&]() {
        if (payload.empty()) {
            stream += frame(payload);
            return;
        }
        unsigned char form = static_cast<unsigned char>(payload[0]) % 4;
        std::string   rest = payload.substr(1);
        if (form == 0) {
            stream += frame(rest);
        } else if (form == 1) {
            stream += frame("F1." + p16(rest));
        } else if (form == 2) {
            stream += frame("F0." + p16(rest));
        } else {
            std::string h(4, '\0');
            for (size_t i = 0; i < 4 && i < rest.size(); i++)
                h[i] = rest[i];
            std::string d = rest.size() > 4 ? rest.substr(4) : "";
            std::string body;
            body += '\x04';
            body += h[0];
            body += h[1];
            body += '\x01';
            body += std::string(24, '\0');
            body += h[2];
            body += h[3];
            body += static_cast<char>(d.size() & 0xFF);
            body += static_cast<char>((d.size() >> 8) & 0xFF);
            body += d;
            std::string len{static_cast<char>((body.size() >> 8) & 0xFF), static_cast<char>(body.size() & 0xFF)};
            stream += frame("F1." + p16(len + body));
        }
    };
    for (size_t i = off; i <= size; i++) {
        if (i == size || data[i] == 0xFF) {
            emit();
            payload.clear();
        } else {
            payload.push_back(static_cast<char>(data[i]));
        }
    }
    outcome whole = run(which, stream, {});
    outcome split = run(which, stream, cuts);
    if (whole.result != QX_RESULT_TIMEOUT && split.result != QX_RESULT_TIMEOUT && whole != split)
        abort();
    return 0;
}
