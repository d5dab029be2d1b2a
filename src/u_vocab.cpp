// Request vocabulary: name tables and the parse and name functions over them.
#include <zorvane/qx_names.h>
#include <zorvane/u_vocab.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>
#include <quarnix/thread/m_thread.h>

#include <openssl/rand.h>

#include <cstring>

namespace {

// The shift is done in 64 bits because action values go beyond bit 31, up to bit(41) for
// opencashdrawer. A plain int shift would overflow there.
constexpr uint64_t bit(unsigned n) { return 1ull << n; }

} // namespace

// Row order decides which name a value is given back as.
const u_name_map_t action_map[] = {
    {"txnrequest", bit(0)},       {"txnquick", bit(1)},        {"txnstart", bit(2)},
    {"txnfinish", bit(3)},        {"cardrequest", bit(4)},     {"tab", bit(5)},
    {"standalone", bit(6)},       {"standin", bit(39)},        {"deviceload", bit(9)},
    {"deviceinfo", bit(10)},      {"devicecondition", bit(11)}, {"deviceupload", bit(12)},
    {"deviceprint", bit(13)},     {"devicereboot", bit(14)},   {"deviceunpersist", bit(16)},
    {"reqsignature", bit(17)},    {"reqconfirm", bit(18)},     {"reqinput", bit(19)},
    {"readbarcode", bit(40)},     {"opencashdrawer", bit(41)}, {"devicepolemsg", bit(15)},
    {"passthrough", bit(7)},      {"passthroughmac", bit(8)},  {"status", bit(20)},
    {"cancel", bit(21)},          {"externalselect", bit(22)}, {"ping", bit(23)},
    {"version", bit(24)},         {"docs", bit(36)},           {"sysinfo", bit(37)},
    {"staticresponse", bit(38)},  {"modifyconfig", bit(25)},   {"shutdown", bit(26)},
    {"hidlist", bit(27)},         {"usblist", bit(28)},        {"seriallist", bit(29)},
    {"bluetoothlist", bit(30)},   {"blelist", bit(31)},        {"mfilist", bit(32)},
    {"ipclientlist", bit(33)},    {"devicetypes", bit(34)},    {"expirecached", bit(35)},
    {nullptr, 0},
};

// Each value is a separate bit, so code can test for several actions with one mask, as
// state_set_next_sm does for open and close. The null row ends the table; the lookups have no
// other way to find its length.
const u_name_map_t tab_action_map[] = {
    {"open", 0x1}, {"update", 0x2}, {"close", 0x4}, {"force_close", 0x8},
    {"void", 0x10}, {"list", 0x20}, {"totals", 0x40}, {nullptr, 0},
};

const u_name_map_t stored_action_map[] = {
    {"update", 0x1},  {"send", 0x2},    {"void", 0x4},    {"list", 0x8},     {"totals", 0x10},
    {"listresp", 0x40}, {"getresp", 0x20}, {"delresp", 0x80}, {"activity", 0x100}, {nullptr, 0},
};

// Several names may share a value: "blacklisted" and "banned" both parse to 0x8, and 0x8 is given
// back as "blacklisted", the first row that holds it.
const u_name_map_t sysinfo_action_map[] = {
    {"version", 0x1}, {"stats", 0x2},           {"access", 0x4},           {"blacklisted", 0x8},
    {"blacklist_history", 0x8}, {"banned", 0x8}, {"banned_history", 0x10}, {"connection_fails", 0x20},
    {"ipclient_history", 0x40}, {nullptr, 0},
};

// The names accepted in u_flags. U_FLAG_EMPTY has no row, so a request cannot name it;
// u_parse_flags returns it when no flag was given.
const u_name_map_t flag_map[] = {
    {"deviceonly", U_FLAG_DEVICEONLY},       {"guionly", U_FLAG_GUIONLY},
    {"key", U_FLAG_KEY},                     {"avs", U_FLAG_AVS},
    {"cvv", U_FLAG_CVV},                     {"noexpdate", U_FLAG_NOEXPDATE},
    {"giftpin", U_FLAG_GIFTPIN},             {"notip", U_FLAG_NOTIP},
    {"nocashback", U_FLAG_NOCASHBACK},       {"noconfirm", U_FLAG_NOCONFIRM},
    {"nosignature", U_FLAG_NOSIGNATURE},     {"delayresponse", U_FLAG_DELAYRESPONSE},
    {"cardmeta", U_FLAG_CARDMETA},           {"nostandin", U_FLAG_NOSTANDIN},
    {"persistdevice", U_FLAG_PERSISTDEVICE}, {"externalselect", U_FLAG_EXTERNALSELECT},
    {"denylistqueue", U_FLAG_DENYLISTQUEUE}, {nullptr, 0},
};

namespace {

// Indexed by result code, so entries must keep their positions. Slot 31 is an unused code and
// gives null, and code 32 reads "FAILURE" just as code 0 does.
const char *const k_errcodes[] = {
    "FAILURE",          "SUCCESS",          "MISSING_PARAM",      "INVALID_PARAM",
    "PENDING_TRAN",     "UID_NOT_FOUND",    "NONFINANCIAL",       "INVALID_USE",
    "INTERNAL_ERROR",   "PERMISSION_ERROR", "PELLORN_ERROR",      "PELLORN_AUTH_ERROR",
    "PELLORN_PROC_ERROR", "PELLORN_DATA_MISMATCH", "PELLORN_CONNFAIL", "PELLORN_TIMEOUT",
    "DEVICE_INUSE",     "DEVICE_ERROR",     "BAD_READ",           "MAC_FAILURE",
    "CARD_OR_APP_BLOCKED", "EMV_CARD_DENY", "EMV_CARD_REMOVED",   "CARD_NOT_SUPPORTED",
    "DEVICE_NOT_LOADED", "FALLBACK_NOTALLOWED", "CANCELED",       "TIMEOUT",
    "TRY_AGAIN",        "NO_PAPER",         "ACTION_NOT_SUPPORTED", nullptr,
    "FAILURE",          "DBFAILURE",        "INI_CANNOT_FIND",    "INI_CANNOT_READ",
    "INI_CANNOT_WRITE", "INI_CANNOT_PARSE", "INI_INVALID_PARAM",
};

// Indexed by status number, starting at 1. Entries 2 to 8 are the card prompts that
// u_status_card_from_interfaces selects, so moving them means changing its table as well.
const char *const k_statuses[] = {
    nullptr,        "CARD",        "CARD_IST",   "CARD_IT",      "CARD_IS",       "CARD_ST",      "CARD_I",
    "CARD_S",       "CARD_T",      "EMVFLOW",    "KEYED",        "PIN",           "CARDCLASS",    "TIP",
    "CASHBACK",     "SIGNATURE",   "EMVCOMPLETE", "CONFIRM",     "CONFIRMAMOUNT", "CONFIRMFOOD",  "CONFIRMRETRY",
    "INPUT",        "PELLORN",     "DB",         "REMOVECARD",   "REVERSAL",      "DEVICELOAD",   "DEVICEPRINT",
    "DEVICEOPEN",   "DEVICECLOSE", "DEVICEREBOOT", "CANCEL",
};

const char *const k_langs[] = {"en", "fr", "es", "de", "it"};

const char *const k_rejects[] = {nullptr,       "BAD_SWIPE",        "BAD_TAP",             "BAD_TAP_2PCARD",
                                 "BAD_INSERT",  "CHIP_CARD_SWIPED", "OVER_TRAN_LIMIT_TAP", "RETRY",
                                 "UNSUPPORTED_CARD"};

const u_name_map_t k_cardclass_map[] = {
    {"CREDIT", 2}, {"DEBIT", 4}, {"EBTFS", 16}, {"EBTCB", 32}, {"GIFT", 64}, {"INTERAC", 128}, {nullptr, 0},
};

const u_name_map_t k_inputtype_map[] = {
    {"phonenum", 1}, {"invoicenum", 2}, {"zip", 3}, {"tip", 4}, {"amount", 5}, {"email", 6}, {"list", 7}, {nullptr, 0},
};

const u_name_map_t k_flowflag_map[] = {
    {"SIGCAPTURED", U_FLOWFLAG_SIGCAPTURED}, {"REVERSED", U_FLOWFLAG_REVERSED}, {nullptr, 0},
};

// Calls fn(item, length) for every "|"-separated item; stops when fn
// returns false.
template <typename F> void for_each_item(const char *text, F fn)
{
    if (text == nullptr)
        return;
    // Empty items are passed on too: "a||b" gives three calls, the middle one with length 0, and
    // an empty text gives one such call. Items are not null-terminated, so fn must respect the
    // length.
    for (const char *p = text;;) {
        const char  *bar = std::strchr(p, '|');
        const size_t len = bar == nullptr ? std::strlen(p) : static_cast<size_t>(bar - p);
        if (!fn(p, len) || bar == nullptr)
            return;
        p = bar + 1;
    }
}

// Finds a name without regard to case. The length must match as well, otherwise an item could
// match a row that merely starts with it. Returns null when nothing matches or the table is null.
const u_name_map_t *find_row(const char *name, size_t len, const u_name_map_t *table)
{
    for (const u_name_map_t *r = table; r != nullptr && r->name != nullptr; r++) {
        if (std::strlen(r->name) == len && M_str_caseeq_max(r->name, name, len))
            return r;
    }
    return nullptr;
}

// The process random source.
M_thread_once_t   rand_once  = {};
// Guards rand_gen, whose state changes with every number drawn. Both are created by rand_init, so
// M_thread_once must have run before either is used.
M_thread_mutex_t *rand_mutex = nullptr;
M_rand_t         *rand_gen   = nullptr;

void rand_init(uint64_t)
{
    uint64_t seed = 0;
    // RAND_bytes returns 1 on success. On failure, or if it yields zero, the seed is made from the
    // current time mixed with a stack address.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof(seed)) != 1 || seed == 0)
        seed = static_cast<uint64_t>(M_time()) ^ reinterpret_cast<uintptr_t>(&seed);
    rand_gen   = M_rand_create(seed);
    rand_mutex = M_thread_mutex_create(M_THREAD_MUTEXATTR_NONE);
}

} // namespace

extern "C" {

// Looks up the whole text as one name, without splitting at "|". Null and unknown names give 0,
// which no row of the tables here uses as a value.
uint64_t u_parse_code(const char *text, const u_name_map_t *table)
{
    if (text == nullptr)
        return 0;
    const u_name_map_t *r = find_row(text, std::strlen(text), table);
    return r == nullptr ? 0 : r->value;
}

// Needs an exact match, not a shared bit, so a combination such as 0x5 over tab_action_map gives
// null even though 0x1 and 0x4 have names.
const char *u_parse_code_str(uint64_t value, const u_name_map_t *table)
{
    for (const u_name_map_t *r = table; r != nullptr && r->name != nullptr; r++) {
        if (r->value == value)
            return r->name;
    }
    return nullptr;
}

const char *u_action_to_str(uint64_t bits) { return u_parse_code_str(bits, action_map); }

// Combines the values of all known names and silently skips the others, unlike u_parse_flags. Over
// tab_action_map, "open|foo|close" gives 0x1 | 0x4 = 0x5.
uint64_t u_parse_generic_flags(const char *text, const u_name_map_t *table)
{
    uint64_t bits = 0;
    for_each_item(text, [&](const char *item, size_t len) {
        const u_name_map_t *r = find_row(item, len, table);
        if (r != nullptr)
            bits |= r->value;
        return true;
    });
    return bits;
}

uint32_t u_flag_from_str(const char *text) { return static_cast<uint32_t>(u_parse_code(text, flag_map)); }

// Strict parser for u_flags. One unknown name voids the whole list: "key|bogus|cvv" returns 0 with
// "unrecognized flag: bogus" in error. Text that is null, empty or made only of bars returns
// U_FLAG_EMPTY, which keeps 0 free to mean failure. The error buffer is optional and is cleared
// first.
uint32_t u_parse_flags(const char *text, char *error, size_t error_len)
{
    if (error != nullptr && error_len > 0)
        error[0] = '\0';
    uint32_t bits  = 0;
    bool     items = false;
    bool     bad   = false;
    for_each_item(text, [&](const char *item, size_t len) {
        if (len == 0)
            return true;
        items                 = true;
        const u_name_map_t *r = find_row(item, len, flag_map);
        if (r == nullptr) {
            // The item is a slice of the longer list, so its length is given to the format; a
            // plain %s would print the rest of the list too.
            if (error != nullptr && error_len > 0)
                M_snprintf(error, error_len, "unrecognized flag: %.*s", static_cast<int>(len), item);
            bad = true;
            return false;
        }
        bits |= static_cast<uint32_t>(r->value);
        return true;
    });
    if (bad)
        return 0;
    return items ? bits : static_cast<uint32_t>(U_FLAG_EMPTY);
}

// Joins the names of the set bits with "|", in table order, into a new string that the caller must
// free. Zero gives null, not an empty string.
char *u_flowflags_to_str(uint32_t flags)
{
    if (flags == 0)
        return nullptr;
    M_buf_t *buf = M_buf_create();
    for (const u_name_map_t *r = k_flowflag_map; r->name != nullptr; r++) {
        if (!(flags & r->value))
            continue;
        if (M_buf_len(buf) > 0)
            M_buf_add_byte(buf, '|');
        M_buf_add_str(buf, r->name);
    }
    return M_buf_finish_str(buf, nullptr);
}

const char *u_errcode_from_enum(int code)
{
    if (code < 0 || static_cast<size_t>(code) >= M_ARRAY_LEN(k_errcodes))
        return nullptr;
    return k_errcodes[code];
}

const char *u_status_from_enum(int status)
{
    // Status 0 has a null entry and numbers past the end have none, so both give "WORKING" and
    // callers never receive null.
    if (status < 1 || static_cast<size_t>(status) >= M_ARRAY_LEN(k_statuses))
        return "WORKING";
    return k_statuses[status];
}

// Names a single class even when several bits are set; the lowest named bit wins, so 0x6 gives
// "CREDIT". Both 0x4 and 0x8 read "DEBIT", but u_cardclass_from_str turns that name back into 0x4
// only. Zero is "UNKNOWN", and a value with none of the named bits gives null.
const char *u_cardclass_to_str(uint32_t cardclass)
{
    if (cardclass == 0)
        return "UNKNOWN";
    if (cardclass & 0x2)
        return "CREDIT";
    if (cardclass & (0x4 | 0x8))
        return "DEBIT";
    if (cardclass & 0x10)
        return "EBTFS";
    if (cardclass & 0x20)
        return "EBTCB";
    if (cardclass & 0x40)
        return "GIFT";
    if (cardclass & 0x80)
        return "INTERAC";
    return nullptr;
}

uint32_t u_cardclass_from_str(const char *text) { return static_cast<uint32_t>(u_parse_code(text, k_cardclass_map)); }

// An unknown language falls back to 0, the index of "en".
int u_language_from_str(const char *text)
{
    for (size_t i = 0; i < M_ARRAY_LEN(k_langs); i++) {
        if (M_str_caseeq(text, k_langs[i]))
            return static_cast<int>(i);
    }
    return 0;
}

// The upper bound is a literal, while u_language_from_str uses the array length, so a language
// added to k_langs needs this range widened too.
const char *u_lang_to_str(int lang) { return (lang >= 1 && lang <= 4) ? k_langs[lang] : "en"; }

const char *u_cardreject_reason_to_str(int reason)
{
    return (reason >= 1 && reason <= 8) ? k_rejects[reason] : nullptr;
}

int u_inputtype_from_str(const char *text) { return static_cast<int>(u_parse_code(text, k_inputtype_map)); }

int u_status_card_from_interfaces(uint32_t ifaces)
{
    static const int statuses[] = {1, 7, 6, 4, 8, 5, 3, 2};
    return ifaces <= 7 ? statuses[ifaces] : 1;
}

const char *u_status_card_status_to_str(int status)
{
    // Statuses 2 to 8 map in order to message ids 134 to 140; for example, status 6 gives 138. Any
    // other status uses message 128.
    const uint64_t id = (status >= 2 && status <= 8) ? static_cast<uint64_t>(status) + 132 : 128;
    return QX_msg_to_string(QX_LANG_ENGLISH, id);
}

// The separator, quote and escape characters must stay the same as in u_dict_deserialize, or text
// written here could not be read back.
char *u_dict_serialize(const M_hash_dict_t *dict) { return M_hash_dict_serialize(dict, ';', '=', '"', '\\', 0); }

M_hash_dict_t *u_dict_deserialize(const char *text)
{
    return M_hash_dict_deserialize(text, M_str_len(text), ';', '=', '"', '\\', M_HASH_DICT_CASECMP);
}

uint64_t u_gen_rand_uint(void)
{
    M_thread_once(&rand_once, rand_init, 0);
    M_thread_mutex_lock(rand_mutex);
    const uint64_t v = M_rand(rand_gen);
    M_thread_mutex_unlock(rand_mutex);
    return v;
}

// Returns the current time plus an offset in seconds, drawn from the span that starts at min. When
// max is not above min there is nothing to draw and the offset is min itself: 60 and 60 give
// exactly a minute from now.
int64_t u_gen_rand_time(int64_t min, int64_t max)
{
    M_thread_once(&rand_once, rand_init, 0);
    int64_t add = min;
    if (max > min) {
        M_thread_mutex_lock(rand_mutex);
        add = min + static_cast<int64_t>(M_rand_range(rand_gen, 0, static_cast<uint64_t>(max - min)));
        M_thread_mutex_unlock(rand_mutex);
    }
    return static_cast<int64_t>(M_time()) + add;
}

} // extern "C"
