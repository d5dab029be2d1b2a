// Augusta device flows: open (identification, swap check, orphaned
// transaction, stripe masking, load identifier, quick chip off), open after
// reboot, reboot, set date/time, the plain swipe and the LED machines the
// EMV flows nest.
#include "devices/drivers/idtech/augusta_flow/qx_augusta_flow_int.hpp"

namespace zorvane::augusta {

// Copies the answer without its NUL bytes, so that one in the middle cannot cut the text short,
// and trims blanks at both ends: the bytes 20 41 00 42 20 give "AB". The parser is only peeked at
// and stays with the caller, who must also free the returned text. A null or empty parser gives an
// empty string, not a null pointer.
char *answer_text(M_parser_t *p)
{
    size_t len = p != nullptr ? M_parser_len(p) : 0;
    // One byte more than the answer leaves room for the terminator even when no NUL is dropped.
    char  *t   = static_cast<char *>(M_malloc_zero(len + 1));
    size_t n   = 0;
    if (len != 0) {
        const unsigned char *b = M_parser_peek(p);
        for (size_t i = 0; i < len; i++)
            if (b[i] != 0)
                t[n++] = static_cast<char>(b[i]);
    }
    t[n] = '\0';
    M_str_trim(t);
    return t;
}

// Takes over hex: M_buf_finish_str turns the buffer into a string and ends its life, so a caller
// must not use or cancel it afterwards. Callers cancel it themselves only where they leave before
// this call. With 3, 500 and 2000, as the EMV requests pass, three resends in steps of 500 ms take
// 1500 ms and stay inside the 2000 ms time-out.
st_t send_buf(QX_dev_t *dev, M_buf_t *hex, uint64_t resends, uint64_t interval_ms, uint64_t timeout_ms)
{
    char *h = M_buf_finish_str(hex, nullptr);
    st_t  r = QX_augusta_send_request(dev, h, resends, interval_ms, timeout_ms);
    M_free(h);
    return r;
}

// Last state of the LED machines that start the poll timer: it holds the machine until that timer
// ran out. It starts no timer of its own, so it passes at once when none is running.
st_t wait_for_poll(void *data, uint64_t *)
{
    return QX_augusta_poll_running(dev_of(data)) ? k_wait : k_next;
}

} // namespace zorvane::augusta

using namespace zorvane::augusta;

namespace {

// ---- LED machines ----

st_t led_off_delay_req(void *data, uint64_t *next)
{
    // The timer starts before the request goes out, so the time until the ACK is part of the
    // delay. The length comes from the driver store, 50 ms when the key is absent; led_delay_pre
    // sets 500 for the card-removal flow.
    QX_dev_t *dev = dev_of(data);
    QX_augusta_poll_start(dev, get_uint(dev, QX_AUGUSTA_KEY_LED_DELAY_MS, 50));
    return QX_augusta_send_standard_request(dev, next, "724620000000");
}

// Same command as above, but the poll timer is left alone. The cancel flow needs this variant,
// since its own 4000 ms wait already runs on that one timer while the LED is turned off.
st_t led_off_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "724620000000"); }

// The last argument of the receive helpers is the ID of the state that calls them, here 3. Callers
// in this code read k_next with *next equal to that ID as "not answered yet, run me again", so the
// number must match the ID under which the machine builders insert the state.
st_t led_off_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive icc led off ack", nullptr, 0, 3);
}

st_t led_blink_req(void *data, uint64_t *next)
{
    // Unlike the LED-off delay, the pause after the blink, on and MSR LED commands is a fixed 50
    // ms, waited out in state 12.
    QX_augusta_poll_start(dev_of(data), 50);
    return QX_augusta_send_standard_request(dev_of(data), next, "7246200201F4");
}

st_t led_blink_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive icc led blink ack", nullptr, 0, 5);
}

st_t led_on_req(void *data, uint64_t *next)
{
    QX_augusta_poll_start(dev_of(data), 50);
    return QX_augusta_send_standard_request(dev_of(data), next, "72462001");
}

st_t led_on_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive icc led on ack", nullptr, 0, 7);
}

st_t msr_take_req(void *data, uint64_t *next)
{
    QX_augusta_poll_start(dev_of(data), 50);
    return QX_augusta_send_standard_request(dev_of(data), next, "78530111080101000000000000");
}

st_t msr_take_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive take control of MSR LED ack", nullptr, 0, 9);
}

st_t msr_release_req(void *data, uint64_t *next)
{
    QX_augusta_poll_start(dev_of(data), 50);
    return QX_augusta_send_standard_request(dev_of(data), next, "78530111080001000000000000");
}

st_t msr_release_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive release control of MSR LED ack", nullptr, 0,
                                             11);
}

constexpr const char *k_wait_descr = "Waiting to allow time for processing";

// ---- open ----

st_t open_start(void *data, uint64_t *)
{
    // These values are constants and need no answer from the reader, so they are present even when
    // a later identification step fails.
    QX_dev_t *dev = dev_of(data);
    put_info(dev, "device_manuf", "ID TECH");
    put_info(dev, "device_app", "NGA - Low Level");
    return k_next;
}

// The same command is sent again by open_serial_req. Here only the status code of its answer
// counts: a reader still inside a transaction answers 6A01.
st_t open_check_emv_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "784602"); }

st_t open_check_emv_recv(void *data, uint64_t *next)
{
    QX_dev_t              *dev  = dev_of(data);
    // Listing 6A01 lets it come back through code instead of being treated as a failed request.
    static const uint16_t  ok[] = {0x6A01};
    uint16_t               code = 0;
    st_t r = QX_augusta_receive_answer(dev, next, "check if in EMV", ok, 1, 3, nullptr, &code);
    // A k_next that points back to state 3 means that the answer is still to come; code must not
    // be judged yet.
    if (r != k_next || *next == 3)
        return r;
    // Without 6A01 there is no transaction to end, and the flow jumps to state 5, leaving out the
    // cancel in state 4.
    if (code == 0x6A01) {
        // The mark has to be in place before state 4 runs: cancel_req ends without sending
        // anything when no transaction is known to be active, and nothing in this open has
        // recorded one.
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_AUGUSTA_KEY_EMV_ACTIVE, true);
        QX_dev_log(dev, QX_LOG_WARN, "Orphaned EMV transaction detected, resetting device to proper state");
        *next = 4;
        return k_next;
    }
    *next = 5;
    return k_next;
}

st_t open_fwver_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "7831"); }

// Reads both the model and the version out of one text. An empty or unknown text is logged as a
// device error, yet the state returns k_next, so the flow goes on with its next query.
st_t open_fwver_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *ans = nullptr;
    st_t        r   = QX_augusta_receive_answer(dev, next, "get firmware version", nullptr, 0, 6, &ans, nullptr);
    // Without a parser there is nothing to read and r is passed on as it is. From here on this
    // state owns the parser and has to destroy it.
    if (r != k_next || ans == nullptr)
        return r;
    char *text = answer_text(ans);
    M_parser_destroy(ans);
    if (M_str_isempty(text)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "get firmware version failed: empty response");
        M_free(text);
        return k_next;
    }
    QX_augusta_data_t *d = QX_augusta_data(dev);
    // The offset 8 is the length of "Augusta ", so a[8] is the first character after it: "Augusta
    // S USB-HID V1.02" has 'S' there and gives AUGUSTAS, "Augusta USB-HID V1.02" has 'U' and gives
    // AUGUSTA. A text with no known name leaves d->model as it was. The model later decides
    // whether the MSR set-up runs and whether the EMV start polls for the card first.
    const char        *a = M_str_str(text, "Augusta ");
    if (a != nullptr) {
        d->model = a[8] == 'S' ? QX_AUGUSTA_MODEL_AUGUSTAS : QX_AUGUSTA_MODEL_AUGUSTA;
    } else if (M_str_str(text, "MiniSmart II ") != nullptr) {
        d->model = QX_AUGUSTA_MODEL_MINISMART2;
    } else {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR,
                            "get firmware version failed: couldn't determine device model from firmware version '%s'",
                            text);
    }
    // The search for 'V' starts 9 characters on, behind " USB-HID ", so that a V earlier in the
    // text is not taken for the version mark. "Augusta S USB-HID V1.02" gives "1.02". Without the
    // interface name or the V the copy is empty, which counts as an error.
    const char *u   = M_str_str(text, " USB-HID ");
    const char *v   = u != nullptr ? M_str_chr(u + 9, 'V') : nullptr;
    char       *ver = M_strdup(v != nullptr ? v + 1 : "");
    M_str_trim(ver);
    if (M_str_isempty(ver)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "get firmware version failed: empty response");
    } else {
        put_info(dev, "device_fwver", ver);
        put_info(dev, "device_appver", ver);
    }
    M_free(ver);
    M_free(text);
    return k_next;
}

st_t open_serial_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "784602"); }

st_t open_serial_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *ans = nullptr;
    st_t        r   = QX_augusta_receive_answer(dev, next, "get serial number", nullptr, 0, 8, &ans, nullptr);
    if (r != k_next || ans == nullptr)
        return r;
    char *serial = answer_text(ans);
    M_parser_destroy(ans);
    if (M_str_isempty(serial)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "get serial number failed: empty response");
        M_free(serial);
        return k_next;
    }
    // A first serial number, or the same one again, is stored. With "A1" stored and "B2" answered,
    // the device information keeps "A1", the result carries "A1" as the previous and "B2" as the
    // current number, and the swap is logged while the state still returns k_next. stored points
    // into dev->info, so it must not be used after that entry is written.
    const char *stored = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "serialnum") : nullptr;
    if (M_str_isempty(stored) || M_str_eq(stored, serial)) {
        put_info(dev, "serialnum", serial);
    } else {
        put_result(dev, "serialnum_previous", stored);
        put_result(dev, "serialnum", serial);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_SWAPPED, "Device swapped!");
    }
    M_free(serial);
    return k_next;
}

st_t open_model_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "784620"); }

st_t open_model_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *ans = nullptr;
    st_t        r   = QX_augusta_receive_answer(dev, next, "get model number", nullptr, 0, 10, &ans, nullptr);
    if (r != k_next || ans == nullptr)
        return r;
    // This is the model number in the reader's own words. The flows do not branch on it; they use
    // d->model, taken from the firmware text.
    char *model = answer_text(ans);
    M_parser_destroy(ans);
    if (M_str_isempty(model))
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "get model number failed: empty response");
    else
        put_info(dev, "device_model", model);
    M_free(model);
    return k_next;
}

st_t open_kernel_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "72460802"); }

st_t open_kernel_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *ans = nullptr;
    st_t        r   = QX_augusta_receive_answer(dev, next, "get kernel version", nullptr, 0, 12, &ans, nullptr);
    if (r != k_next || ans == nullptr)
        return r;
    char *text = answer_text(ans);
    M_parser_destroy(ans);
    // The offset 5 is the length of " L2 V": "EMV L2 V1.10" gives "1.10". Without that mark the
    // version is empty and logged as an error.
    const char *k   = M_str_str(text, " L2 V");
    char       *ver = M_strdup(k != nullptr ? k + 5 : "");
    M_str_trim(ver);
    if (M_str_isempty(ver))
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "get kernel version failed: empty response");
    else
        put_info(dev, "device_kernver", ver);
    M_free(ver);
    M_free(text);
    return k_next;
}

st_t open_loadid_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "72460201"); }

st_t open_loadid_recv(void *data, uint64_t *next)
{
    QX_dev_t              *dev  = dev_of(data);
    // F201 is how the reader says that it holds no terminal data. It is let through here because a
    // reader that was never loaded must still open.
    static const uint16_t  ok[] = {0xF201};
    M_parser_t            *ans  = nullptr;
    uint16_t               code = 0;
    st_t r = QX_augusta_receive_answer(dev, next, "response to loadid request", ok, 1, 14, &ans, &code);
    if (r != k_next || ans == nullptr)
        return r;
    // The empty identifier overwrites whatever the device information held, so an old value cannot
    // pass for a load that the reader no longer has.
    if (code == 0xF201) {
        M_parser_destroy(ans);
        QX_dev_log(dev, QX_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
        put_info(dev, "loadid", "");
        return k_next;
    }
    // Unlike the identification queries, a malformed answer here ends the flow with an error. The
    // first 2 bytes are the item count of the terminal record; they are skipped so that the parser
    // stands on the first item.
    if (M_parser_len(ans) < 2) {
        M_parser_destroy(ans);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "response to request for terminal data incorrectly formatted");
        return k_error;
    }
    M_parser_consume(ans, 2);
    // id is freed on the failing path as well as on the good one. M_str_safe turns a null id into
    // an empty string for the log and the device information.
    char *id = nullptr;
    bool  ok2 = QX_idtech_get_loadid_from_terminal_tags(dev, ans, &id);
    M_parser_destroy(ans);
    if (!ok2) {
        M_free(id);
        return k_error;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Saving loadid from device: %s", M_str_safe(id));
    put_info(dev, "loadid", M_str_safe(id));
    M_free(id);
    return k_next;
}

st_t open_quickchip_req(void *data, uint64_t *next)
{
    return QX_augusta_send_standard_request(dev_of(data), next, "725301290130");
}

st_t open_quickchip_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "disable quick chip response", nullptr, 0, 17);
}

// ---- config msr ----

st_t msr_exp_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "735301500131"); }
st_t msr_exp_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "config expdate display response", nullptr, 0, 2);
}
st_t msr_first6_req(void *data, uint64_t *next)
{
    return QX_augusta_send_standard_request(dev_of(data), next, "735301490106");
}
st_t msr_first6_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "config display first 6 response", nullptr, 0, 4);
}

// Lets the MSR set-up run for every model but the MiniSmart II. Returning false skips the nested
// machine, and k_next in *status lets open go on as if it had finished. The model must be known by
// then, so the firmware version has to be read first.
bool msr_pre(void *data, M_state_machine_status_t *status, uint64_t *)
{
    if (QX_augusta_get_model(dev_of(data)) != QX_AUGUSTA_MODEL_MINISMART2)
        return true;
    *status = k_next;
    return false;
}

M_state_machine_t *config_msr()
{
    M_state_machine_t *m = M_state_machine_create(0, "config msr", k_flags);
    add_state(m, 1, "Request that expdate not be masked", msr_exp_req);
    add_state(m, 2, "Receiving ack for expdate display", msr_exp_recv);
    add_state(m, 3, "Requesting that first 6 PAN digits be unmasked", msr_first6_req);
    add_state(m, 4, "Receiving ack for first 6 PAN digits display", msr_first6_recv);
    return m;
}

// ---- reboot and set date/time ----

st_t reboot_req(void *data, uint64_t *) { return QX_augusta_send_request(dev_of(data), "784649", 3, 750, 3000); }
// The request before this one may go out again three times in steps of 750 ms, 2250 ms in all,
// inside its 3000 ms time-out.
st_t reboot_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "warm reset", nullptr, 0, 2);
}

st_t datetime_req(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    int64_t   ts  = 0;
    // A timestamp of 0 counts as missing, so the epoch itself cannot be set.
    if (!get_int(dev, QX_AUGUSTA_KEY_TIMESTAMP, &ts) || ts == 0) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "timestamp is invalid!");
        return k_error;
    }
    // The reader is given local time, not UTC.
    M_time_tm_t lt;
    M_mem_set(&lt, 0, sizeof(lt));
    M_time_tolocal(ts, &lt, nullptr);
    // year2 holds the last two digits of the year: 2014 gives 14 and is refused, 2015 gives 15 and
    // passes.
    if (lt.year2 <= 14) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "timestamp year is out of range: %llu",
                            static_cast<unsigned long long>(lt.year));
        return k_error;
    }
    // Each field takes two digits, year first: 7 March 2024, 09:05:02 becomes 240307090502 between
    // the fixed prefix and the closing 00. Without the zero padding the fields would shift against
    // each other.
    char req[64];
    M_snprintf(req, sizeof(req), "785301500806%02lld%02lld%02lld%02lld%02lld%02lld00", static_cast<long long>(lt.year2),
               static_cast<long long>(lt.month), static_cast<long long>(lt.day), static_cast<long long>(lt.hour),
               static_cast<long long>(lt.min), static_cast<long long>(lt.sec));
    char *shown = M_time_to_str("%m-%d-%Y %H:%M:%S", &lt);
    QX_dev_log(dev, QX_LOG_INFO, "Resetting device time to: %s", M_str_safe(shown));
    M_free(shown);
    return QX_augusta_send_standard_request(dev, next, req);
}

st_t datetime_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "receive set date/time ack", nullptr, 0, 2);
}

// ---- mag swipe ----

st_t swipe_enable_req(void *data, uint64_t *next)
{
    QX_dev_t *dev               = dev_of(data);
    // Cleared before anything is sent. The clean-up sends a disarm only while armed is set, so a
    // swipe that fails before the reader confirmed the arming sends none.
    QX_augusta_data(dev)->armed = 0;
    return QX_augusta_send_standard_request(dev, next, "7353011A0132");
}
st_t swipe_enable_recv(void *data, uint64_t *next)
{
    return QX_augusta_receive_empty_response(dev_of(data), next, "enable msr buffer", nullptr, 0, 2);
}
st_t swipe_arm_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "7346500130"); }
st_t swipe_arm_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    st_t      r   = QX_augusta_receive_empty_response(dev, next, "arm swipe", nullptr, 0, 4);
    // The reader counts as armed only once its ACK is in; *next still at 4 means that this state
    // runs again.
    if (r == k_next && *next != 4)
        QX_augusta_data(dev)->armed = 1;
    return r;
}

st_t swipe_poll_start(void *data, uint64_t *)
{
    QX_dev_t *dev                = dev_of(data);
    QX_augusta_data(dev)->misses = 0;
    int64_t wait                 = 0;
    // A positive value limits the wait for the swipe, 0 takes the limit off, and a negative or
    // absent one falls back to 150000 ms. States 6 and 7 do not start this time-out anew, so it
    // covers the polling as a whole: 30000 gives the customer half a minute, however many polls
    // that takes.
    if (get_int(dev, QX_AUGUSTA_KEY_WAIT_MS, &wait) && wait >= 0) {
        if (wait > 0)
            QX_dev_start_timeout(dev, static_cast<uint64_t>(wait));
        else
            QX_dev_stop_timeout(dev);
    } else {
        QX_dev_start_timeout(dev, 150000);
    }
    return k_next;
}

st_t swipe_poll_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Keeps the polls at least 500 ms apart: the timer of the poll before has to run out first.
    if (QX_augusta_poll_running(dev))
        return k_wait;
    QX_augusta_data_t *d = QX_augusta_data(dev);
    // The messenger must not repeat a poll by itself, because state 7 already leads back here for
    // the next one.
    QX_messaging_idtech_set_max_resends(d->messenger, 0);
    QX_augusta_poll_start(dev, 500);
    if (!QX_messaging_idtech_send_message_hex(d->messenger, "7346510130")) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "could not send request");
        return k_error;
    }
    return k_next;
}

st_t swipe_poll_recv(void *data, uint64_t *next)
{
    QX_dev_t          *dev = dev_of(data);
    QX_augusta_data_t *d   = QX_augusta_data(dev);
    M_parser_t        *msg = QX_messaging_idtech_read_message(d->messenger, nullptr);
    // Without a message the state waits only while the poll timer runs. After that the null
    // message is handed on, with the miss counter and the limit of 3, so that an unanswered poll
    // is judged and not waited for without end.
    if (msg == nullptr && QX_augusta_poll_running(dev))
        return k_wait;
    // The helper takes a pointer to uint32_t, hence the local copy. It must be written back, or
    // the misses would not add up from poll to poll.
    uint32_t misses = static_cast<uint32_t>(d->misses);
    int      r      = QX_nga_handle_acknak_byte_swipe(msg, dev, "get msr data", d->poll_timer, &misses, 3);
    d->misses       = misses;
    if (r == QX_NGA_WAIT) {
        M_parser_destroy(msg);
        return k_wait;
    }
    if (r == QX_NGA_GO_ON) {
        M_parser_destroy(msg);
        *next = 6;
        return k_next;
    }
    if (r == QX_NGA_CARDDATA) {
        // The swipe is in, so its wait limit ends before the data is decoded. With armed cleared,
        // a decoding error no longer makes the clean-up send a disarm.
        QX_dev_stop_timeout(dev);
        d->armed                     = 0;
        const char               *err = nullptr;
        QX_idtech_carddata_info_t info;
        M_mem_set(&info, 0, sizeof(info));
        QX_result_t res = QX_idtech_read_msr(dev, msg, &err, &info);
        M_parser_destroy(msg);
        if (res != QX_RESULT_SUCCESS) {
            QX_idtech_log_error(dev, res, "get msr data failed: %s", M_str_safe(err));
            return k_error;
        }
        // The encryption type and the fallback mark stay in the driver store after the machine has
        // ended with k_done.
        M_hash_multi_u64_insert_str(dev->driver_store, QX_AUGUSTA_KEY_ENC_TYPE,
                                    QX_idtech_e2e_to_string(static_cast<int>(info.e2e)));
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_AUGUSTA_KEY_FALLBACK, info.fallback != 0);
        return k_done;
    }
    M_parser_destroy(msg);
    // The reader may still be armed after a device error.
    if (dev->result != QX_RESULT_DEVICE_ERROR)
        d->armed = 0;
    QX_dev_stop_timeout(dev);
    return k_error;
}

st_t swipe_disarm_req(void *data, M_state_machine_cleanup_reason_t, uint64_t *)
{
    QX_dev_t          *dev = dev_of(data);
    QX_augusta_data_t *d   = QX_augusta_data(dev);
    if (d == nullptr || !d->armed)
        return k_done;
    // Cleared before the send, so the disarm is tried once, whatever comes of it.
    d->armed = 0;
    return QX_augusta_send_request(dev, "7346500132", 3, 500, 2000);
}

st_t swipe_disarm_recv(void *data, M_state_machine_cleanup_reason_t, uint64_t *next)
{
    // The failure that ended the swipe stands: the disarm's own outcome is
    // only logged.
    QX_dev_t   *dev    = dev_of(data);
    // Result and error text are saved before the receive below, which may overwrite both. The text
    // is copied because e points into the dictionary that may change.
    int32_t     result = dev->result;
    const char *e      = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
    char       *err    = e != nullptr ? M_strdup(e) : nullptr;
    st_t        r      = QX_augusta_receive_empty_response(dev, next, "disarm swipe", nullptr, 0, 9);
    if (r == k_error) {
        dev->result = result;
        if (err != nullptr)
            QX_dev_set_error(dev, err);
        r = k_done;
    }
    M_free(err);
    return r;
}

} // namespace

extern "C" {

// The IDs 1 to 12 are shared out over all LED machines, so each callback keeps one fixed ID of its
// own, such as 3 for the ACK in both branches. With delay, the request starts the poll timer and
// state 12 waits for it; without, the timer is left to the caller and the machine ends with the
// ACK.
M_state_machine_t *QX_augusta_flow_led_off(bool delay)
{
    M_state_machine_t *m = M_state_machine_create(0, "ICC bezel LED: OFF", k_flags);
    if (delay) {
        add_state(m, 1, "Turning off ICC bezel LED", led_off_delay_req);
        add_state(m, 3, "Receiving ICC bezel off ACK", led_off_recv);
        add_state(m, 12, k_wait_descr, wait_for_poll);
    } else {
        add_state(m, 2, "Turning off ICC bezel LED", led_off_req);
        add_state(m, 3, "Receiving ICC bezel off ACK", led_off_recv);
    }
    return m;
}

M_state_machine_t *QX_augusta_flow_led_blink(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "ICC bezel LED: BLINK", k_flags);
    add_state(m, 4, "Sending ICC bezel LED blink command", led_blink_req);
    add_state(m, 5, "Receiving ICC bezel LED blink ACK", led_blink_recv);
    add_state(m, 12, k_wait_descr, wait_for_poll);
    return m;
}

M_state_machine_t *QX_augusta_flow_led_on(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "ICC bezel LED: ON", k_flags);
    add_state(m, 6, "Sending ICC bezel LED on command", led_on_req);
    add_state(m, 7, "Receiving ICC bezel LED on ACK", led_on_recv);
    add_state(m, 12, k_wait_descr, wait_for_poll);
    return m;
}

M_state_machine_t *QX_augusta_flow_msr_led_control(bool take)
{
    M_state_machine_t *m =
        M_state_machine_create(0, take ? "Take control of MSR LED" : "Release control of MSR LED", k_flags);
    if (take) {
        add_state(m, 8, "Sending MSR LED get control request", msr_take_req);
        add_state(m, 9, "Receiving MSR LED get control ack", msr_take_recv);
    } else {
        add_state(m, 10, "Sending MSR LED release control request", msr_release_req);
        add_state(m, 11, "Receiving MSR LED release control ack", msr_release_recv);
    }
    add_state(m, 12, k_wait_descr, wait_for_poll);
    return m;
}

// The order carries dependencies: a left-over transaction is ended before the reader is asked to
// identify itself, and the firmware version in state 6 sets the model that msr_pre checks. The MSR
// set-up has the ID 15 although it is inserted ahead of 13 and 14.
M_state_machine_t *QX_augusta_flow_open(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "open", k_flags);
    add_state(m, 1, "Start process", open_start);
    add_state(m, 2, "Checking to see if we're still in EMV txn mode", open_check_emv_req);
    add_state(m, 3, "Receiving results of EMV txn mode check", open_check_emv_recv);
    add_sub(m, 4, "Cancelling EMV txn mode", QX_augusta_flow_emv_cancel());
    add_state(m, 5, "Request firmware version", open_fwver_req);
    add_state(m, 6, "Receive firmware version", open_fwver_recv);
    add_state(m, 7, "Request serial number", open_serial_req);
    add_state(m, 8, "Receive serial number", open_serial_recv);
    add_state(m, 9, "Request model number", open_model_req);
    add_state(m, 10, "Receive model number", open_model_recv);
    add_state(m, 11, "Request kernel version", open_kernel_req);
    add_state(m, 12, "Receive kernel version", open_kernel_recv);
    add_sub(m, 15, "Configuring MSR", config_msr(), msr_pre);
    add_state(m, 13, "Request loadid from device", open_loadid_req);
    add_state(m, 14, "Receive loadid from device", open_loadid_recv);
    add_state(m, 16, "Request disable quick chip mode", open_quickchip_req);
    add_state(m, 17, "Receive disable quick chip mode", open_quickchip_recv);
    return m;
}

// Asks only for what is read again after a reset: no serial number, so no swap check, and no MSR
// or quick chip requests. The IDs are those of open, gaps included, because the shared receive
// callbacks name 6, 12 and 14 as their own.
M_state_machine_t *QX_augusta_flow_open_after_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "open after reboot", k_flags);
    add_state(m, 5, "Request firmware version", open_fwver_req);
    add_state(m, 6, "Receive firmware version", open_fwver_recv);
    add_state(m, 11, "Request kernel version", open_kernel_req);
    add_state(m, 12, "Receive kernel version", open_kernel_recv);
    add_state(m, 13, "Request loadid from device", open_loadid_req);
    add_state(m, 14, "Receive loadid from device", open_loadid_recv);
    return m;
}

// Ends with the reader's acknowledgement. The reader's return is not waited for here, and the
// queries that follow a reset are a flow of their own.
M_state_machine_t *QX_augusta_flow_reboot(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "reboot", k_flags);
    add_state(m, 1, "Requesting device reboot", reboot_req);
    add_state(m, 2, "Receiving reboot acknowledgement", reboot_recv);
    return m;
}

M_state_machine_t *QX_augusta_flow_set_datetime(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "set date/time", k_flags);
    add_state(m, 1, "Request set date/time", datetime_req);
    add_state(m, 2, "Receive set date/time ack", datetime_recv);
    return m;
}

// The clean-up hangs on the first state, so it covers a failure at any later one; armed then
// decides whether a disarm is sent. Its IDs 8 and 9 continue those of the machine, and 9 is the
// one swipe_disarm_recv names. States 6 and 7 alternate until card data, an error or the time-out
// ends the polling.
M_state_machine_t *QX_augusta_flow_mag_swipe(void)
{
    M_state_machine_t         *m  = M_state_machine_create(0, "mag swipe", k_flags);
    M_state_machine_cleanup_t *cl = M_state_machine_cleanup_create(0, "mag swipe cleanup", k_flags);
    M_state_machine_cleanup_insert_state(cl, 8, 0, "Request disarm from swipe", swipe_disarm_req, nullptr, nullptr);
    M_state_machine_cleanup_insert_state(cl, 9, 0, "Receive disarm from swipe ack", swipe_disarm_recv, nullptr, nullptr);
    add_state(m, 1, "Request msr buffer enable", swipe_enable_req, cl);
    add_state(m, 2, "Receive msr buffer enable ack", swipe_enable_recv);
    add_state(m, 3, "Request arm for swipe", swipe_arm_req);
    add_state(m, 4, "Receive arm for swipe ack", swipe_arm_recv);
    add_state(m, 5, "Start polling for msr data", swipe_poll_start);
    add_state(m, 6, "Request msr data", swipe_poll_req);
    add_state(m, 7, "Receive msr data", swipe_poll_recv);
    return m;
}

} // extern "C"
