// EPE prompt flows: confirmation, numeric input, menu, list selection and
// amount selection. Each sets the form's variables, shows the form and
// polls "page/event" until the cardholder's answer decides.
#include "devices/drivers/epe/flow/qx_epe_flow_entry.hpp"

#include <zorvane/qx_names.h>

namespace zorvane::epe::flow {
namespace {

// A prompt runs as six ordered steps: send the form's variables, read that reply, show the form,
// read that reply, request an event, read the event. The last two repeat until read_page sees a
// value that settles the prompt. Inputs, the menu choice and the numeric form type travel between
// steps in dev->driver_store, while answers go into the result dictionary. The amount flow chains
// the menu and numeric machines and links them through that store. The overall time limit starts
// after a form is shown and is stopped by the value that settles it.
constexpr uint64_t k_confirm_ms = 600000;
// Numeric and menu forms get 150000 ms, two and a half minutes, against ten minutes for a
// confirmation. Polling again does not restart the limit.
constexpr uint64_t k_form_ms    = 150000;

// What a form's decide callback makes of one event value. With skip, read_page tries the next
// value and finally polls again; decided ends the machine with DONE; failed ends it with ERROR,
// and the callback must have logged the reason because read_page adds none.
enum class verdict { skip, decided, failed };

// Reads a page-event answer. A "no event yet" answer, or events none of
// which decides, sends the machine back to poll_id.
template <typename F>
status_t read_page(QX_dev_t *dev, const char *desc, form f, uint64_t poll_id, uint64_t *next, F decide)
{
    QX_epe_ev_response_t r = QX_epe_receive_page_events(dev, true, desc);
    status_t             s = st(r.result);
    // Any status other than NEXT goes back to the machine unchanged, and the events are not looked
    // at.
    if (s != NEXT) {
        QX_epe_ev_response_clean(&r);
        return s;
    }
    // A "response" code and page events are alternatives: the events are examined only when this
    // code is missing or empty.
    const char *code = r.events != nullptr ? M_hash_dict_get_direct(r.events, "response") : nullptr;
    if (M_str_eq(code, "2")) {
        *next = poll_id;
    } else if (M_str_eq(code, "1")) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR,
                         "Failure while polling for page events: device already busy with another event request");
        // s is still NEXT from the receive, so it has to be overwritten here or the machine would
        // carry on after the error.
        s = ERROR;
    } else if (!M_str_isempty(code)) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR,
                         "Failure while polling for page events: unrecognized response code '%s'", code);
        s = ERROR;
    } else {
        const char *page = form_page(dev, f);
        size_t      n    = 0;
        verdict     v    = verdict::skip;
        // Without an event dictionary n stays 0, the verdict stays skip and the machine polls
        // again.
        if (r.events != nullptr)
            M_hash_dict_multi_len(r.events, page, &n);
        // One answer can hold several values for the page. They are tried in order and the first
        // that is not skipped wins: with "pageclosed" followed by "12345" on the numeric form, the
        // first is passed over and the second becomes the input.
        for (size_t i = 0; i < n && v == verdict::skip; i++)
            v = decide(M_hash_dict_multi_get_direct(r.events, page, i));
        if (v == verdict::skip)
            *next = poll_id;
        else if (v == verdict::failed)
            s = ERROR;
        else
            s = DONE;
    }
    // The values given to decide point into r.events, so the response may be released only after
    // the loop. A callback that keeps a value has to store a copy.
    QX_epe_ev_response_clean(&r);
    return s;
}

// Serves as state 2 of the confirmation, numeric and menu machines. Only the outcome of the reply
// counts, since its content is dropped.
status_t discard_vars(void *data, uint64_t *)
{
    return st(QX_epe_receive_discard(dev_of(data), true, "set vars response"));
}

// Common end of the three set-vars steps. It adds the device's current language to the form's own
// variables; callers hand v over here and do not touch it afterwards.
status_t post_vars(QX_dev_t *dev, M_hash_dict_t *v)
{
    M_hash_dict_insert(v, "LanguageCode", QX_lang_to_string_lower(QX_dev_get_current_language(dev)));
    return st(QX_epe_send_post(dev, "variable/set", v, nullptr, k_ms, "set vars"));
}

status_t show(QX_dev_t *dev, form f, const char *desc)
{
    return st(get1(dev, "page/show", "path", form_page(dev, f), desc));
}

// Starts the overall limit only after the show request was answered successfully, so the time
// spent setting variables and opening the form is not taken from the cardholder.
status_t show_recv(QX_dev_t *dev, const char *desc, uint64_t ms)
{
    status_t s = st(QX_epe_receive_discard(dev, true, desc));
    if (s == NEXT)
        overall_start(dev, ms);
    return s;
}

// Only sends the event request. The answer is read by the state that follows, which may send the
// machine back here.
status_t poll(QX_dev_t *dev, const char *desc) { return st(get1(dev, "page/event", "timeout", "1", desc)); }

// The list still belongs to driver_store, so callers must not free it. Null means that no entries
// were stored.
const M_list_str_t *entries(QX_dev_t *dev)
{
    void *p = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_vp(dev->driver_store, QX_EPE_KEY_MENU_ENTRIES, &p))
        return nullptr;
    return static_cast<const M_list_str_t *>(p);
}

// Borrowed from driver_store like the menu entries. The positions in this list matter, because
// amount_process uses the menu choice as an index into it.
const M_list_u64_t *presets(QX_dev_t *dev)
{
    void *p = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_vp(dev->driver_store, QX_EPE_KEY_MENU_VALUES, &p))
        return nullptr;
    return static_cast<const M_list_u64_t *>(p);
}

// Tells a stored 0 from a missing key. That matters for the menu choice, where 0 is the first
// entry.
bool have_uint(QX_dev_t *dev, uint64_t key, uint64_t *out)
{
    return dev->driver_store != nullptr && M_hash_multi_u64_get_uint(dev->driver_store, key, out);
}

// ---- confirmation ----

status_t confirm_vars(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    const char *msg = get_str(dev, QX_EPE_KEY_MESSAGE);
    // A confirmation without text is refused before anything is sent to the terminal.
    if (M_str_isempty(msg)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Can't show confirm screen, no prompt set");
        return ERROR;
    }
    M_hash_dict_t *v    = vars();
    char          *nice = QX_epe_strdup_nice(msg);
    M_hash_dict_insert(v, "Message", nice != nullptr ? nice : "");
    // The dictionary holds its own copy of the text, so the temporary string can be freed straight
    // away.
    M_free(nice);
    // Both buttons are switched on because confirm_recv accepts an answer from either.
    M_hash_dict_insert(v, "NoBtnOn", "1");
    M_hash_dict_insert(v, "YesBtnOn", "1");
    QX_epe_set_type_and_amount_strings(v, dev);
    return post_vars(dev, v);
}

status_t confirm_show(void *data, uint64_t *) { return show(dev_of(data), form::confirm, "show confirm screen"); }
status_t confirm_show_recv(void *data, uint64_t *)
{
    return show_recv(dev_of(data), "show confirm screen response", k_confirm_ms);
}
status_t confirm_poll(void *data, uint64_t *) { return poll(dev_of(data), "confirm screen event request"); }

// Cancel and Clear count as a "no" here, so refusing still ends the machine with DONE. The caller
// has to read "confirmed" from the result to learn the answer. The 5 is the id of the poll state
// in QX_epe_flow_confirm.
status_t confirm_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    return read_page(dev, "confirm screen event response", form::confirm, 5, next, [dev](const char *v) {
        const char *yn = nullptr;
        if (M_str_caseeq(v, "Yes") || M_str_caseeq(v, "Enter"))
            yn = "yes";
        else if (M_str_caseeq(v, "No") || M_str_caseeq(v, "Cancel") || M_str_caseeq(v, "Clear"))
            yn = "no";
        if (yn == nullptr)
            return verdict::skip;
        overall_stop(dev);
        M_hash_dict_insert(result_dict(dev), "confirmed", yn);
        return verdict::decided;
    });
}

// ---- numeric input ----

struct input_form {
    // Sent as PromptNum. It is not the row number: form type 5 sends prompt "2".
    const char *prompt;
    // Sent as NumberTemplate, the input pattern for the form.
    const char *tmpl;
};
// Indexed directly by form type, so the order of the rows is fixed. Row 0 is a filler, as type 0
// is refused. The amount flow depends on rows 4 and 6 being money templates and row 5 being the
// percent template.
constexpr input_form k_inputs[] = {
    {nullptr, nullptr},           {"3", "(000) 000-0000"}, {"5", "99999999999999990"}, {"4", "00000"},
    {"1", "$9999999999.90"},      {"2", "9990%"},          {"6", "$9999999999.90"},    {"7", "$9999999999.90"},
};

status_t input_vars(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = get_uint(dev, QX_EPE_KEY_FORM_TYPE);
    // 0 is treated as no type given, which keeps the null strings of row 0 from being used.
    if (type == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Input type missing.");
        return ERROR;
    }
    // The table ends at row 7, so a larger type would read past it.
    if (type > 7) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Unsupported input type.");
        return ERROR;
    }
    M_hash_dict_t *v = vars();
    M_hash_dict_insert(v, "PromptNum", k_inputs[type].prompt);
    M_hash_dict_insert(v, "NumberTemplate", k_inputs[type].tmpl);
    return post_vars(dev, v);
}

status_t input_show(void *data, uint64_t *) { return show(dev_of(data), form::number, "show numeric input prompt"); }
status_t input_show_recv(void *data, uint64_t *)
{
    return show_recv(dev_of(data), "show numeric input response", k_form_ms);
}
status_t input_poll(void *data, uint64_t *) { return poll(dev_of(data), "numeric input event request"); }

// Unlike the confirmation, Cancel is a failure here. Clear and Enter do not settle the prompt, and
// polling goes on.
status_t input_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    return read_page(dev, "numeric input event response", form::number, 5, next, [dev](const char *v) {
        // Whatever is not filtered out here, apart from Cancel, is stored as the typed number. A
        // further control word sent by the page would have to be added to this test.
        if (M_str_isempty(v) || M_str_caseeq(v, "pageclosed") || M_str_caseeq(v, "Enter") || M_str_caseeq(v, "Clear"))
            return verdict::skip;
        overall_stop(dev);
        if (M_str_caseeq(v, "Cancel")) {
            // The result is filled in as well as the error, so "input" reads "Cancel" after a
            // cancelled prompt.
            M_hash_dict_insert(result_dict(dev), "input", "Cancel");
            QX_epe_log_error(dev, QX_RESULT_CANCEL, "Cancelled");
            return verdict::failed;
        }
        M_hash_dict_insert(result_dict(dev), "input", v);
        return verdict::decided;
    });
}

// ---- menu ----

status_t menu_vars(void *data, uint64_t *)
{
    QX_dev_t           *dev = dev_of(data);
    const M_list_str_t *l   = entries(dev);
    size_t              n   = M_list_str_len(l);
    // A missing list and an empty one both end up here.
    if (n == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "No menu entries specified");
        return ERROR;
    }
    M_buf_t *list = M_buf_create();
    for (size_t i = 0; i < n; i++) {
        const char *e   = M_list_str_at(l, i);
        const char *bad = nullptr;
        // The entries are sent as one comma-separated string, so a comma inside an entry would
        // split it in two and shift the numbers of those after it. A double quote is refused as
        // well.
        for (const char *p = e; p != nullptr && *p != '\0' && bad == nullptr; p++) {
            if (*p == ',' || *p == '"')
                bad = p;
        }
        if (bad != nullptr) {
            // bad points into the stored entry and not into the buffer, so it can still be printed
            // after the buffer is cancelled.
            M_buf_cancel(list);
            QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Invalid character ('%c') in item %zu", *bad, i);
            return ERROR;
        }
        char *nice = QX_epe_strdup_nice(e);
        M_buf_add_str(list, nice != nullptr ? nice : "");
        // The separator follows the last entry too: "A" and "B" become "A,B,".
        M_buf_add_byte(list, ',');
        M_free(nice);
    }
    char *joined = M_buf_finish_str(list, nullptr);
    char *title  = QX_epe_strdup_nice(get_str(dev, QX_EPE_KEY_MENU_TITLE));

    M_hash_dict_t *v = vars();
    M_hash_dict_insert(v, "Message", title != nullptr ? title : "");
    M_hash_dict_insert(v, "MenuList", joined);
    M_free(title);
    M_free(joined);
    return post_vars(dev, v);
}

status_t menu_show(void *data, uint64_t *) { return show(dev_of(data), form::menu, "show menu selection screen"); }

// Reads the raw body instead of using show_recv, because this form reports trouble as a
// one-character text.
status_t menu_show_recv(void *data, uint64_t *)
{
    QX_dev_t             *dev = dev_of(data);
    QX_epe_raw_response_t r   = QX_epe_receive_raw(dev, true, "show menu selection screen response");
    status_t              s   = st(r.result);
    if (s != NEXT) {
        QX_epe_raw_response_clean(&r);
        return s;
    }
    overall_start(dev, k_form_ms);
    if (r.content_type != QX_EPE_CONTENT_TEXT) {
        QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failure receiving show menu selection response");
        s = ERROR;
    } else {
        // The length comes first, as the body may be absent. An empty body counts as success.
        size_t      len  = r.body.text != nullptr ? M_parser_len(r.body.text) : 0;
        const char *body = len > 0 ? reinterpret_cast<const char *>(M_parser_peek(r.body.text)) : "";
        // "1" means the menu could not be shown, another single digit is accepted, and a single
        // character that is no digit is an error. "10" fails on its length alone.
        if (len == 1) {
            if (body[0] == '1') {
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Cannot display menu selection screen");
                s = ERROR;
            } else if (!M_chr_isdigit(body[0])) {
                QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to read error response code");
                s = ERROR;
            }
        } else if (len > 1) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR, "Invalid error length received (expected 1, received %zu",
                             len);
            s = ERROR;
        }
    }
    QX_epe_raw_response_clean(&r);
    return s;
}

status_t menu_poll(void *data, uint64_t *) { return poll(dev_of(data), "request menu selection event"); }

// Turns the 1-based number sent by the terminal into the 0-based choice that list_post and
// amount_process read.
status_t menu_recv(void *data, uint64_t *next)
{
    QX_dev_t           *dev = dev_of(data);
    const M_list_str_t *l   = entries(dev);
    size_t              n   = M_list_str_len(l);
    // The entry count is needed for the range check, so the answer is not even received without a
    // list.
    if (n == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "No menu entries specified");
        return ERROR;
    }
    return read_page(dev, "menu selection event response", form::menu, 5, next, [dev, l, n](const char *v) {
        if (M_str_caseeq(v, "Cancel") || M_str_caseeq(v, "Clear")) {
            overall_stop(dev);
            QX_epe_log_error(dev, QX_RESULT_CANCEL, "Cancelled");
            return verdict::failed;
        }
        int64_t     idx = 0;
        const char *end = nullptr;
        // The whole value must be a number. "3x" leaves text behind the digits and is skipped,
        // just like a word the menu does not know.
        if (M_str_isempty(v) || M_str_to_int64_ex(v, M_str_len(v), 10, &idx, &end) != M_STR_INT_SUCCESS ||
            (end != nullptr && *end != '\0'))
            return verdict::skip;
        overall_stop(dev);
        // With 5 entries, "1" to "5" are valid, while "0" and "6" end the prompt with an error
        // instead of another poll.
        if (idx < 1 || static_cast<uint64_t>(idx) > n) {
            QX_epe_log_error(dev, QX_RESULT_DEVICE_ERROR,
                             "Failure during menu selection: selected index '%s' is out of range", v);
            return verdict::failed;
        }
        // "3" is stored as 2. driver_store cannot be null at this point, since the entries were
        // read from it.
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_MENU_CHOICE, static_cast<uint64_t>(idx - 1));
        QX_dev_log(dev, QX_LOG_INFO, "selected entry %d: %s", static_cast<int>(idx),
                   M_list_str_at(l, static_cast<size_t>(idx - 1)));
        return verdict::decided;
    });
}

// ---- list selection ----

status_t list_post(void *data, M_state_machine_status_t sub, uint64_t *)
{
    // Failures and other outcomes of the menu machine pass through untouched. A choice is looked
    // up only after DONE.
    if (sub != DONE)
        return sub;
    QX_dev_t *dev = dev_of(data);
    uint64_t  idx = 0;
    if (!have_uint(dev, QX_EPE_KEY_MENU_CHOICE, &idx)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "menu selection missing");
        return ERROR;
    }
    char buf[32];
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(idx));
    // The caller receives the 0-based index as text, so the first entry gives "0".
    M_hash_dict_insert(result_dict(dev), "idx", buf);
    return NEXT;
}

// ---- amount selection ----

status_t amount_setup(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  kind = get_uint(dev, QX_EPE_KEY_AMOUNT_KIND);
    bool      other = get_bool(dev, QX_EPE_KEY_AMOUNT_OTHER);
    // Kind 1 offers percentages and kind 2 offers money amounts. 0 counts as not given.
    if (kind == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "No amount selection type specified");
        return ERROR;
    }
    const M_list_u64_t *p = presets(dev);
    size_t              n = M_list_u64_len(p);
    // With no presets there is nothing to choose from, so the menu is skipped. That works only if
    // a freely typed value is allowed.
    if (n == 0) {
        if (!other) {
            QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Amount selection values missing");
            return ERROR;
        }
        if (kind != 1 && kind != 2) {
            QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "unrecognized amount selection type");
            return ERROR;
        }
        // Leaves the form type for input_vars and jumps to the freeform input state, past the menu
        // and process_selection states: 5 asks for a percentage, 6 for an amount.
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_FORM_TYPE, kind == 1 ? 5 : 6);
        *next = 4;
        return NEXT;
    }
    if (kind != 1 && kind != 2) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "unrecognized amount selection type");
        return ERROR;
    }
    // Entries are added in preset order, so a menu index below n is also the index of its preset.
    // Sorting this list would break amount_process.
    M_list_str_t *items = M_list_str_create(M_LIST_STR_NONE);
    char          buf[128];
    for (size_t i = 0; i < n; i++) {
        unsigned long long val = static_cast<unsigned long long>(M_list_u64_at(p, i));
        if (kind == 1)
            M_snprintf(buf, sizeof(buf), "%llu%%", val);
        else
            M_snprintf(buf, sizeof(buf), " $%llu ", val);
        M_list_str_insert(items, buf);
    }
    if (other) {
        const char *o = QX_msg_to_string_dev(dev, 24);
        // Percent menus get two extra entries and amount menus one. Presets 15, 18 and 20 take
        // indexes 0 to 2, and the extras take 3 and 4, which amount_process maps to form types 5
        // and 4. The order here and there must agree.
        if (kind == 1) {
            M_snprintf(buf, sizeof(buf), "%s (%s)", o, QX_msg_to_string_dev(dev, 68));
            M_list_str_insert(items, buf);
            M_snprintf(buf, sizeof(buf), "%s (%s)", o, QX_msg_to_string_dev(dev, 69));
            M_list_str_insert(items, buf);
        } else {
            M_list_str_insert(items, o);
        }
    }
    M_hash_multi_u64_insert_str(dev->driver_store, QX_EPE_KEY_MENU_TITLE, QX_msg_to_string_dev(dev, kind == 1 ? 18 : 20));
    // The store takes over the list and frees it through this callback, so it is not destroyed
    // here.
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_EPE_KEY_MENU_ENTRIES, items,
                               [](void *x) { M_list_str_destroy(static_cast<M_list_str_t *>(x)); });
    return NEXT;
}

// Works out from the index alone whether a preset or an extra entry was picked. A preset writes
// its result and ends the machine with DONE; an extra entry sets the form type and moves on to
// freeform input.
status_t amount_process(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  kind = get_uint(dev, QX_EPE_KEY_AMOUNT_KIND);
    uint64_t  i    = 0;
    if (!have_uint(dev, QX_EPE_KEY_MENU_CHOICE, &i)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "menu selection missing");
        return ERROR;
    }
    const M_list_u64_t *p = presets(dev);
    if (p == nullptr) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "amount values missing");
        return ERROR;
    }
    size_t n = M_list_u64_len(p);
    char   buf[48];
    // From here on kind is 2 or 1, because amount_setup has already refused other kinds.
    if (kind == 2) {
        if (i > n) {
            QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "mismatch: selected index out of range");
            return ERROR;
        }
        // The one extra entry sits right behind the presets: with 10 and 20 stored, index 2 is the
        // freeform choice.
        if (i == n) {
            M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_FORM_TYPE, 6);
            *next = 4;
            return NEXT;
        }
        // Two zeros are appended as text instead of multiplying by 100, so a large preset cannot
        // overflow. The entry shown as " $20 " gives "2000".
        M_snprintf(buf, sizeof(buf), "%llu00", static_cast<unsigned long long>(M_list_u64_at(p, i)));
        M_hash_dict_insert(result_dict(dev), "amount", buf);
        return DONE;
    }
    // Two extra entries follow the percent presets, so n and n + 1 are still valid.
    if (i > n + 1) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "mismatch: selected index out of range");
        return ERROR;
    }
    if (i >= n) {
        // With three presets, index 3 asks for a percentage and index 4 for an amount.
        M_hash_multi_u64_insert_uint(dev->driver_store, QX_EPE_KEY_FORM_TYPE, i == n ? 5 : 4);
        *next = 4;
        return NEXT;
    }
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(M_list_u64_at(p, i)));
    M_hash_dict_insert(result_dict(dev), "percent", buf);
    return DONE;
}

// Moves the typed value from "input" to the key that a preset would have filled, so the caller
// finds "percent" or "amount" whichever way the value was chosen.
status_t amount_freeform(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = 0;
    if (!have_uint(dev, QX_EPE_KEY_FORM_TYPE, &type) || type == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "freeform input type missing (other amount selection)");
        return ERROR;
    }
    M_hash_dict_t *res = result_dict(dev);
    const char    *in  = M_hash_dict_get_direct(res, "input");
    if (!M_str_isempty(in)) {
        // in points into the dictionary that is about to change, so the value is copied before the
        // insert.
        char *copy = M_strdup(in);
        M_hash_dict_insert(res, type == 5 ? "percent" : "amount", copy);
        M_free(copy);
    }
    // Removed even when it was empty; in that case the result holds neither a percentage nor an
    // amount from this step.
    M_hash_dict_remove(res, "input");
    return NEXT;
}

} // namespace

// Runs a form's event step without its machine. next is written only when another poll is needed,
// so the caller should preset it to tell the cases apart.
status_t entry::page_event(QX_dev_t *dev, form f, uint64_t *next)
{
    switch (f) {
        case form::confirm:
            return confirm_recv(dev, next);
        case form::number:
            return input_recv(dev, next);
        case form::menu:
        default:
            return menu_recv(dev, next);
    }
}

// The null is harmless because menu_show_recv ignores its second argument.
status_t entry::menu_shown(QX_dev_t *dev) { return menu_show_recv(dev, nullptr); }

} // namespace zorvane::epe::flow

using namespace zorvane::epe::flow;

extern "C" {

// The steps run in id order as long as they return NEXT. Id 5 is repeated in confirm_recv, so
// renumbering the states means changing it there too.
M_state_machine_t *QX_epe_flow_confirm(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "request user confirmation", k_flags);
    M_state_machine_insert_state(m, 1, 0, "set vars", confirm_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "set vars response", discard_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "show confirm screen", confirm_show, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "show confirm screen response", confirm_show_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "request confirm screen event (poll)", confirm_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "receive confirm screen event", confirm_recv, nullptr, nullptr);
    return m;
}

// Needs the form type in driver_store beforehand, either from the caller or from the amount flow.
// input_recv returns to id 5.
M_state_machine_t *QX_epe_flow_input(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "input", k_flags);
    M_state_machine_insert_state(m, 1, 0, "set vars", input_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "set vars response", discard_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "show numeric input", input_show, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "show numeric input response", input_show_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "request numeric input event (poll)", input_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "receive numeric input event", input_recv, nullptr, nullptr);
    return m;
}

// Ends with the choice in driver_store and not in the result dictionary. The list and amount
// machines built on it turn that into a result.
M_state_machine_t *QX_epe_flow_menu(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "menu selection", k_flags);
    M_state_machine_insert_state(m, 1, 0, "set vars", menu_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 2, 0, "set vars response", discard_vars, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "show selection menu", menu_show, nullptr, nullptr);
    M_state_machine_insert_state(m, 4, 0, "show selection menu response", menu_show_recv, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "request menu selection event (poll)", menu_poll, nullptr, nullptr);
    M_state_machine_insert_state(m, 6, 0, "receive menu selection event", menu_recv, nullptr, nullptr);
    return m;
}

M_state_machine_t *QX_epe_flow_select_list(void)
{
    M_state_machine_t *m    = M_state_machine_create(0, "list selection", k_flags);
    M_state_machine_t *menu = QX_epe_flow_menu();
    M_state_machine_insert_sub_state_machine(m, 7, 0, "do menu selection", menu, nullptr, list_post, nullptr, nullptr);
    // The parent keeps its own duplicate of the inserted machine, so this one has to be destroyed
    // here.
    M_state_machine_destroy(menu);
    return m;
}

// Ids 2 and 4 hold whole machines with their own numbering, so the poll id 5 inside them does not
// clash with state 5 here. The jumps to 4 in amount_setup and amount_process refer to this
// numbering.
M_state_machine_t *QX_epe_flow_select_amount(void)
{
    M_state_machine_t *m     = M_state_machine_create(0, "amount selection", k_flags);
    M_state_machine_t *menu  = QX_epe_flow_menu();
    M_state_machine_t *input = QX_epe_flow_input();
    M_state_machine_insert_state(m, 1, 0, "setup menu", amount_setup, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 2, 0, "do menu selection", menu, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 3, 0, "process selection results", amount_process, nullptr, nullptr);
    M_state_machine_insert_sub_state_machine(m, 4, 0, "do freeform input", input, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_insert_state(m, 5, 0, "process freeform input results", amount_freeform, nullptr, nullptr);
    M_state_machine_destroy(menu);
    M_state_machine_destroy(input);
    return m;
}

} // extern "C"
