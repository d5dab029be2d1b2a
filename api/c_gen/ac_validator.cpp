// Request validators. The parameter rules are data: one table of key rules
// (the same rule wherever a key is named) and one table of operations (how
// the operation is chosen, its required keys, the keys it checks in order and
// the keys each of them needs). One routine applies them.
#include <zorvane/validator.h>

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/text/m_re.h>

#include <atomic>
#include <cstring>

namespace {

/* ---- key rules ---------------------------------------------------------------- */

enum rule_kind { R_PRESENCE, R_PATTERN, R_MAXLEN, R_EXACT4, R_VALUES, R_FLAGS };

// One rule per key, shared by every operation that checks that key. The kind decides which of the
// later fields carry meaning; the others are 0 or null in the table.
struct key_rule {
    const char *key;
    rule_kind   kind;
    const char *pattern; // R_PATTERN, R_EXACT4
    const char *desc;    // R_PATTERN, R_EXACT4
    int         maxlen;  // R_MAXLEN
    const char *values;  // R_VALUES: words separated by "|"
};

constexpr const char *k_cents      = "Must be numeric with or without cents. E.g. 'D.CC' or 'D'";
constexpr const char *k_numeric    = "Must be numeric";
// Split at "|" by ac_validate_init into the sorted list that check_flags searches. The adjacent
// literals join into one string, so each literal but the last has to end in "|", or two names
// would run together as one word.
constexpr const char *k_flag_names = "DEVICEONLY|GUIONLY|KEY|AVS|CVV|GIFTPIN|NOEXPDATE|NOTIP|NOCASHBACK|NOCONFIRM|"
                                     "NOSIGNATURE|DELAYRESPONSE|CARDMETA|NOSTANDIN|PERSISTDEVICE|EXTERNALSELECT|"
                                     "DENYLISTQUEUE";

/* Patterns in the base library's dialect; every one is matched against the
 * whole value. Inside brackets a backslash is an ordinary character, so the
 * line feed of u_b64data is written as the character itself. */
constexpr key_rule k_rules[] = {
    {"u_up_amount", R_PATTERN, "-?\\d+(\\.\\d{0,2})?", k_cents, 0, nullptr},
    {"amount", R_PATTERN, "\\d*(\\.\\d{0,2})?", k_cents, 0, nullptr},
    {"cashbackamount", R_PATTERN, "\\d*(\\.\\d{0,2})?", k_cents, 0, nullptr},
    {"examount", R_PATTERN, "\\d+(\\.\\d{0,2})?", k_cents, 0, nullptr},
    {"surchargeamount", R_PATTERN, "\\d+(\\.\\d{0,2})?", k_cents, 0, nullptr},
    {"u_tipeligibleamount", R_PATTERN, "\\d+(\\.\\d{0,2})?", k_cents, 0, nullptr},
    {"tax", R_PATTERN, "(?i)NT|\\d*(\\.\\d{0,2})?", "Must be 'NT' or numeric with or without cents. E.g. 'D.CC' or 'D'",
     0, nullptr},
    {"u_foodamount", R_PATTERN, "(?i)maybe|\\d+(\\.\\d{0,2})?",
     "Must be 'maybe' or numeric with or without cents. E.g. 'D.CC' or 'D'", 0, nullptr},
    {"u_placeholder_amount", R_PATTERN, "\\d+\\.\\d{2}", "Numeric with cents. E.g. 'D.CC'", 0, nullptr},
    {"ptrannum", R_PATTERN, "[^0]*\\d+", k_numeric, 0, nullptr},
    {"timestamp", R_PATTERN, "\\d+", k_numeric, 0, nullptr},
    {"laneid", R_PATTERN, "\\d+", k_numeric, 0, nullptr},
    {"timeout", R_PATTERN, "\\d+", k_numeric, 0, nullptr},
    {"account", R_EXACT4, "\\d{4}", "Data format invalid", 0, nullptr},
    {"expdate", R_EXACT4, "(0[1-9]|1[0-2])\\d{2}", "Must be numeric MMYY", 0, nullptr},
    {"u_b64data", R_PATTERN, "[A-Za-z0-9+/\n]+={0,2}\n*", "Must be base64 encoded data", 0, nullptr},
    {"u_device", R_PATTERN, "(?is)(HID|USB|SDK)(:.*)?|(SER|MFI|BT|BLE|BLESRV|IP|TLS|IPCLIENT):.+",
     "Invalid device type: Only one of 'HID:[serialnum]', 'SER:port', 'MFI:protocol,[serialnum]', "
     "'BT:mac,[uuid]', 'BLE:identifier', 'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', "
     "'IPCLIENT:serialnum' or 'SDK' is supported",
     0, nullptr},
    {"clerkid", R_MAXLEN, nullptr, nullptr, 2048, nullptr},
    {"comments", R_MAXLEN, nullptr, nullptr, 2048, nullptr},
    {"custref", R_MAXLEN, nullptr, nullptr, 128, nullptr},
    {"ordernum", R_MAXLEN, nullptr, nullptr, 128, nullptr},
    {"stationid", R_MAXLEN, nullptr, nullptr, 128, nullptr},
    {"cardholdername", R_MAXLEN, nullptr, nullptr, 128, nullptr},
    {"pclevel", R_VALUES, nullptr, nullptr, 0, "0|1|2"},
    {"nsf", R_VALUES, nullptr, nullptr, 0, "yes|no|y|t|true|1|n|f|false|0"},
    {"u_forceload", R_VALUES, nullptr, nullptr, 0, "yes|no|full|y|t|true|1|n|f|false|0"},
    {"u_inputtype", R_VALUES, nullptr, nullptr, 0, "PHONENUM|INVOICENUM|ZIP|EMAIL|TIP|AMOUNT|LIST"},
    {"u_blelist", R_VALUES, nullptr, nullptr, 0, "scan"},
    {"u_language", R_VALUES, nullptr, nullptr, 0, "en|fr|es|de|it"},
    {"u_flags", R_FLAGS, nullptr, nullptr, 0, nullptr},
    {"ttid", R_PRESENCE, nullptr, nullptr, 0, nullptr},
    {"u_id", R_PRESENCE, nullptr, nullptr, 0, nullptr},
    {"u_devicetype", R_PRESENCE, nullptr, nullptr, 0, nullptr},
    {"u_message", R_PRESENCE, nullptr, nullptr, 0, nullptr},
    {"u_long_message", R_PRESENCE, nullptr, nullptr, 0, nullptr},
    {"u_text", R_PRESENCE, nullptr, nullptr, 0, nullptr},
    {"u_filename", R_PRESENCE, nullptr, nullptr, 0, nullptr},
    {"u_selection", R_PRESENCE, nullptr, nullptr, 0, nullptr},
};

// Linear search, used only while ac_validate_init builds the state. A key without a rule gives
// null, which check_value treats as nothing to check, so a mistyped key in k_ops turns its check
// off without an error.
const key_rule *rule_of(const char *key)
{
    for (const key_rule &r : k_rules) {
        if (std::strcmp(r.key, key) == 0)
            return &r;
    }
    return nullptr;
}

/* ---- operations ----------------------------------------------------------------- */

constexpr size_t k_max_required = 4;
// Tab_Close_v1 has the longest list: 12 keys from TAB_AMOUNTS, 2 from DEV_PAIR, then u_flags and
// u_language make 16. A list longer than this bound does not compile. The loops test the bound as
// well as the null key, so a full list needs no terminator.
constexpr size_t k_max_keys     = 17;
// Reached by u_long_message in Request_Confirm_v1, which needs u_message, u_device and
// u_devicetype.
constexpr size_t k_max_needs    = 3;

// A key to check when the request has it, with the other keys that must then be present too.
// Unused places in needs are null and end the list.
struct op_key {
    const char *key;
    const char *needs[k_max_needs];
};

// Each array ends at its first null or when it is full: Device_Upload_v1 fills all 4 places of
// required and so has no null there. With a null sub_key the action alone selects the entry.
struct op_def {
    const char *id;
    const char *action;    // value of "u_action"
    const char *sub_key;   // sub-operation key, or NULL
    const char *sub_value; // its value
    const char *required[k_max_required];
    // Checked in this order up to the first failure, so moving entries changes which error is
    // reported for a request with several wrong values.
    op_key      keys[k_max_keys];
};

// Ties the two keys together: u_device alone fails in run_op with "'u_devicetype' must be
// specified with 'u_device'". Where both are also required, the missing-key message comes first.
#define DEV_PAIR {"u_device", {"u_devicetype"}}, {"u_devicetype", {"u_device"}}
// Twelve independent keys, as the empty needs lists show. Closing, forced closing and updating a
// tab share them, so a change here reaches all three operations.
#define TAB_AMOUNTS                                                                                                    \
    {"u_up_amount", {}}, {"amount", {}}, {"tax", {}}, {"examount", {}}, {"cashbackamount", {}},                       \
        {"surchargeamount", {}}, {"clerkid", {}}, {"comments", {}}, {"custref", {}}, {"ordernum", {}},                \
        {"ptrannum", {}}, {"stationid", {}}
// Shared by Tab_List_v1 and Stored_List_v1, the latter with timestamp in front. None is required,
// so a list request without any of them passes.
#define LIST_KEYS                                                                                                      \
    {"amount", {}}, {"examount", {}}, {"tax", {}}, {"pclevel", {}}, {"account", {}}, {"expdate", {}},                 \
        {"cardholdername", {}}, {"ordernum", {}}, {"custref", {}}, {"ptrannum", {}}, {"clerkid", {}},                 \
        {"stationid", {}}, {"comments", {}}
// Here tax, examount and surchargeamount are accepted only together with amount.
// Transaction_Finish_v1 requires amount anyway, so there the missing-key message is the one a
// client gets.
#define TXN_AMOUNTS                                                                                                    \
    {"amount", {}}, {"tax", {"amount"}}, {"examount", {"amount"}}, {"surchargeamount", {"amount"}},                   \
        {"u_foodamount", {}}, {"u_tipeligibleamount", {}}

/* In the order the operation is chosen: tab, standin and sysinfo
 * sub-operations, then the plain actions. */
const op_def k_ops[] = {
    {"Tab_Close_v1", "tab", "u_tab", "close", {"ttid"},
     {TAB_AMOUNTS, DEV_PAIR, {"u_flags", {}}, {"u_language", {}}}},
    {"Tab_Force_Close_v1", "tab", "u_tab", "force_close", {"ttid"}, {TAB_AMOUNTS}},
    {"Tab_List_v1", "tab", "u_tab", "list", {}, {LIST_KEYS}},
    {"Tab_Open_v1", "tab", "u_tab", "open", {"u_device", "u_devicetype"},
     {DEV_PAIR, {"u_flags", {}}, {"u_language", {}}}},
    {"Tab_Totals_v1", "tab", "u_tab", "totals", {}, {}},
    {"Tab_Update_v1", "tab", "u_tab", "update", {"ttid"}, {TAB_AMOUNTS}},
    {"Tab_Void_v1", "tab", "u_tab", "void", {"ttid"}, {}},
    {"Stored_Activity_v1", "standin", "u_standin", "activity", {}, {}},
    {"Stored_List_v1", "standin", "u_standin", "list", {}, {{"timestamp", {}}, LIST_KEYS}},
    {"Stored_Send_v1", "standin", "u_standin", "send", {}, {}},
    {"Stored_Totals_v1", "standin", "u_standin", "totals", {}, {}},
    {"Stored_Update_v1", "standin", "u_standin", "update", {"ttid"},
     {{"amount", {}}, {"cashbackamount", {}}, {"clerkid", {}}, {"comments", {}}, {"custref", {}}, {"examount", {}},
      {"ordernum", {}}, {"ptrannum", {}}, {"stationid", {}}, {"surchargeamount", {}}, {"tax", {}}}},
    {"Stored_Void_v1", "standin", "u_standin", "void", {"ttid"}, {}},
    {"Stored_Response_Delete_v1", "standin", "u_standin", "delresp", {}, {}},
    {"Stored_Response_List_v1", "standin", "u_standin", "listresp", {}, {}},
    {"Stored_Response_Response_v1", "standin", "u_standin", "getresp", {}, {}},
    {"Access_v1", "sysinfo", "u_sysinfo", "access", {}, {}},
    {"Banned_History_v1", "sysinfo", "u_sysinfo", "banned_history", {}, {}},
    {"Banned_Listed_v1", "sysinfo", "u_sysinfo", "banned", {}, {}},
    {"Connection_Failures_v1", "sysinfo", "u_sysinfo", "connection_fails", {}, {}},
    {"IP_Client_History_v1", "sysinfo", "u_sysinfo", "ipclient_history", {}, {}},
    {"Stats_v1", "sysinfo", "u_sysinfo", "stats", {}, {}},
    {"Version_v1", "sysinfo", "u_sysinfo", "version", {}, {}},
    {"Close_Persistent_Device_Connection_v1", "deviceunpersist", nullptr, nullptr, {"u_device", "u_devicetype"},
     {DEV_PAIR}},
    {"Device_Condition_v1", "devicecondition", nullptr, nullptr, {"u_device", "u_devicetype"}, {DEV_PAIR}},
    {"Device_Information_v1", "deviceinfo", nullptr, nullptr, {"u_device", "u_devicetype"}, {DEV_PAIR}},
    {"Device_Load_v1", "deviceload", nullptr, nullptr, {"u_device", "u_devicetype"},
     {DEV_PAIR, {"u_forceload", {}}}},
    {"Device_Pole_Message_v1", "devicepolemsg", nullptr, nullptr, {"u_id", "u_message"},
     {{"u_message", {"u_device", "u_devicetype"}}}},
    {"Device_Print_v1", "deviceprint", nullptr, nullptr, {"u_device", "u_devicetype", "u_text"},
     {DEV_PAIR, {"u_text", {"u_device", "u_devicetype"}}}},
    {"Device_Reboot_v1", "devicereboot", nullptr, nullptr, {"u_device", "u_devicetype"}, {DEV_PAIR}},
    {"Device_Upload_v1", "deviceupload", nullptr, nullptr, {"u_device", "u_devicetype", "u_b64data", "u_filename"},
     {DEV_PAIR, {"u_b64data", {"u_device", "u_devicetype"}}}},
    {"Open_Cash_Drawer_v1", "opencashdrawer", nullptr, nullptr, {"u_device", "u_devicetype"}, {DEV_PAIR}},
    {"Read_a_Barcode_v1", "readbarcode", nullptr, nullptr, {"u_device", "u_devicetype"}, {DEV_PAIR}},
    {"BLE_List_v1", "blelist", nullptr, nullptr, {}, {{"u_blelist", {}}, {"timeout", {}}}},
    {"Bluetooth_List_v1", "bluetoothlist", nullptr, nullptr, {}, {}},
    {"Device_Types_v1", "devicetypes", nullptr, nullptr, {}, {}},
    {"HID_List_v1", "hidlist", nullptr, nullptr, {}, {}},
    {"IP_Client_List_v1", "ipclientlist", nullptr, nullptr, {}, {}},
    {"Made_for_iOS_List_v1", "mfilist", nullptr, nullptr, {}, {}},
    {"Serial_List_v1", "seriallist", nullptr, nullptr, {}, {}},
    {"Request_Confirm_v1", "reqconfirm", nullptr, nullptr, {"u_device", "u_devicetype", "u_message"},
     {DEV_PAIR,
      {"u_message", {"u_device", "u_devicetype"}},
      {"u_flags", {}},
      {"u_long_message", {"u_message", "u_device", "u_devicetype"}}}},
    {"Request_Input_v1", "reqinput", nullptr, nullptr, {"u_device", "u_devicetype", "u_inputtype"},
     {DEV_PAIR, {"u_inputtype", {}}, {"u_message", {"u_device", "u_devicetype"}}, {"u_flags", {}}}},
    {"Request_Signature_v1", "reqsignature", nullptr, nullptr, {"u_device", "u_devicetype"},
     {DEV_PAIR, {"u_flags", {}}}},
    {"Data_Passthrough_v1", "passthrough", nullptr, nullptr, {}, {}},
    {"Expire_Cached_v1", "expirecached", nullptr, nullptr, {}, {}},
    {"Shutdown_v1", "shutdown", nullptr, nullptr, {}, {}},
    {"Up_v1", "ping", nullptr, nullptr, {}, {}},
    {"Cancel_v1", "cancel", nullptr, nullptr, {"u_id"}, {}},
    {"Card_Request_v1", "cardrequest", nullptr, nullptr, {}, {DEV_PAIR}},
    {"External_Select_v1", "externalselect", nullptr, nullptr, {"u_id", "u_selection"}, {}},
    {"Status_v1", "status", nullptr, nullptr, {"u_id"}, {}},
    {"Transaction_Finish_v1", "txnfinish", nullptr, nullptr, {"u_id", "amount"},
     {{"nsf", {}}, {"laneid", {}}, {"ordernum", {}}, TXN_AMOUNTS}},
    {"Transaction_Quick_v1", "txnquick", nullptr, nullptr, {},
     {DEV_PAIR, {"nsf", {}}, {"laneid", {}}, {"ordernum", {}}, {"u_flags", {}}, {"u_language", {}}, TXN_AMOUNTS}},
    {"Transaction_Request_v1", "txnrequest", nullptr, nullptr, {},
     {DEV_PAIR, {"nsf", {}}, {"laneid", {}}, {"ordernum", {}}, {"u_flags", {}}, {"u_language", {}}, TXN_AMOUNTS}},
    {"Transaction_Start_v1", "txnstart", nullptr, nullptr, {"u_device", "u_devicetype", "u_id"},
     {DEV_PAIR, {"u_flags", {}}, {"u_language", {}}, {"u_foodamount", {}}, {"u_placeholder_amount", {}}}},
};

#undef DEV_PAIR
#undef TAB_AMOUNTS
#undef LIST_KEYS
#undef TXN_AMOUNTS

constexpr size_t k_num_ops = sizeof(k_ops) / sizeof(k_ops[0]);
// rg_rest.cpp asserts the same count for its own table. A new operation needs an entry in both
// tables and both numbers raised; the assertions compare only the counts, not the ids.
static_assert(k_num_ops == 55, "one entry per API operation");

/* ---- built state ---------------------------------------------------------------- */

struct op_state {
    const op_def   *def;
    // Parallel to def->keys: index i in rules and res belongs to keys[i]. Looked up once at
    // start-up, so a request needs no search by key name. The rules point into k_rules and are not
    // freed.
    const key_rule *rules[k_max_keys];
    M_re_t         *res[k_max_keys]; // compiled pattern of each checked key, or NULL
};

// Everything ac_validate_init builds, in one zeroed block. No constructor or destructor runs for
// it, so the members have to stay plain pointers and arrays for which all zero bytes are a valid
// start.
struct state {
    // The values are addresses inside ops below, so the block must not move while the map is in
    // use.
    M_hash_strvp_t *id_validator_map; // operation id -> op_state
    op_state        ops[k_num_ops];
    M_list_str_t   *flag_names;       // sorted, case-insensitive
};

// Null before start-up and again after shutdown. ac_validate loads it once per call and works on
// that one pointer.
std::atomic<state *> g_state{nullptr};

// Accepts null, which is what a shutdown without a start-up, or a second shutdown, passes in.
void state_destroy(state *st)
{
    if (st == nullptr)
        return;
    for (op_state &o : st->ops) {
        for (M_re_t *re : o.res)
            M_re_destroy(re);
    }
    // The map's values lie inside st->ops and go with st in one piece, so st has to be freed last.
    M_hash_strvp_destroy(st->id_validator_map, false);
    M_list_str_destroy(st->flag_names);
    M_free(st);
}

/* ---- checking ------------------------------------------------------------------- */

// The value of a present key ("" for a key stored without a value); false
// when the key is absent.
bool value_of(const M_hash_dict_t *req, const char *key, const char **value)
{
    const char *v = nullptr;
    if (!M_hash_dict_get(req, key, &v))
        return false;
    *value = v != nullptr ? v : "";
    return true;
}

// Searches a "|"-separated list for a whole word without copying it. The lengths are compared
// first, so "y" does not match the start of "yes", and the value "0|1" (length 3) matches none of
// the one-character words in "0|1|2". An empty value fails, as the lists in k_rules have no empty
// word.
bool in_word_list(const char *words, const char *value)
{
    const size_t vlen = std::strlen(value);
    const char  *w    = words;
    for (;;) {
        const char  *bar = std::strchr(w, '|');
        // The last word has no bar after it, so its length runs to the end of the string.
        const size_t wl  = bar != nullptr ? static_cast<size_t>(bar - w) : std::strlen(w);
        if (wl == vlen && M_str_caseeq_max(w, value, wl))
            return true;
        if (bar == nullptr)
            return false;
        w = bar + 1;
    }
}

// Each word of the value has to be one of k_flag_names, in any order. Blanks around a word are
// dropped, so "KEY | CVV" passes. The first unknown word stops the loop and is the one named in
// the message.
bool check_flags(const state *st, const char *value, char *err, size_t err_len)
{
    // A key stored without a value arrives as "" from value_of and is accepted as an empty set of
    // flags.
    if (*value == '\0')
        return true;
    size_t num    = 0;
    char **pieces = M_str_explode_str('|', value, &num);
    bool   ok     = true;
    for (size_t i = 0; i < num && ok; i++) {
        char *name = M_strdup_trim(pieces[i]);
        if (!M_list_str_index_of(st->flag_names, name != nullptr ? name : "", M_LIST_STR_MATCH_VAL, nullptr)) {
            M_snprintf(err, err_len, "'u_flags' has invalid value: '%s'", name != nullptr ? name : "");
            ok = false;
        }
        // Freed only after the message has been written, because the message quotes it.
        M_free(name);
    }
    M_str_explode_free(pieces, num);
    return ok;
}

// Applies one rule to one value; err is written only on failure. re must be compiled from this
// same rule, which run_op ensures by taking both from index i.
bool check_value(const state *st, const key_rule *rule, M_re_t *re, const char *value, char *err, size_t err_len)
{
    if (rule == nullptr)
        return true;
    const size_t len = std::strlen(value);
    switch (rule->kind) {
        case R_PRESENCE:
            return true;
        case R_MAXLEN:
            // The limit itself is allowed: for custref 128 bytes pass and 129 fail. strlen counts
            // bytes, not characters.
            if (len > static_cast<size_t>(rule->maxlen)) {
                M_snprintf(err, err_len, "Length error '%s' maximum length %d", rule->key, rule->maxlen);
                return false;
            }
            return true;
        case R_EXACT4:
            // The length is tested before the pattern, so the message tells which of the two is
            // wrong. For expdate, "125" is too short, "12255" is too long, and "1325" has the
            // right length but fails the pattern, which takes months 01 to 12 only.
            if (len < 4) {
                M_snprintf(err, err_len, "Length error: '%s' minimum length %d", rule->key, 4);
                return false;
            }
            if (len > 4) {
                M_snprintf(err, err_len, "Length error '%s' maximum length %d", rule->key, 4);
                return false;
            }
            [[fallthrough]];
        case R_PATTERN:
            // An empty amount passes, since its pattern can match nothing at all, while an empty
            // examount fails because its pattern wants at least one digit.
            if (!M_re_eq(re, value)) {
                M_snprintf(err, err_len, "'%s' validation failure: %s", rule->key, rule->desc);
                return false;
            }
            return true;
        case R_VALUES:
            if (!in_word_list(rule->values, value)) {
                M_snprintf(err, err_len, "'%s' has invalid value: '%s'", rule->key, value);
                return false;
            }
            return true;
        case R_FLAGS:
            return check_flags(st, value, err, err_len);
    }
    // Each kind returns inside the switch, so this line serves only a value outside the
    // enumeration.
    return true;
}

// Works in two passes, required keys first and then the listed keys in table order, and stops at
// the first failure. Example: Transaction_Quick_v1 requires nothing, so a request with tax but no
// amount gets as far as the tax entry and fails there with "'amount' must be specified with
// 'tax'".
bool run_op(const state *st, const op_state &o, const M_hash_dict_t *req, char *err, size_t err_len)
{
    const op_def &d = *o.def;
    const char   *v = nullptr;
    for (const char *key : d.required) {
        if (key == nullptr)
            break;
        // Presence is enough here, even without a value. The content is checked only if the key
        // also stands in d.keys, which is not so for ttid, u_id, u_filename and u_selection.
        if (!value_of(req, key, &v)) {
            M_snprintf(err, err_len, "Missing required key: '%s'", key);
            return false;
        }
    }
    for (size_t i = 0; i < k_max_keys && d.keys[i].key != nullptr; i++) {
        const op_key &k = d.keys[i];
        // A listed key is optional unless required names it too; an absent one also skips its
        // needs.
        if (!value_of(req, k.key, &v))
            continue;
        for (const char *need : k.needs) {
            if (need == nullptr)
                break;
            // A separate variable, because v must still hold the value of k.key for check_value
            // below.
            const char *nv = nullptr;
            if (!value_of(req, need, &nv)) {
                M_snprintf(err, err_len, "'%s' must be specified with '%s'", need, k.key);
                return false;
            }
        }
        if (!check_value(st, o.rules[i], o.res[i], v, err, err_len))
            return false;
    }
    return true;
}

bool eq_word(const M_hash_dict_t *req, const char *key, const char *word)
{
    const char *v = nullptr;
    return value_of(req, key, &v) && M_str_caseeq(v, word);
}

// Takes the first entry in table order whose words match, ignoring case. An entry whose
// sub-operation word differs is passed over, so action "tab" with u_tab "void" goes by six entries
// before Tab_Void_v1 matches. The words have to agree with those rg_rest.cpp stores for each
// route.
const op_state *choose(const state *st, const M_hash_dict_t *req)
{
    const char *action = nullptr;
    if (!value_of(req, "u_action", &action))
        return nullptr;
    for (const op_state &o : st->ops) {
        if (!M_str_caseeq(action, o.def->action))
            continue;
        if (o.def->sub_key == nullptr || eq_word(req, o.def->sub_key, o.def->sub_value))
            return static_cast<const op_state *>(M_hash_strvp_get_direct(st->id_validator_map, o.def->id));
    }
    // Also reached for a known action with an unknown or absent sub-operation word. ac_validate
    // then returns true with no rule applied.
    return nullptr;
}

} // namespace

extern "C" {

// Builds in two passes: each operation is linked to its table entry and entered in the map, then
// the rules are looked up and the patterns compiled. Call it before requests are served, as
// ac_validate checks nothing until the state is stored.
bool ac_validate_init(char *error, size_t error_len)
{
    char scratch[8];
    // Without a buffer from the caller, the scratch space takes a shortened message, so the code
    // below need not test for null.
    if (error == nullptr) {
        error     = scratch;
        error_len = sizeof(scratch);
    }
    // An existing state is kept, so a repeated call does not swap it under a running ac_validate.
    // This test and the store at the end are separate steps, so calls must not overlap.
    if (g_state.load() != nullptr)
        return true;
    // The zeroing matters: slots that are not filled keep null in rules and res, and state_destroy
    // walks all of res.
    auto *st             = static_cast<state *>(M_malloc_zero(sizeof(state)));
    st->id_validator_map = M_hash_strvp_create(64, 75, M_HASH_STR_NONE, nullptr);
    st->flag_names       = M_list_str_split('|', k_flag_names, M_LIST_STR_SORTASC | M_LIST_STR_CASECMP, false);
    for (size_t i = 0; i < k_num_ops; i++) {
        st->ops[i].def = &k_ops[i];
        M_hash_strvp_insert(st->id_validator_map, k_ops[i].id, &st->ops[i]);
    }
    bool ok = true;
    for (size_t i = 0; i < k_num_ops && ok; i++) {
        op_state &o = st->ops[i];
        for (size_t k = 0; k < k_max_keys && o.def->keys[k].key != nullptr; k++) {
            o.rules[k] = rule_of(o.def->keys[k].key);
            // Kinds without a pattern keep a null res, which check_value does not touch for them.
            if (o.rules[k] == nullptr || o.rules[k]->pattern == nullptr)
                continue;
            o.res[k] = M_re_compile(o.rules[k]->pattern, M_RE_FLAG_NONE);
            if (o.res[k] == nullptr) {
                M_snprintf(error, error_len, "Failed to compile pattern for ('%s') key '%s'", o.def->id,
                           o.def->keys[k].key);
                ok = false;
                break;
            }
        }
    }
    /* What was built stays, as the caller ends start-up on a failure. */
    g_state.store(st);
    return ok;
}

// Returns true when the request passes or when there is nothing to apply: no state, no request or
// no matching operation. On true, error is not written, so its old content stays.
bool ac_validate(const M_hash_dict_t *request, char *error, size_t error_len)
{
    char scratch[8];
    if (error == nullptr) {
        error     = scratch;
        error_len = sizeof(scratch);
    }
    const state *st = g_state.load();
    if (st == nullptr || request == nullptr)
        return true;
    const op_state *o = choose(st, request);
    if (o == nullptr)
        return true;
    return run_op(st, *o, request, error, error_len);
}

// The exchange takes the pointer out first, so a second call gets null and nothing is freed twice.
// No ac_validate may still be running, because it would go on using the old state.
void ac_validate_deinit(void)
{
    state_destroy(g_state.exchange(nullptr));
}

} // extern "C"
