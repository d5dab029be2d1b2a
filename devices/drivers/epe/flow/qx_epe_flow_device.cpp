// EPE device flows: cancel of a payment the terminal still runs, message
// and idle screens, reset, heartbeat, credentials, print, reboot, clock and
// the file read shared with the open.
#include "devices/drivers/epe/flow/qx_epe_flow_int.hpp"

#include <zorvane/qx_names.h>

namespace zorvane::epe::flow {
namespace {

// ---- cancel ----

status_t cancel_check(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Without the payment app there is nothing to clear. DONE ends the cancel machine early as a
    // success, so a reset that runs it as its first step still goes on to its other steps.
    if (!(priv(dev)->apps & QX_EPE_APP_PAYMENT)) {
        QX_dev_log(dev, QX_LOG_INFO, "Missing \"payment\" app, not running cancel flow");
        return DONE;
    }
    return NEXT;
}

status_t cancel_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // The active mark goes before the request is sent, so it is gone even when the send or the
    // answer fails.
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_remove(dev->driver_store, QX_EPE_KEY_PAYMENT_ACTIVE, true);
    return st(get1(dev, "payment/clear", nullptr, nullptr, "EMV cancel"));
}

status_t cancel_recv(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "EMV cancel response"));
}

// ---- message and idle screens ----

bool stock_ok(QX_dev_t *dev)
{
    // The new platform needs no separate app for its screens; other terminals must have the stock
    // app in their app mask.
    QX_epe_data_t *d = priv(dev);
    if (d->new_platform || (d->apps & QX_EPE_APP_STOCK))
        return true;
    QX_dev_log(dev, QX_LOG_INFO, "Missing \"%s\" app, not showing the screen",
               d->model == QX_EPE_MODEL_LUXE6000 ? "Stock62" : "Stock");
    return false;
}

// A missing screen app ends the machine DONE rather than ERROR. Flows that embed a screen, such as
// reset and reboot, therefore carry on without it.
status_t screen_check(void *data, uint64_t *) { return stock_ok(dev_of(data)) ? NEXT : DONE; }

// The state answers WAIT for as long as QX_op_delay reports the delay of 50 as pending, and moves
// on once it returns false.
status_t msg_delay(void *data, uint64_t *) { return QX_op_delay(dev_of(data), 50) ? WAIT : NEXT; }

// Asked by both msg_vars and msg_show: the variables set by the first must suit the page chosen by
// the second, so both have to use this same test.
bool pretty_pole(QX_dev_t *dev) { return QX_epe_can_pretty_pole(dev) && get_bool(dev, QX_EPE_KEY_POLE_IN_USE); }

status_t msg_vars(void *data, uint64_t *)
{
    QX_dev_t      *dev = dev_of(data);
    M_hash_dict_t *v   = vars();
    char          *msg = QX_epe_strdup_nice(get_str(dev, QX_EPE_KEY_MESSAGE));
    // With the pole in use the two texts change places: the caller's message goes to TCMsg and the
    // pole text takes Message. Otherwise the caller's message is Message itself. A missing text is
    // sent as an empty string, which overwrites the value of an earlier screen.
    if (pretty_pole(dev)) {
        char *pole = QX_epe_strdup_nice(get_str(dev, QX_EPE_KEY_POLE_TEXT));
        M_hash_dict_insert(v, "TCMsg", msg != nullptr ? msg : "");
        M_hash_dict_insert(v, "Message", pole != nullptr ? pole : "");
        // The page shown in this case has two buttons; empty labels replace whatever an earlier
        // form put there.
        M_hash_dict_insert(v, "Btn1", "");
        M_hash_dict_insert(v, "Btn2", "");
        M_free(pole);
    } else {
        M_hash_dict_insert(v, "Message", msg != nullptr ? msg : "");
    }
    // The dictionary holds its own copies of the texts, so the duplicate can be freed before the
    // request is sent.
    M_free(msg);
    M_hash_dict_insert(v, "DisplayTrans", "0");
    return st(QX_epe_send_post(dev, "variable/set", v, nullptr, k_ms, "set vars"));
}

status_t discard_set_vars(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "set vars response"));
}

status_t msg_show(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *page = "pinpad/EMV_Wait.html";
    if (pretty_pole(dev)) {
        page = "pinpad/stock_TwoButtonScrollable.html";
        // pretty_pole is true only when driver_store exists, so the insert needs no check of its
        // own. The mark is set before the send and stays set if the request fails.
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_EPE_KEY_POLE_SHOWN, true);
    }
    return st(get1(dev, "page/show", "path", page, "display msg"));
}

status_t msg_show_recv(void *data, uint64_t *)
{
    QX_dev_t         *dev = dev_of(data);
    QX_epe_response_t r   = QX_epe_receive(dev, true, "display msg response");
    status_t          s   = st(r.result);
    // Unlike the answers this flow discards, this one is inspected: the exchange may succeed while
    // the terminal refuses the page. A missing "response" is treated like a non-zero one and fails
    // the flow.
    if (s == NEXT) {
        const char *code = r.values != nullptr ? M_hash_dict_get_direct(r.values, "response") : nullptr;
        if (!M_str_eq(code, "0")) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "display msg request failed");
            s = ERROR;
        }
    }
    // code points into r.values, so the answer is released only after the comparison. This line is
    // also reached for WAIT and ERROR.
    QX_epe_response_clean(&r);
    return s;
}

status_t idle_show(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // form_page picks the idle page for the platform and model, while msg_show names its pages
    // directly.
    return st(get1(dev, "page/show", "path", form_page(dev, form::idle), "display idle request"));
}

status_t idle_recv(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "display idle response"));
}

// ---- reset ----

status_t old_events_send(void *data, uint64_t *)
{
    // The answer goes to old_events_recv, which drops it, so events of an earlier form are asked
    // for and thrown away before the idle screen comes up.
    return st(get1(dev_of(data), "page/event", "timeout", "0", "get old events request"));
}

status_t old_events_recv(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "get old events response"));
}

status_t delete_vars_send(void *data, uint64_t *)
{
    // The names are bare, without values, so they are written into the path and the query
    // dictionary stays null. Message, which msg_vars sets, is among them.
    return st(QX_epe_send_get(dev_of(data),
                              "variable/delete?Message&BottomMessage&BottomMessageOn&dollarAmount&form.Title&"
                              "PromptNum&NumberTemplate&LanguageCode",
                              nullptr, k_ms, "delete vars request"));
}

status_t delete_vars_recv(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "delete vars response"));
}

// ---- heartbeat ----

status_t hb_send(void *data, uint64_t *) { return st(get1(dev_of(data), "platform/date/get", nullptr, nullptr, "heartbeat request")); }
// The content of the date answer does not matter; a completed exchange is what makes the heartbeat
// succeed.
status_t hb_recv(void *data, uint64_t *) { return st(QX_epe_receive_discard(dev_of(data), true, "heartbeat response")); }

// ---- read file ----

status_t rf_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    // The path must be in the store before the machine starts; get_credentials puts it there
    // through pre_credentials. An empty path ends the flow with INVALIDUSE before anything is
    // sent.
    const char *path = get_str(dev, QX_EPE_KEY_FILE_PATH);
    if (M_str_isempty(path)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "invalid params (missing path to file)");
        return ERROR;
    }
    return st(get1(dev, "file/get", "path", path, "read file"));
}

status_t rf_recv(void *data, uint64_t *)
{
    QX_dev_t             *dev  = dev_of(data);
    const char           *path = get_str(dev, QX_EPE_KEY_FILE_PATH);
    QX_epe_raw_response_t r    = QX_epe_receive_raw(dev, true, "read file response");
    status_t              s    = st(r.result);
    // WAIT leaves here as well as ERROR: the state is run again when more of the answer has
    // arrived, and nothing has been stored so far.
    if (s != NEXT) {
        QX_epe_raw_response_clean(&r);
        return s;
    }
    // A 404 is a warning, not a failure: s stays NEXT and the machine ends DONE without storing
    // file data. A caller that needs the file has to check for the data itself.
    if (r.status == 404) {
        QX_dev_log(dev, QX_LOG_WARN, "%s not found on device", path);
    } else if (r.content_type == QX_EPE_CONTENT_BINARY) {
        const unsigned char *b   = r.body.text != nullptr ? M_parser_peek(r.body.text) : nullptr;
        size_t               len = r.body.text != nullptr ? M_parser_len(r.body.text) : 0;
        // An empty file is stored with length 0 and a non-null pointer, so the key exists even
        // when the body was absent.
        M_hash_multi_u64_insert_bin(dev->driver_store, QX_EPE_KEY_FILE_DATA,
                                    b != nullptr ? b : reinterpret_cast<const unsigned char *>(""), len);
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_FILE_LEN, len);
        M_hash_multi_u64_insert_int(dev->driver_store, QX_EPE_KEY_FILE_CTYPE, QX_EPE_CONTENT_BINARY);
    } else if (r.content_type == QX_EPE_CONTENT_XML) {
        // File contents are taken from a binary answer; XML here carries the terminal's error, so
        // this branch ends in ERROR whatever the code. Code "2" is logged as file not found, "1"
        // as a missing path, and another or absent code as a generic failure.
        if (r.body.xml == nullptr) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "missing file/get operation response for file %s", path);
        } else {
            const char *code = M_xml_xpath_text_first(r.body.xml, "//response/text()");
            if (M_str_eq(code, "2"))
                QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "bad params (file not found) %s", path);
            else if (M_str_eq(code, "1"))
                QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "bad params (missing file path)");
            else
                QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "generic fail getting file %s", path);
        }
        s = ERROR;
    } else {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "unknown content type of file %s", path);
        s = ERROR;
    }
    QX_epe_raw_response_clean(&r);
    return s;
}

// ---- credentials ----

bool pre_credentials(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Runs before the file read, because rf_send takes its path from this key. Returning true lets
    // the sub machine start.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_FILE_PATH, "pinpad/files/merchant_config.xml");
    return true;
}

status_t cred_parse(void *data, uint64_t *)
{
    QX_dev_t      *dev = dev_of(data);
    M_hash_dict_t *res = result_dict(dev);
    // Both keys are set to empty first, so the result holds them even when the file cannot be
    // parsed or lacks one of the values.
    M_hash_dict_insert(res, "username", "");
    M_hash_dict_insert(res, "password", "");
    char          err[256];
    // This state also runs after a 404, since rf_recv lets that pass. A document that cannot be
    // built is reported with the reason from err.
    M_xml_node_t *doc = QX_epe_bin_to_xml(dev, err, sizeof(err));
    if (doc == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "failed to read credentials: %s", err);
        return ERROR;
    }
    const char *user = M_xml_xpath_text_first(doc, "//username/text()");
    const char *pass = M_xml_xpath_text_first(doc, "//password/text()");
    // Both values are checked before the flow fails, so one run logs both gaps. With a username
    // but no password, the result holds the username, the password stays empty and the status is
    // ERROR.
    bool        ok   = true;
    if (M_str_isempty(user)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "missing stored username");
        ok = false;
    } else {
        M_hash_dict_insert(res, "username", user);
    }
    if (M_str_isempty(pass)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "missing stored password");
        ok = false;
    } else {
        M_hash_dict_insert(res, "password", pass);
    }
    // user and pass point into the document, so it is destroyed only after they have been inserted
    // into the result.
    M_xml_node_destroy(doc);
    return ok ? NEXT : ERROR;
}

// ---- print ----

status_t print_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = get_str(dev, QX_EPE_KEY_PRINT_TEXT);
    if (M_str_isempty(text)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "No text to print");
        return ERROR;
    }
    uint64_t len = get_uint(dev, QX_EPE_KEY_PRINT_LEN);
    // get_uint gives 0 for an absent key, so a missing length and a stored 0 are refused alike.
    if (len == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Missing print text length");
        return ERROR;
    }
    M_xml_node_t *doc  = M_xml_create_doc();
    // The document is one epos-print element holding the text, a feed of 5 lines and a cut, in the
    // order the printer is to carry them out.
    M_xml_node_t *root = M_xml_create_element("epos-print", doc);
    M_xml_create_element_with_text("text", text, 0, root);
    M_xml_node_t *feed = M_xml_create_element("feed", root);
    M_xml_node_insert_attribute(feed, "line", "5", 0, true);
    M_xml_node_t *cut = M_xml_create_element("cut", root);
    M_xml_node_insert_attribute(cut, "type", "feed", 0, true);
    size_t blen = 0;
    char  *body = M_xml_write(doc, M_XML_WRITER_NONE, &blen);
    // Destroying the document frees its elements too; root, feed and cut must not be used
    // afterwards. body is a separate buffer and lives until the send has returned.
    M_xml_node_destroy(doc);
    int r = QX_epe_send_raw(dev, M_HTTP_METHOD_POST, "epos/service.cgi", QX_EPE_CONTENT_XML,
                            reinterpret_cast<const unsigned char *>(body), blen, k_ms, "print receipt");
    M_free(body);
    return st(r);
}

status_t print_recv(void *data, uint64_t *)
{
    QX_dev_t             *dev = dev_of(data);
    QX_epe_raw_response_t r   = QX_epe_receive_raw(dev, true, "print response");
    status_t              s   = st(r.result);
    if (s != NEXT) {
        QX_epe_raw_response_clean(&r);
        return s;
    }
    // n stays 0 when the answer is not XML or has no body, so those cases share the failure below
    // with a document whose root is not "response".
    size_t         n     = 0;
    M_xml_node_t **nodes = nullptr;
    if (r.content_type == QX_EPE_CONTENT_XML && r.body.xml != nullptr)
        nodes = M_xml_xpath(r.body.xml, "/response", 0, &n);
    if (n != 1) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Invalid response received");
        s = ERROR;
    } else if (!M_str_caseeq(M_xml_node_attribute(nodes[0], "success"), "true")) {
        const char *code = M_xml_node_attribute(nodes[0], "code");
        // The three known codes get a readable text, for example EPTR_COVER_OPEN becomes "Printer
        // door is open". An unknown code is logged as it came, and an empty one as "Unknown
        // error".
        const char *why  = code;
        if (M_str_isempty(code))
            why = "Unknown error";
        else if (M_str_eq(code, "EPTR_REC_EMPTY"))
            why = "Printer is out of paper";
        else if (M_str_eq(code, "EPTR_COVER_OPEN"))
            why = "Printer door is open";
        else if (M_str_eq(code, "EPTR_MECHANICAL"))
            why = "Mechanical error";
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to print: %s", why);
        s = ERROR;
    }
    // Only the array is freed here; the nodes belong to the XML in r and go with the clean that
    // follows.
    M_free(nodes);
    QX_epe_raw_response_clean(&r);
    return s;
}

// ---- reboot ----

bool pre_reboot_notice(void *data, M_state_machine_status_t *, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Puts the notice under the key msg_vars reads, replacing a message stored there before.
    M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_MESSAGE, QX_msg_to_string_dev(dev, 66));
    return true;
}

// The reboot ends before the restart was asked for, or the terminal refused
// it: the terminal stays up, and the wait for its disconnect and the
// reconnect would only turn the failure into a success. A restart announced by an upload is left to the
// framework, which drops it when the operation fails.
void reboot_abandoned(QX_dev_t *dev)
{
    if (!dev->auto_reboot_expected)
        QX_unmark_auto_reboot(dev);
}

status_t post_reboot_notice(void *data, M_state_machine_status_t sub, uint64_t *)
{
    // DONE has to become NEXT: passed on unchanged, it would end the reboot machine before
    // reboot_send. It also arrives when screen_check skipped the notice, so a terminal without the
    // screen app is still restarted.
    if (sub == DONE)
        return NEXT;
    if (sub == ERROR)
        reboot_abandoned(dev_of(data));
    return sub;
}

status_t reboot_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    status_t  s   = st(get1(dev, "platform/restart", "time", "10", "request reboot"));
    // The reconnect delay of 15 seconds is set only once the request has been written. WAIT
    // changes neither the delay nor the reboot mark, as the state will run again.
    if (s == NEXT)
        dev->reboot_info.first_delay_ms = 15000;
    else if (s == ERROR)
        reboot_abandoned(dev);
    return s;
}

status_t reboot_recv(void *data, uint64_t *)
{
    status_t s = st(QX_epe_receive_discard(dev_of(data), true, "reboot response"));
    // The terminal did not confirm the restart, so the mark is dropped as for a failed send. After
    // NEXT it stays and the machine ends DONE.
    if (s == ERROR)
        reboot_abandoned(dev_of(data));
    return s;
}

// ---- clock ----

status_t dt_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    int64_t   t   = 0;
    // t stays 0 when the store or the key is missing. A null path from QX_epe_datetime_path is
    // reported as a missing timestamp, and nothing is sent.
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_get_int(dev->driver_store, QX_EPE_KEY_DATETIME, &t);
    char *path = QX_epe_datetime_path(t);
    if (path == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Missing timestamp to set date/time");
        return ERROR;
    }
    // The path already carries the time, hence the null query; it is freed once the send has
    // returned.
    status_t s = st(QX_epe_send_get(dev, path, nullptr, k_ms, "set date/time"));
    M_free(path);
    return s;
}

status_t dt_recv(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "set date/time response"));
}

} // namespace
} // namespace zorvane::epe::flow

using namespace zorvane::epe::flow;

extern "C" {

M_state_machine_t *QX_epe_flow_cancel(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "cancel", k_flags);
    M_state_machine_insert_state(m, 1, 0, "checking app", cancel_check, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "requesting cancel", cancel_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "receiving cancel", cancel_recv, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_epe_flow_display_msg(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display message", k_flags);
    M_state_machine_insert_state(m, 1, 0, "checking app", screen_check, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "delay before display", msg_delay, nullptr, nullptr);
    // The variables are sent and acknowledged before the page is requested, so that the page finds
    // the new texts when it is drawn.
    M_state_machine_insert_state(m, 3, 0, "set variables", msg_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "set variables response", discard_set_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "display message", msg_show, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "display message response", msg_show_recv, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_epe_flow_display_idle(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "display idle screen", k_flags);
    M_state_machine_insert_state(m, 1, 0, "checking app", screen_check, nullptr, nullptr);
    // Ids need not be consecutive: NEXT goes to the next higher one, so the order here is 1, 7, 8.
    M_state_machine_insert_state(m, 7, 0, "requesting idle screen display", idle_show, nullptr, nullptr);
    M_state_machine_insert_state(m, 8, 0, "receiving idle screen display", idle_recv, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_epe_flow_reset(void)
{
    M_state_machine_t *m      = M_state_machine_create(0, "reset", k_flags);
    M_state_machine_t *cancel = QX_epe_flow_cancel();
    M_state_machine_t *idle   = QX_epe_flow_display_idle();
    // The cancel comes first, so a payment still running is ended before its events and variables
    // are cleared; the idle screen comes last. No post callback is given, so a failed cancel fails
    // the reset.
    M_state_machine_insert_sub_state_machine(m, 1, 0, "cancel hanging EMV txn", cancel, nullptr, nullptr, nullptr,
                                             nullptr);
    M_state_machine_insert_state(m, 2, 0, "requesting any old events", old_events_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "receiving any old events", old_events_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "requesting variable delete", delete_vars_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "receiving variable delete", delete_vars_recv, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 6, 0, "display idle screen", idle, nullptr, nullptr, nullptr, nullptr);
    // Inserting a sub machine copies it, so the templates are destroyed here and m stays complete.
    M_state_machine_destroy(cancel);
    M_state_machine_destroy(idle);
    return m;
}

M_state_machine_t *QX_epe_flow_heartbeat(void) { return request_machine("Heartbeat", hb_send, hb_recv); }

M_state_machine_t *QX_epe_flow_read_file(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "read file", k_flags);
    M_state_machine_insert_state(m, 1, 0, "request file", rf_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "receive file", rf_recv, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_epe_flow_get_credentials(void)
{
    M_state_machine_t *m  = M_state_machine_create(0, "get credentials", k_flags);
    M_state_machine_t *rf = QX_epe_flow_read_file();
    // The read leaves the file in the parameter store, and the parse state picks it up from the
    // device; the two must keep this order.
    M_state_machine_insert_sub_state_machine(m, 1, 0, "read credentials file", rf, pre_credentials, nullptr, nullptr,
                                             nullptr);
    M_state_machine_insert_state(m, 2, 0, "parse XML file", cred_parse, nullptr, nullptr);
    M_state_machine_destroy(rf);
    return m;
}

M_state_machine_t *QX_epe_flow_print(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "print receipt", k_flags);
    M_state_machine_insert_state(m, 1, 0, "send message", print_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "read response", print_recv, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_epe_flow_reboot(void)
{
    M_state_machine_t *m   = M_state_machine_create(0, "reboot", k_flags);
    M_state_machine_t *msg = QX_epe_flow_display_msg();
    // The notice gets a callback on both sides: one supplies its text, the other turns its end
    // into the next step or drops the reboot mark on failure.
    M_state_machine_insert_sub_state_machine(m, 1, 0, "display reboot notification", msg, pre_reboot_notice,
                                             post_reboot_notice, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "request reboot", reboot_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "receive reboot response", reboot_recv, nullptr, nullptr);
    M_state_machine_destroy(msg);
    return m;
}

M_state_machine_t *QX_epe_flow_set_datetime(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "set date/time", k_flags);
    M_state_machine_insert_state(m, 1, 0, "request set date/time", dt_send, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "receive set date/time response", dt_recv, nullptr, nullptr);
    return m;
}

} // extern "C"
