// "Set date/time": the terminal's clock from the operation's time stamp, as
// local time.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

// Builds the M43 request that s_reply then waits for. The operation has to leave its time stamp in
// the driver store under QX_XPI_KEY_DATETIME before this flow runs.
status_t s_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    int64_t   ts  = 0;
    M_hash_multi_u64_get_int(dev->driver_store, QX_XPI_KEY_DATETIME, &ts);
    // Zero stands for "no time stamp", so the flow ends here before anything is sent to the
    // terminal.
    if (ts == 0) {
        QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "Timestamp is invalid");
        return ERROR;
    }
    M_time_tm_t tm;
    M_mem_set(&tm, 0, sizeof(tm));
    M_time_tolocal(static_cast<M_time_t>(ts), &tm, nullptr);
    // The terminal gets 14 digits without separators, largest unit first: 5 March 2024, 14:07:09
    // local time becomes 20240305140709.
    char *text = M_time_to_str("%Y%m%d%H%M%S", &tm);
    QX_dev_xpi_add_message_str(dev, "M43", text, false);
    M_free(text);
    arm(dev, 5000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = QX_dev_xpi_get_response(dev, "M43");
    // WAIT leaves the timeout armed by s_send running; it is stopped only once an M43 reply is in
    // hand.
    if (p == nullptr)
        return WAIT;
    QX_dev_stop_timeout(dev);
    int64_t code = -1;
    bool    ok   = read_code(p, &code);
    // The code is already copied out, so the parser can go here and none of the returns below has
    // to free it.
    M_parser_destroy(p);
    if (!ok) {
        QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Missing response code");
        return ERROR;
    }
    switch (code) {
        case 0: return NEXT;
        case 1: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Error in command"); return ERROR;
        case 2: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Invalid Date"); return ERROR;
        case 3: QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Invalid Time"); return ERROR;
        default:
            // A code the terminal does not document leaves the clock's state
            // unknown: it is not reported as set.
            QX_dev_log(dev, QX_LOG_WARN, "Unknown response code: %lld", static_cast<long long>(code));
            QX_dev_xpi_set_result(dev, QX_RESULT_DEVICE_ERROR, "Unknown response code: %lld",
                                  static_cast<long long>(code));
            return ERROR;
    }
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_set_datetime(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Set date/time", k_flags);
    add(m, 1, "Sending request", s_send);
    add(m, 2, "Processing response", s_reply);
    return m;
}
