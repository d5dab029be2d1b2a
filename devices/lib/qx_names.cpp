// Names of the device framework's numbers and the display-text lookup.
#include "devices/lib/qx_names_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

using zorvane::qx::k_num_langs;
using zorvane::qx::QX_lang_table_static;

// The per-language lookup tables (id -> text), built once.
M_hash_u64str_t *QX_lang_table_en = nullptr;
M_hash_u64str_t *QX_lang_table_fr = nullptr;
M_hash_u64str_t *QX_lang_table_es = nullptr;
M_hash_u64str_t *QX_lang_table_de = nullptr;
M_hash_u64str_t *QX_lang_table_it = nullptr;

namespace {

// Indexed by language number, 0 for English to 4 for Italian. The text columns of the static rows
// and the three language name lists follow the same order.
M_hash_u64str_t **const k_tables[k_num_langs] = {&QX_lang_table_en, &QX_lang_table_fr, &QX_lang_table_es,
                                                 &QX_lang_table_de, &QX_lang_table_it};

// The position is the result code, so NONE is 0 and SUCCESS is 1. A name put in the middle would
// shift the codes after it.
const char *const k_results[] = {
    "NONE", "SUCCESS", "FUNCNOTSUPPORTED", "CANNOTRUN", "VERSIONNOTSUPPORTED", "INVALIDUSE", "PARAMNOTSUPPORTED",
    "NOTFOUND", "OPRUNNING", "NOTOPEN", "ALREADYOPEN", "MUSTREBOOT", "GENERICFAIL", "DEVICECONNUNSUPPORTED",
    "DEVICE_SWAPPED", "DEVICE_UNSUPPORTED", "DEVICE_ERROR", "DEVICE_DISCONNECTED", "DECLINE", "CANCEL",
    "CORRECTION", "TIMEOUT", "BADREAD", "MACFAILURE", "BADPIN", "CARDDECLINE", "CARDREMOVED", "EXPIRED",
    "CARDAPPBLOCKED", "UNSUPPORTEDCARD", "CHIPCARDSWIPED", "CHIPINACCESSIBLE", "FAILURE_ICC", "FAILURE_CLESS",
    "FAILURE_CLESS_2PCARD", "CLESS_OVERLIMIT", "DEVICENOTLOADED", "NOPAPER", "PAPERJAM",
};

// Slot 0 is null, so type 0 prints as UNKNOWN and the reverse lookup starts at 1.
const char *const k_dev_types[] = {
    nullptr,        "ingenico_rba", "ingenico_upp",    "ingenico_tcpx", "idtech_spectrum_pro", "idtech_augusta",
    "bbpos_cros",   "equinox_epe",  "idtech_neo",      "epson_esc",     "star_line",           "seiko",
    "generic_barcode", "inateck",   "pax",             "xpi",
};

// The position is the bit number: SERIAL is 1 << 1 = 2 and TLS is 1 << 7 = 128.
const char *const k_conns[] = {"HID", "SERIAL", "BLUETOOTH", "BLE", "BLESRV", "MFI", "IP", "TLS", "IPCLIENT", "SDK"};

const char *const k_lang_upper[] = {"EN", "FR", "ES", "DE", "IT"};
const char *const k_lang_lower[] = {"en", "fr", "es", "de", "it"};
const char *const k_lang_long[]  = {"ENGLISH", "FRANCAIS", "ESPANOL", "DEUTSCHE", "ITALIANO"};

// Display text ids of the transaction types 1 to 10.
const uint64_t k_trantype_msgs[] = {25, 28, 37, 36, 38, 39, 40, 41, 42, 43};

// Returns other for an index out of range or a null slot. The sign is tested before the cast,
// since a negative number would turn into a huge size_t. N comes from the array, so the bound
// follows the table.
template <size_t N> const char *name_at(const char *const (&tbl)[N], long idx, const char *other)
{
    return (idx < 0 || static_cast<size_t>(idx) >= N || tbl[idx] == nullptr) ? other : tbl[idx];
}

} // namespace

extern "C" {

const char *QX_result_to_str(int result) { return name_at(k_results, result, "UNKNOWN"); }

const char *QX_dev_type_to_str(int type) { return name_at(k_dev_types, type, "UNKNOWN"); }

// Ignores case and returns 0 when nothing matches, the same number that QX_dev_type_to_str prints
// as UNKNOWN.
int QX_dev_type_from_string(const char *str)
{
    for (size_t i = 1; i < M_ARRAY_LEN(k_dev_types); i++) {
        if (M_str_caseeq(str, k_dev_types[i]))
            return static_cast<int>(i);
    }
    return 0;
}

// Names a single connection bit. A combination such as 3 matches no entry and gives UNKNOWN, where
// QX_conns_to_string gives "HID|SERIAL".
const char *QX_conn_to_string(uint32_t type)
{
    if (type == 0)
        return "NONE";
    for (size_t i = 0; i < M_ARRAY_LEN(k_conns); i++) {
        if (type == (1u << i))
            return k_conns[i];
    }
    return "UNKNOWN";
}

// Joins the names in bit order. Bits without a name are left out, so a value made up only of such
// bits reads "NONE". The caller frees the string.
char *QX_conns_to_string(uint32_t types)
{
    M_buf_t *buf = M_buf_create();
    for (size_t i = 0; i < M_ARRAY_LEN(k_conns); i++) {
        if (!(types & (1u << i)))
            continue;
        if (M_buf_len(buf) > 0)
            M_buf_add_byte(buf, '|');
        M_buf_add_str(buf, k_conns[i]);
    }
    if (M_buf_len(buf) == 0)
        M_buf_add_str(buf, "NONE");
    return M_buf_finish_str(buf, nullptr);
}

// Reverse of QX_conns_to_string: "hid|TLS" gives 1 | 128 = 129. Unknown names add no bit, so
// "NONE" gives 0, and blanks around a name are not trimmed.
uint32_t QX_conn_from_string(const char *str)
{
    if (M_str_isempty(str))
        return 0;
    uint32_t     bits = 0;
    const char  *p    = str;
    for (;;) {
        const char  *bar = std::strchr(p, '|');
        const size_t len = bar == nullptr ? std::strlen(p) : static_cast<size_t>(bar - p);
        for (size_t i = 0; i < M_ARRAY_LEN(k_conns); i++) {
            // The lengths must agree as well, or the part "IP" would also match the start of
            // IPCLIENT. An empty part, as in "HID||IP", matches nothing.
            if (std::strlen(k_conns[i]) == len && M_str_caseeq_max(k_conns[i], p, len))
                bits |= 1u << i;
        }
        if (bar == nullptr)
            break;
        p = bar + 1;
    }
    return bits;
}

const char *QX_lang_to_string(int lang) { return name_at(k_lang_upper, lang, "UNKNOWN"); }
const char *QX_lang_to_string_lower(int lang) { return name_at(k_lang_lower, lang, "unknown"); }
const char *QX_lang_to_string_long(int lang) { return name_at(k_lang_long, lang, "UNKNOWN"); }

// Knows just the two-letter codes, in either case. Other text, including the long names, falls
// back to English.
int QX_lang_from_string(const char *str)
{
    for (size_t i = 0; i < M_ARRAY_LEN(k_lang_lower); i++) {
        if (M_str_caseeq(str, k_lang_lower[i]))
            return static_cast<int>(i);
    }
    return QX_LANG_ENGLISH;
}

// Takes one level, not a mask: 3 gives UNKNOWN. The names repeat those set in QX_init_logging.
const char *QX_loglevel_to_str(uint32_t level)
{
    switch (level) {
        case 0: return "NONE";
        case 1: return "ERROR";
        case 2: return "WARN";
        case 4: return "INFO";
        case 8: return "PARAMS";
        case 16: return "DETAIL";
        case 32: return "TRACE";
        case 64: return "IO";
        case 128: return "DEBUG";
        default: return "UNKNOWN";
    }
}

const char *QX_trantype_to_str(int lang, int type)
{
    // Type 3 reads slot 2 and gives message 37. Types outside 1 to 10 use message 1, which also
    // serves as the fallback in the title and status lookups.
    const uint64_t id = (type >= 1 && type <= 10) ? k_trantype_msgs[type - 1] : 1;
    return QX_msg_to_string(lang, id);
}

const char *QX_interface_to_string(uint32_t ifaces)
{
    static const char *const names[] = {"NONE",        "MSR",           "CONTACT",     "CONTACT|MSR",
                                        "CONTACTLESS", "CONTACTLESS|MSR", "CONTACT|CONTACTLESS",
                                        "CONTACT|CONTACTLESS|MSR"};
    // The mask itself is the index, with MSR as 1, CONTACT as 2 and CONTACTLESS as 4, so 5 gives
    // "CONTACTLESS|MSR". A higher bit makes the whole value UNKNOWN.
    return ifaces > 7 ? "UNKNOWN" : names[ifaces];
}

const char *QX_keyedverify_to_string(uint32_t fields)
{
    static const char *const names[] = {"NONE", "EXP", "CVV", "EXP|CVV", "ZIP", "EXP|ZIP", "CVV|ZIP", "EXP|CVV|ZIP"};
    if (fields == 0)
        return "NONE";
    // Higher bits matter only when none of the low three is set: 8 gives UNKNOWN, but 9 is read as
    // 1 and gives "EXP".
    if ((fields & 7) == 0)
        return "UNKNOWN";
    return names[fields & 7];
}

const char *QX_pin_type_to_string(int type)
{
    switch (type) {
        case 1: return "DUKPT";
        case 2: return "MASTERSESSION";
        case 3: return "SECCODE";
        default: return "UNKNOWN";
    }
}

const char *QX_inputtype_to_str(int type)
{
    static const char *const names[] = {"none",   "phonenum",        "invoicenum", "zip",
                                        "amount", "cashback amount", "tip amount", "email"};
    return name_at(names, type, "unknown");
}

// Expects exactly one bit; 0 and combinations give UNKNOWN.
const char *QX_cardtype_to_str(uint32_t type)
{
    static const char *const names[] = {"VISA",     "MC",    "AMEX",    "DISC", "JCB",  "CUP",
                                        "VISA DEBIT", "MC DEBIT", "DEBIT", "INTERAC", "GIFT", "EBT"};
    for (size_t i = 0; i < M_ARRAY_LEN(names); i++) {
        if (type == (1u << i))
            return names[i];
    }
    return "UNKNOWN";
}

const char *QX_extselect_to_str(int kind)
{
    switch (kind) {
        case 0: return "NONE";
        case 1: return "AID";
        default: return "UNKNOWN";
    }
}

const char *QX_extselect_title_str(int lang, int kind) { return QX_msg_to_string(lang, kind == 1 ? 141 : 1); }

const char *QX_status_to_str(int lang, int status)
{
    if (status < 1 || status > 19)
        return QX_msg_to_string(lang, 1);
    // Statuses 1 to 19 map to messages 122 to 140. When the lookup finds no text, message 128 is
    // used, which is the text of status 7.
    const char *t = QX_msg_to_string(lang, static_cast<uint64_t>(status) + 121);
    return t != nullptr ? t : QX_msg_to_string(lang, 128);
}

void QX_init_translations(void)
{
    // The English table stands for the whole set, as the five are created and destroyed together.
    if (QX_lang_table_en != nullptr)
        return;
    for (int l = 0; l < k_num_langs; l++)
        *k_tables[l] = M_hash_u64str_create(128, 75, M_HASH_U64STR_NONE);
    // The row with id 0 ends the static table, so 0 cannot serve as a message id.
    for (const auto *row = QX_lang_table_static; row->id != 0; row++) {
        for (int l = 0; l < k_num_langs; l++)
            M_hash_u64str_insert(*k_tables[l], row->id, row->text[l]);
    }
}

void QX_deinit_translations(void)
{
    for (int l = 0; l < k_num_langs; l++) {
        // Setting the pointers to null lets a later lookup build the tables again.
        M_hash_u64str_destroy(*k_tables[l]);
        *k_tables[l] = nullptr;
    }
}

// Builds the tables on first use. A language outside 1 to 4 reads the English table, but an id
// missing from another language is not retried in English.
const char *QX_msg_to_string(int lang, uint64_t id)
{
    QX_init_translations();
    const int l = (lang >= 1 && lang <= 4) ? lang : 0;
    return M_hash_u64str_get_direct(*k_tables[l], id);
}

} // extern "C"
