// "Device open": cancels what the terminal was doing, sets the idle prompt,
// shows the idle screen and identifies the device.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Opens the device in strict sequence: each request is queued with a timeout armed, and the next
// step waits for the answer before anything else is sent. S00 and S01 are settled by the shared
// ACK wait, while the Z8 prompt has its own reply step because its response code must be checked.
// Device information is fetched last, by a sub-machine.
status_t s_cancel(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_xpi_add_message_str(dev, "S00", "200", false);
    arm(dev, 5000);
    return NEXT;
}

status_t s_prompt(void *data, uint64_t *)
{
    QX_dev_t *dev    = dev_of(data);
    // The prompt is cut to 16 characters: "PLEASE INSERT CARD" goes out as "PLEASE INSERT CA".
    char     *prompt = M_strdup_max(QX_msg_to_string_dev(dev, 120), 16);
    QX_dev_xpi_add_message_str(dev, "Z8", prompt, false);
    M_free(prompt);
    arm(dev, 5000);
    return NEXT;
}

status_t s_prompt_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "Z8");
    if (p == nullptr)
        return WAIT;
    // Stopped only once a reply is there; the WAIT above leaves the timeout running.
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    bool    ok   = read_code(p, &code);
    // The code is already copied out, so the parser can go before the branches and no return path
    // leaks it.
    M_parser_destroy(p);
    if (!ok) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Missing response code");
        return ERROR;
    }
    if (code == 0)
        return NEXT;
    if (code == 1)
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Set idle prompt failure");
    else
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code (%lld)",
                              static_cast<long long>(code));
    return ERROR;
}

status_t s_idle(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_dev_xpi_add_message(dev, "S01", nullptr, 0, false);
    arm(dev, 5000);
    return NEXT;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_open(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device open", k_flags);
    add(m, 1, "Canceling outstanding actions", s_cancel);
    add(m, 2, "Waiting for ACK", wait_ack);
    add(m, 3, "Setting idle prompt", s_prompt);
    add(m, 4, "Processing idle prompt response", s_prompt_reply);
    add(m, 5, "Showing idle", s_idle);
    add(m, 6, "Waiting for ACK", wait_ack);
    add_sub(m, 7, "Getting device information", QX_dev_xpi_flow_deviceinfo());
    return m;
}
