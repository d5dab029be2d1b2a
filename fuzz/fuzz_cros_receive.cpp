// CrOS message intake on a handle without a connection: the receive
// routine, the expected-message and acknowledgement-wait primitives, and
// the device-information and EMV-settings replies of the open flow.
//
// Input: byte 0 selects the part (0 receive, 1 expected, 2 ACK wait, 3 the
// open's replies); the rest is the read buffer (0-2), or two reply data
// blocks split at the first byte 0xFF (3), each wrapped in a good message.
#include "devices/drivers/cros/qx_cros_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string wrap(uint16_t cmd, const std::string &data)
{
    M_buf_t *b = M_buf_create();
    QX_cros_build_message(b, cmd, reinterpret_cast<const unsigned char *>(data.data()), data.size() > 0xFFFF ? 0xFFFF : data.size());
    std::string out(M_buf_peek(b), M_buf_len(b));
    M_buf_cancel(b);
    return out;
}

void feed(QX_dev_t *dev, const std::string &s)
{
    M_parser_append(dev->read_parser, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    QX_dev_funcs_t f{};
    QX_dev_t      *dev = zorvane::qx::dev_alloc(QX_CROS_DEV_TYPE, QX_CONN_BLUETOOTH, &f, QX_MESSAGING_PASSTHROUGH);
    QX_dev_create_cros(dev);
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            feed(dev, in);
            for (int i = 0; i < 64 && M_parser_len(dev->read_parser) != 0; i++) {
                uint16_t    cmd = 0;
                M_parser_t *p   = nullptr;
                auto        st  = zorvane::cros::cros_receive_internal(dev, &cmd, &p, "fuzz");
                if ((st == zorvane::cros::NEXT) != (p != nullptr))
                    std::abort();
                M_parser_destroy(p);
            }
            break;
        case 1:
            feed(dev, in);
            for (int mode = 1; mode <= 3; mode++) {
                M_parser_t *p = nullptr;
                QX_cros_receive_expected_ex(dev, nullptr, 0x0271, mode, &p, "fuzz");
                M_parser_destroy(p);
            }
            break;
        case 2: {
            feed(dev, in);
            QX_cros_expect_ack_ignore(dev, 0x0201, "fuzz ACK", 0x0110);
            uint64_t next = 0;
            for (int i = 0; i < 64 && M_parser_len(dev->read_parser) != 0; i++)
                if (QX_cros_receive_payment_ack(dev, &next, 14, true) != zorvane::cros::NEXT)
                    break;
            break;
        }
        default: {
            size_t      cut  = in.find('\xFF');
            std::string info = in.substr(0, cut);
            std::string emv  = cut == std::string::npos ? std::string() : in.substr(cut + 1);
            // The driver's timers on a loop that never runs: started timers
            // stay running until stopped here, as their expiry would.
            M_event_t *ev = M_event_create(M_EVENT_FLAG_NONE);
            zorvane::cros::timers_create(dev, ev);
            M_state_machine_t *m    = QX_cros_flow_open();
            auto               step = [&](const std::string &msg) {
                zorvane::cros::timer_stop(dev, zorvane::cros::timer::force_delay);
                feed(dev, msg);
                return M_state_machine_run(m, dev);
            };
            bool go = step("") == M_STATE_MACHINE_STATUS_WAIT;         // leftovers
            go      = go && step("") == M_STATE_MACHINE_STATUS_WAIT;   // cancel sent
            go      = go && step(wrap(0x0011, "")) == M_STATE_MACHINE_STATUS_WAIT; // read flush
            go      = go && step("") == M_STATE_MACHINE_STATUS_WAIT;   // device info asked
            go      = go && step(wrap(0x0001, info)) == M_STATE_MACHINE_STATUS_WAIT;
            if (go)
                step(wrap(0x0271, emv));
            M_state_machine_destroy(m);
            zorvane::cros::timers_destroy(dev);
            M_event_destroy(ev);
            break;
        }
    }
    dev->funcs.destroy(dev);
    zorvane::qx::dev_free(dev);
    return 0;
}
