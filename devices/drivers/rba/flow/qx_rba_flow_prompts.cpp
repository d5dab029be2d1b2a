// Cardholder prompts of the RBA and UPP drivers: confirm, input, select
// amount and select list.
#include "devices/drivers/rba/flow/qx_rba_flow_card.hpp"

namespace zorvane::rba::card {

namespace {

// Arrives as the selected key when the cardholder cancels; confirm_end and amt_percent_process
// both turn it into a cancel result.
constexpr char ESC = 0x1B;

// Pre hook of the pole step: the transaction type and amount line.
bool prompt_pole_pre(void *data, status_t *status, uint64_t *)
{
    // Returning true runs the pole step. With nothing to show, false skips it, and the status NEXT
    // lets the machine go on as if the step had succeeded.
    QX_dev_t *dev = dev_of(data);
    if (gen_pole(dev))
        return true;
    *status = NEXT;
    return false;
}

// ---- confirm ----------------------------------------------------------------------

status_t confirm_start(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = key_str(dev, QX_RBA_PARAM_TEXT);
    M_buf_t    *msg  = M_buf_create();
    M_buf_add_str(msg, "24.QFAMTV.K3Z");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "TPROMPTLINE1,");
    // An unset or empty text is sent as one blank, so the prompt line element has a value in
    // either case.
    M_buf_add_str(msg, text != nullptr && *text != '\0' ? text : " ");
    // Only RBA terminals with firmware above 229999 get the explicit commands for the yes and no
    // buttons; UPP and older RBA requests end after the prompt text.
    if (!is_upp(dev) && priv(dev)->firmware > 229999) {
        M_buf_add_byte(msg, FS);
        M_buf_add_str(msg, "Bbtny,S");
        M_buf_add_byte(msg, FS);
        M_buf_add_str(msg, "Bbtnn,S");
        M_buf_add_byte(msg, FS);
    }
    send_buf(dev, msg);
    const char *lng = key_str(dev, QX_RBA_PARAM_TEXT_LONG);
    bool        touch = is_upp(dev) ? QX_dev_upp_has_touch_screen(dev) : QX_dev_rba_has_touch_screen(dev);
    // The long text is an extra: without pole support or a touch screen it is left out silently,
    // and the short prompt is still shown.
    if (lng != nullptr && *lng != '\0' && can_pole(var(dev), priv(dev)->model) && touch) {
        if (is_upp(dev)) {
            M_buf_t *p = M_buf_create();
            M_buf_add_str(p, "28.90000104");
            M_buf_add_str(p, lng);
            send_buf(dev, p);
        } else {
            size_t num   = 0;
            // UPP takes the long text in one message, while RBA needs one message per line: "A\nB"
            // becomes two messages with the same prefix, sent in order.
            char **lines = M_str_explode_str('\n', lng, &num);
            for (size_t i = 0; i < num; i++) {
                M_buf_t *p = M_buf_create();
                M_buf_add_str(p, "28.90000104");
                M_buf_add_str(p, lines[i]);
                send_buf(dev, p);
            }
            M_str_explode_free(lines, num);
        }
    }
    QX_dev_start_timeout(dev, 600000);
    return NEXT;
}

// read_selection does the waiting and the first checks; what it returns other than NEXT is passed
// on as it is. The key is the second character of the text. A carriage return counts as yes, and
// "no" is a successful result, unlike a cancel.
status_t confirm_end(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    status_t  got = read_selection(dev, &m);
    if (got != NEXT)
        return got;
    std::string_view t = m.text();
    char k = t[1];
    if (k == '\r' || k == 'Y' || k == 'y') {
        res_set(dev, "confirmed", "yes");
        return NEXT;
    }
    if (k == 'N' || k == 'n') {
        res_set(dev, "confirmed", "no");
        return NEXT;
    }
    if (k == ESC) {
        fail(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)", static_cast<unsigned>(static_cast<unsigned char>(k)));
    return ERROR;
}

// ---- input ------------------------------------------------------------------------

struct num_fmt {
    // The three numbers go into the request with fixed widths of 2, 2 and 3 digits, so values must
    // stay below 100, 100 and 1000. The format string is added as plain text; its percent signs
    // are meant for the terminal, not for printf.
    unsigned    min, max, prompt;
    const char *fmt;
};
// Rows 0 to 2 belong to input types 1 to 3, and row 3 is shared by types 4 to 6. input_start does
// this mapping, so the order of the rows matters.
constexpr num_fmt k_num[] = {
    {1, 10, 202, "%m10%M10%dl%f(%o   %f) %o   %f-%o    "},
    {1, 20, 235, "%m1%M20"},
    {5, 9, 251, "%z%m5%M9"},
    {1, 20, 19, "%m0%M8%o %h,%o  %s$%o0%f.%o00"},
};

// Tells whether a message 21 request needs one more separator at its end: true for RBA firmware up
// to 50299, never for UPP.
bool old_fs(QX_dev_t *dev)
{
    return !is_upp(dev) && priv(dev)->firmware <= 50299;
}

bool alpha_model(int32_t model)
{
    // iPP350, iSC250, iSC350, iSC480, iMP657 family, iWL25.
    return model == 2 || model == 4 || model == 8 || model == 32 || model == 256 || model == 2048;
}

// Type 7 asks for text with message 27, the other types for numbers with message 21. input_end
// repeats the test on type 7 to know which reply to wait for, so both must agree.
status_t input_start(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = key_uint(dev, QX_RBA_PARAM_INPUT_TYPE);
    if (type == 0) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Missing input type");
        return ERROR;
    }
    M_buf_t *msg = M_buf_create();
    if (type == 7) {
        // The model is checked for RBA only. The buffer exists by now and has not been handed to
        // send_buf, so this path has to cancel it.
        if (!is_upp(dev) && !alpha_model(priv(dev)->model)) {
            M_buf_cancel(msg);
            fail(dev, QX_RESULT_DEVICE_ERROR, "Does does not support alpha input");
            return ERROR;
        }
        M_buf_add_str(msg, "27.005402212");
        M_buf_add_byte(msg, FS);
        M_buf_add_byte(msg, FS);
        M_buf_add_str(msg, "ALPHA.K3Z");
    } else if (type >= 1 && type <= 6) {
        const num_fmt &f = k_num[type >= 4 ? 3 : type - 1];
        // Type 1 gives 21.00110202: minimum 01, maximum 10, prompt 202.
        M_bprintf(msg, "21.0%02u%02u%03u", f.min, f.max, f.prompt);
        M_buf_add_byte(msg, FS);
        M_buf_add_str(msg, f.fmt);
        if (old_fs(dev))
            M_buf_add_byte(msg, FS);
    } else {
        M_buf_add_str(msg, "21.0");
        if (old_fs(dev))
            M_buf_add_byte(msg, FS);
    }
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

// Waits for the message that fits the input type, then splits the text into a status character and
// the entered value: 0 is an entry, 1 a cancel, and the others are errors.
status_t input_end(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = key_uint(dev, QX_RBA_PARAM_INPUT_TYPE);
    message   m;
    if (!next_response(dev, type == 7 ? 27 : 21, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t = m.text();
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        return ERROR;
    }
    if (t[0] == '1') {
        fail(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    if (t[0] != '0') {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Bad response (%c)", t[0]);
        return ERROR;
    }
    std::string_view v   = t.substr(1);
    // The view has no terminator of its own, so the value is copied into a string first. For types
    // 4 to 6 an empty entry is reported as "0": a reply of just the status 0 gives the input "0".
    char            *val = M_strdup_max(v.data(), v.size());
    res_set(dev, "input", (*val == '\0' && type >= 4 && type <= 6) ? "0" : val);
    M_free(val);
    return NEXT;
}

// ---- select amount ----------------------------------------------------------------

enum : uint64_t { A_START = 1, A_POLE, A_DETERMINE, A_PERCENT, A_PERCENT_PROCESS, A_OTHER, A_OTHER_PROCESS };

// Borrowed from the driver store and null when no presets were given; preset() and amt_determine
// handle both null and an empty list.
const M_list_u64_t *presets(QX_dev_t *dev)
{
    void *p = nullptr;
    M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_AMOUNT_PRESETS, &p);
    return static_cast<const M_list_u64_t *>(p);
}

// Preset i (0 to 2), or -1 when there is none.
int64_t preset(QX_dev_t *dev, size_t i)
{
    // The -1 stands for a missing preset: add_button hides such a button, and amt_percent_process
    // asks for another amount instead. A preset of 0 is a real value and keeps its button.
    const M_list_u64_t *l = presets(dev);
    if (l == nullptr || i >= M_list_u64_len(l))
        return -1;
    return static_cast<int64_t>(M_list_u64_at(l, i));
}

// Capability bits of the connected terminal. In this flow 0x2000 allows the preset screen and
// 0x4000 the free entry; RBA needs the firmware as well as the model to tell.
uint32_t dev_caps(QX_dev_t *dev)
{
    return is_upp(dev) ? QX_dev_upp_caps_for(priv(dev)->model) : QX_dev_rba_caps_for(priv(dev)->model, priv(dev)->firmware);
}

bool tip(QX_dev_t *dev)
{
    return key_uint(dev, QX_RBA_PARAM_AMOUNT_KIND) == 1;
}

// The value is written as it comes, so callers scale it first. The flag picks the result key:
// "percent" for a tip preset, "amount" for the rest, including a tip typed in by hand.
void store_amount(QX_dev_t *dev, bool percent, uint64_t v)
{
    char buf[32];
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(v));
    res_set(dev, percent ? "percent" : "amount", buf);
}

// 0x6000 covers both capability bits. A terminal with neither cannot ask at all, so the flow ends
// at once with success and a zero result.
status_t amt_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if ((dev_caps(dev) & 0x6000) == 0) {
        res_set(dev, tip(dev) ? "percent" : "amount", "0");
        return DONE;
    }
    return NEXT;
}

// Decides whether the presets are worth showing. With no list, or only zeros, the flow jumps to
// free entry if the caller allows other amounts, and fails otherwise.
status_t amt_determine(void *data, uint64_t *next)
{
    QX_dev_t           *dev = dev_of(data);
    const M_list_u64_t *l   = presets(dev);
    const char         *err = nullptr;
    if (l == nullptr || M_list_u64_len(l) == 0) {
        err = "No amounts specified";
    } else {
        bool all0 = true;
        // Only the first three presets have buttons, so only these are tested: 0, 5, 10 passes,
        // while 0, 0, 0, 25 counts as all zero.
        for (size_t i = 0; i < M_list_u64_len(l) && i < 3; i++)
            all0 = all0 && M_list_u64_at(l, i) == 0;
        if (all0)
            err = "All amounts cannot be 0";
    }
    if (err == nullptr)
        return NEXT;
    if (key_bool(dev, QX_RBA_PARAM_AMOUNT_OTHER)) {
        *next = A_OTHER;
        return NEXT;
    }
    fail(dev, QX_RESULT_INVALIDUSE, "%s", err);
    return ERROR;
}

// Adds two commands for one button: its visibility, S or H, and its label. A preset of 20 gives
// the label $20, or 20% for a tip. Hidden buttons get a label as well.
void add_button(M_buf_t *msg, const char *name, int64_t v, bool is_tip)
{
    M_buf_add_str(msg, name);
    M_buf_add_str(msg, v < 0 ? ",H" : ",S");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, name);
    M_buf_add_byte(msg, ',');
    // Labels stop at 999, and amt_percent_process limits the result in the same way, so the
    // cardholder is charged what the button showed.
    int64_t shown = v > 999 ? 999 : v;
    if (is_tip)
        M_bprintf(msg, "%lld%%", static_cast<long long>(shown));
    else
        M_bprintf(msg, "$%lld", static_cast<long long>(shown));
    M_buf_add_byte(msg, FS);
}

// Builds the preset screen. Without bit 0x2000 it goes to free entry when other amounts are
// allowed, and ends with zero when they are not. As amt_start let the flow pass, bit 0x4000 must
// then be set, so amt_other can ask.
status_t amt_percent(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    bool      is_tip = tip(dev);
    if ((dev_caps(dev) & 0x2000) == 0) {
        if (key_bool(dev, QX_RBA_PARAM_AMOUNT_OTHER)) {
            *next = A_OTHER;
            return NEXT;
        }
        res_set(dev, is_tip ? "percent" : "amount", "0");
        return DONE;
    }
    M_buf_t *msg = M_buf_create();
    M_buf_add_str(msg, "24.QFASEL.K3Z");
    M_buf_add_byte(msg, FS);
    if (!is_upp(dev) && (priv(dev)->model == 512 || priv(dev)->model == 1)) {
        // The line may be null and is then sent as empty text. It belongs to this function and is
        // freed once it has been added.
        char *line = type_amount_text(dev);
        M_buf_add_str(msg, "TPROMPTLINE0,");
        M_buf_add_str(msg, line != nullptr ? line : "");
        M_buf_add_byte(msg, FS);
        M_free(line);
    }
    M_buf_add_str(msg, "TPROMPTLINE1,");
    M_buf_add_str(msg, QX_msg_to_string_dev(dev, is_tip ? 17 : 20));
    M_buf_add_str(msg, "?");
    M_buf_add_byte(msg, FS);
    uint32_t buttons = is_upp(dev) ? QX_dev_upp_num_buttons(dev) : QX_dev_rba_num_buttons(dev);
    if (buttons > 4) {
        M_buf_add_str(msg, "Bbtnn,S");
        M_buf_add_byte(msg, FS);
        M_buf_add_str(msg, "Bbtnn,");
        M_buf_add_str(msg, QX_msg_to_string_dev(dev, 16));
        M_buf_add_byte(msg, FS);
    }
    // The button for other amounts is hidden, not left out, when the caller does not allow them.
    // Its label is sent in both cases.
    M_buf_add_str(msg, key_bool(dev, QX_RBA_PARAM_AMOUNT_OTHER) ? "Bbtno,S" : "Bbtno,H");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "Bbtno,");
    M_buf_add_str(msg, QX_msg_to_string_dev(dev, 24));
    M_buf_add_byte(msg, FS);
    add_button(msg, "Bbtna", preset(dev, 0), is_tip);
    add_button(msg, "Bbtnb", preset(dev, 1), is_tip);
    add_button(msg, "Bbtnc", preset(dev, 2), is_tip);
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

// Maps the pressed button to a preset. A stored preset ends the machine with DONE, because NEXT
// would run on into the free entry states; only the button O or a preset that does not exist goes
// to A_OTHER.
status_t amt_percent_process(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 24, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t  = m.text();
    uint64_t         st = 0;
    if (!digits_at(t, 0, 1, &st)) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        return ERROR;
    }
    if (st != 0) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Invalid resposne (%lld)", static_cast<long long>(st));
        return ERROR;
    }
    if (t.size() < 2) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not determine selection");
        return ERROR;
    }
    char k   = t[1];
    int  idx = -1;
    switch (k) {
        case 'A':
        case 'a': idx = 0; break;
        case 'B':
        case 'b': idx = 1; break;
        case 'C':
        case 'c': idx = 2; break;
        case 'O':
        case 'o': *next = A_OTHER; return NEXT;
        case ESC:
        case 'N':
        case 'n': fail(dev, QX_RESULT_CANCEL, "Canceled"); return ERROR;
        default:
            fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported selection (0x%x)",
                 static_cast<unsigned>(static_cast<unsigned char>(k)));
            return ERROR;
    }
    int64_t v = preset(dev, static_cast<size_t>(idx));
    if (v < 0) {
        *next = A_OTHER;
        return NEXT;
    }
    if (v >= 1000)
        v = 999;
    // A tip preset is a percentage and is stored unscaled: 15 gives "15". Other presets are whole
    // units and are stored times 100: 20 gives "2000", and 1500, limited to 999, gives "99900".
    if (tip(dev))
        store_amount(dev, true, static_cast<uint64_t>(v));
    else
        store_amount(dev, false, static_cast<uint64_t>(v) * 100);
    return DONE;
}

// Asks for a typed amount. This step works with amounts even for a tip, so the zero stored when
// the terminal lacks bit 0x4000 goes under "amount" and not "percent".
status_t amt_other(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if ((dev_caps(dev) & 0x4000) == 0) {
        res_set(dev, "amount", "0");
        return DONE;
    }
    bool     is_tip = tip(dev);
    M_buf_t *msg    = M_buf_create();
    M_bprintf(msg, "21.00120%03u", is_tip ? 19u : 16u);
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, is_tip ? "%m0%M5%o %h,%o  %s$%o0%f.%o00" : "%m0%M3%o %h,%o  %s$%o0%f");
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

status_t amt_other_process(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 21, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t = m.text();
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        return ERROR;
    }
    if (t[0] == '1') {
        fail(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    if (t[0] != '0') {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Bad response (%c)", t[0]);
        return ERROR;
    }
    uint64_t v = 0;
    // A reply with only the status character is an empty entry and counts as 0; anything else
    // after the status must be a number.
    if (t.size() > 1 && !to_uint(t.substr(1), &v)) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not determine amount");
        return ERROR;
    }
    // The tip format shows two decimals, so its digits already include them: 250 stays 250. The
    // other format has no decimals, so 20 becomes 2000.
    store_amount(dev, false, tip(dev) ? v : v * 100);
    return NEXT;
}

// ---- select list ------------------------------------------------------------------

const M_list_str_t *items(QX_dev_t *dev)
{
    // Borrowed from the driver store, null when no list was set. list_start then sends a request
    // without items, and list_end accepts no selection.
    void *p = nullptr;
    M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_LIST_ITEMS, &p);
    return static_cast<const M_list_str_t *>(p);
}

// The fields are the title, a fixed "1" and then the items, each closed by a separator. The items
// go out in list order, which is what lets list_end turn the returned number back into an index.
status_t list_start(void *data, uint64_t *)
{
    QX_dev_t           *dev   = dev_of(data);
    const char         *title = key_str(dev, QX_RBA_PARAM_TEXT);
    const M_list_str_t *l     = items(dev);
    M_buf_t            *msg   = M_buf_create();
    M_buf_add_str(msg, "35.");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, title != nullptr ? title : "");
    M_buf_add_byte(msg, FS);
    M_buf_add_str(msg, "1");
    M_buf_add_byte(msg, FS);
    for (size_t i = 0; l != nullptr && i < M_list_str_len(l); i++) {
        M_buf_add_str(msg, M_list_str_at(l, i));
        M_buf_add_byte(msg, FS);
    }
    send_buf(dev, msg);
    QX_dev_start_timeout(dev, 150000);
    return NEXT;
}

status_t list_end(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    message   m;
    if (!next_response(dev, 35, &m))
        return WAIT;
    QX_dev_stop_timeout(dev);
    std::string_view t = m.text();
    if (t.empty()) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not parse response");
        return ERROR;
    }
    // Here 2 is the cancel status, not 1 as in the replies to messages 21 and 27.
    if (t[0] == '2') {
        fail(dev, QX_RESULT_CANCEL, "Canceled");
        return ERROR;
    }
    if (t[0] != '0') {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Bad response (%c)", t[0]);
        return ERROR;
    }
    // Items count from 1 on the terminal; 0 or one past the list is no item.
    uint64_t            n = 0;
    const M_list_str_t *l = items(dev);
    size_t              count = l != nullptr ? M_list_str_len(l) : 0;
    // The text is known not to be empty, so size - 1 cannot wrap around.
    if (t.size() - 1 > 31 || !to_uint(t.substr(1), &n) || n == 0 || n > count) {
        fail(dev, QX_RESULT_DEVICE_ERROR, "Could not determine selected item");
        return ERROR;
    }
    char buf[32];
    // The result counts from 0: the third item comes back as 3 and is stored as "2".
    M_snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(n - 1));
    res_set(dev, "idx", buf);
    return NEXT;
}

// The pole step comes first and is skipped by prompt_pole_pre when there is nothing to show. Only
// this step uses the variant; the other states ask the device itself.
M_state_machine_t *confirm(variant v)
{
    M_state_machine_t *m = machine("Confirm", F_LINEAR);
    add_sub(m, 1, "Setting pole display message", core_set_pole_line(v), prompt_pole_pre);
    add_state(m, 2, "Sending request", confirm_start);
    add_state(m, 3, "Processing response", confirm_end);
    return m;
}

M_state_machine_t *input(variant)
{
    M_state_machine_t *m = machine("Input", F_LINEAR);
    add_state(m, 1, "Sending request", input_start);
    add_state(m, 2, "Processing response", input_end);
    return m;
}

M_state_machine_t *select_amount(variant v)
{
    // States run in the order of their ids unless a handler sets next or returns DONE, so the enum
    // order is part of the logic: amt_determine falls through to the preset screen, and each
    // request state must stand right before the state that reads its reply.
    M_state_machine_t *m = machine("Select amount", F_LINEAR);
    add_state(m, A_START, "Determining amount", amt_start);
    add_sub(m, A_POLE, "Setting pole display message", core_set_pole_line(v), prompt_pole_pre);
    add_state(m, A_DETERMINE, "Requesting amount", amt_determine);
    add_state(m, A_PERCENT, "Sending percent request", amt_percent);
    add_state(m, A_PERCENT_PROCESS, "Processing percent response", amt_percent_process);
    add_state(m, A_OTHER, "Sending other amount request", amt_other);
    add_state(m, A_OTHER_PROCESS, "Processing other amount response", amt_other_process);
    return m;
}

M_state_machine_t *select_list(variant)
{
    M_state_machine_t *m = machine("Select List", F_LINEAR);
    add_state(m, 1, "Sending request", list_start);
    add_state(m, 2, "Processing response", list_end);
    return m;
}

} // namespace

} // namespace zorvane::rba::card

using namespace zorvane::rba;
using namespace zorvane::rba::card;

extern "C" {
M_state_machine_t *QX_dev_rba_flow_confirm(void) { return confirm(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_confirm(void) { return confirm(variant::upp); }
M_state_machine_t *QX_dev_rba_flow_input(void) { return input(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_input(void) { return input(variant::upp); }
M_state_machine_t *QX_dev_rba_flow_select_amount(void) { return select_amount(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_select_amount(void) { return select_amount(variant::upp); }
M_state_machine_t *QX_dev_rba_flow_select_list(void) { return select_list(variant::rba); }
M_state_machine_t *QX_dev_upp_flow_select_list(void) { return select_list(variant::upp); }
}
