// NEO device flows: "Device ping" (heartbeat and open after reboot),
// "Device reboot" (AR3 readers), "Remove card" and "EMV cancel", and the
// helpers the flow machines share.
#include "devices/drivers/neo/flow/qx_neo_flow_int.hpp"

#include "quarnix/io/m_io_int.hpp"

using namespace zorvane::neo;

namespace zorvane::neo::flow {

// Arms the request timer before sending, so it covers the whole exchange. It keeps running after
// the return, and the receive states here stop it once a final answer is in.
status_t request(QX_dev_t *dev, uint16_t command, const unsigned char *data, size_t len, const char *description)
{
    QX_dev_start_timeout(dev, NEO_REQUEST_TIMEOUT_MS);
    return neo_send(dev, command, data, len, description);
}

// Takes all that is left in the parser. A failed read becomes an empty string, so the trim and the
// caller get real text. The caller frees it.
char *reply_text(M_parser_t *p)
{
    char *t = M_parser_read_strdup(p, M_parser_len(p));
    if (t == nullptr)
        t = M_strdup("");
    M_str_trim(t);
    return t;
}

void add_state(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn)
{
    M_state_machine_insert_state(m, id, 0, descr, fn, nullptr, nullptr);
}

// Takes over sub: it is destroyed here once inserted, so a caller can pass a freshly built machine
// straight in and must not use it afterwards.
void add_sub(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_t *sub, M_state_machine_pre_cb pre)
{
    M_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, nullptr, nullptr, nullptr);
    M_state_machine_destroy(sub);
}

} // namespace zorvane::neo::flow

using namespace zorvane::neo::flow;

namespace {

uint64_t now_ms() { return static_cast<uint64_t>(quarnix::io::mono_us() / 1000); }

// ---- ping ----
status_t st_ping(void *data, uint64_t *) { return request(dev_of(data), 0x1801, nullptr, 0, "ping device"); }
status_t st_ping_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = neo_receive_strict(dev, 0x18, nullptr, "ping device");
    // WAIT leaves the timer running, since the answer is still due; any other outcome ends the
    // exchange.
    if (st != WAIT)
        QX_dev_stop_timeout(dev);
    return st;
}

// ---- reboot ----
status_t st_reboot(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // On any other protocol the flow ends with DONE, so nothing is sent and the receive state does
    // not run.
    if (neo_protocol(dev) != NEO_PROTOCOL_AR3) {
        QX_dev_log(dev, QX_LOG_INFO, "Reboot only allowed on AR3 devices");
        return DONE;
    }
    return request(dev, 0x7705, nullptr, 0, "reboot device");
}
status_t st_reboot_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = neo_receive(dev, 0, nullptr, nullptr, nullptr, "reboot device");
    if (st == WAIT)
        return WAIT;
    QX_dev_stop_timeout(dev);
    // Only a good reply clears the open-transaction mark; after a failure it stays set.
    if (st == NEXT)
        M_hash_multi_u64_remove(dev->driver_store, NEO_KEY_TXN_OPEN, true);
    return st;
}

// ---- remove card ----
status_t st_rc_check(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    neo_data_t *d   = neo_data(dev);
    if (neo_is_cless_only(dev))
        return DONE;
    // Stamped once per flow. The polling loop goes back to the pause and not to this state, so the
    // removal limit covers the whole wait.
    d->remove_started_ms = now_ms();
    return NEXT;
}
status_t st_rc_pause(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Runs again with WAIT until the delay is over. The pause comes before every status request,
    // the first included.
    if (QX_op_delay(dev, NEO_REMOVE_POLL_MS))
        return WAIT;
    return NEXT;
}
status_t st_rc_request(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    QX_emvstatus_update(dev, 2);
    const unsigned char arg = 0x20;
    return request(dev, 0x6014, &arg, 1, "get reader status");
}
status_t st_rc_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = neo_receive_strict(dev, 0x60, &body, "get reader status");
    if (st != NEXT)
        return st;
    // Only a one-byte body is the status asked for. An empty or longer one is dropped and the wait
    // goes on with the timer still running.
    if (M_parser_len(body) != 1) {
        // A transaction's result, late: no reader status of its own.
        if (M_parser_len(body) > 1)
            result_passed_over(dev, "Remove card");
        M_parser_destroy(body);
        return WAIT;
    }
    uint8_t b = 0;
    M_parser_read_byte(body, &b);
    M_parser_destroy(body);
    QX_dev_stop_timeout(dev);
    // Either bit of 0x06 means a card is still seated: 0x01 gives 0 and ends the flow, while 0x02
    // or 0x04 polls again.
    if ((b & 0x06) == 0) {
        QX_emvstatus_update(dev, 0);
        return NEXT;
    }
    QX_dev_log(dev, QX_LOG_DETAIL, "%s", M_str_safe(QX_msg_to_string_dev(dev, 123)));
    QX_emvstatus_update(dev, 2);
    // A card left in for good does not keep the reader busy forever.
    if (now_ms() - neo_data(dev)->remove_started_ms >= NEO_REMOVE_CARD_MAX_MS) {
        // The limit is checked only after a status that still shows a card, so a card found gone
        // late still succeeds.
        neo_log_error(dev, QX_RESULT_TIMEOUT, "Card not removed");
        return ERROR;
    }
    *next = 2;
    // Goes to the id set in next, the pause. That number must match the id given to st_rc_pause in
    // neo_flow_remove_card.
    return NEXT;
}

// ---- EMV cancel ----
status_t st_cancel(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Dropped before the request goes out, so old card data is gone even if the cancel fails.
    if (dev->info != nullptr)
        M_hash_dict_remove(dev->info, "icc");
    return request(dev, 0x0501, nullptr, 0, "cancel");
}
status_t st_cancel_recv(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    uint8_t   cmd = 0;
    uint8_t   sta = 0;
    status_t  st  = neo_receive(dev, 0, &cmd, &sta, nullptr, "cancel");
    if (st == WAIT)
        return WAIT;
    // The receive call was given no command to expect, so the match is made here. Another
    // command's reply leaves the timer running for the cancel's own answer.
    if (st == NEXT && cmd != 0x05) {
        // A transaction's result that came before the cancel's answer.
        if (is_txn_result(cmd, sta))
            result_passed_over(dev, "Cancel");
        else
            QX_dev_log(dev, QX_LOG_DEBUG, "incorrect command: expected 0x05, received 0x%02X", cmd);
        return WAIT;
    }
    // Here NEXT implies command 0x05. A bad status is turned into ERROR, which also keeps the
    // open-transaction mark below.
    if (st == NEXT && neo_stat_to_result(0x05, sta) != QX_RESULT_SUCCESS) {
        neo_log_error(dev, neo_stat_to_result(0x05, sta), "Failed to cancel: %s", neo_stat_to_string(dev, cmd, sta));
        st = ERROR;
    }
    QX_dev_stop_timeout(dev);
    if (st == NEXT)
        M_hash_multi_u64_remove(dev->driver_store, NEO_KEY_TXN_OPEN, true);
    return st;
}

} // namespace

extern "C" {

M_state_machine_t *neo_flow_ping(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device ping", k_flags);
    add_state(m, 1, "Ping device", st_ping);
    add_state(m, 2, "Receive ping response", st_ping_recv);
    return m;
}

M_state_machine_t *neo_flow_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device reboot", k_flags);
    add_state(m, 2, "Request reboot", st_reboot);
    add_state(m, 3, "Receive reboot response", st_reboot_recv);
    return m;
}

// States 2 to 4 form a loop that st_rc_recv repeats until the card is gone, the time limit is
// reached or a step fails.
M_state_machine_t *neo_flow_remove_card(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Remove card", k_flags);
    add_state(m, 1, "Check device", st_rc_check);
    add_state(m, 2, "Pause", st_rc_pause);
    add_state(m, 3, "Request reader status", st_rc_request);
    add_state(m, 4, "Receive reader status response", st_rc_recv);
    return m;
}

M_state_machine_t *neo_flow_emv_cancel(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV cancel", k_flags);
    add_state(m, 1, "Reset transaction status", st_cancel);
    add_state(m, 2, "Receive reset response", st_cancel_recv);
    return m;
}

} // extern "C"

