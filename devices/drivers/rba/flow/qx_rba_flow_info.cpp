// RBA and UPP device information, language, date and time and credential
// machines.
#include "devices/drivers/rba/flow/qx_rba_flow_int.hpp"

#include <quarnix/base.h>

namespace zorvane::rba::flow {

namespace {

// ASCII separators of the variable messages: FS stands between entries and GS between the parts of
// one entry. FS also splits the fields of the device information reply.
constexpr char FS = 0x1C;
constexpr char GS = 0x1D;

// States run in id order unless a callback sets *next, so the ids given here are also the jump
// targets used in the callbacks.
void add(M_state_machine_t *m, uint64_t id, const char *name, M_state_machine_state_cb fn)
{
    M_state_machine_insert_state(m, id, 0, name, fn, nullptr, nullptr);
}

// The reply's bytes as a text (owned copy) and its length.
struct text {
    char  *s   = nullptr;
    size_t len = 0;
    // Takes over the parser and destroys it, so the caller must not touch it afterwards. The added
    // terminator lets the bytes be used as a C string, while len still counts any zero bytes
    // inside.
    explicit text(M_parser_t *p)
    {
        len = M_parser_len(p);
        s   = static_cast<char *>(M_malloc(len + 1));
        M_mem_copy(s, M_parser_peek(p), len);
        s[len] = '\0';
        M_parser_destroy(p);
    }
    ~text() { M_free(s); }
    // A copy would share s, and both destructors would free it.
    text(const text &)            = delete;
    text &operator=(const text &) = delete;
};

// Exactly n decimal digits at *at (n 0: one or more); advances.
bool read_num(const char *&at, const char *end, size_t n, uint64_t *out)
{
    uint64_t v = 0;
    size_t   i = 0;
    // The cap of 18 digits keeps v within 64 bits. With n 0, a longer run is read up to the cap
    // and the rest is left at *at.
    while (at + i < end && M_chr_isdigit(at[i]) && (n == 0 || i < n) && i < 18) {
        v = v * 10 + static_cast<uint64_t>(at[i] - '0');
        i++;
    }
    // On failure neither *at nor *out changes. With n 2, "91" gives 91 and moves on by two, while
    // "9" followed by a separator is refused.
    if (i == 0 || (n != 0 && i != n))
        return false;
    at += i;
    *out = v;
    return true;
}

// Leading decimal digits of at most n characters (0 when none).
uint32_t lead_num(const char *s, size_t len, size_t n)
{
    uint32_t v = 0;
    for (size_t i = 0; i < len && i < n && M_chr_isdigit(s[i]); i++)
        v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    return v;
}

// Digits stand for themselves and capital letters continue from 10: 'A' is 65 - 55 = 10 and 'Z' is
// 35. This lets a single character carry a two-digit part of the version.
uint32_t rba_digit(char ch)
{
    auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0');
    if (c < '0')
        return 0;
    return static_cast<uint32_t>(c) - 55;
}

} // namespace

} // namespace zorvane::rba::flow

// Turns both version formats into a number with two decimal digits per part, so that versions can
// be compared as integers. RBA "12A4" gives 12, 10 and 4, hence "121004" and 121004. UPP "1.2.3-4"
// gives "010203" and 10203. A result of 0 means the text could not be used. The out buffer may be
// null, otherwise it needs 16 bytes.
extern "C" uint32_t QX_dev_rba_version_from_str(const char *version, bool upp, char out[16])
{
    using namespace zorvane::rba::flow;
    uint32_t maj = 0, min = 0, pat = 0;
    size_t   len = M_str_len(version);
    if (!upp) {
        // A shorter text leaves the three parts at 0, which the caller sees as a failed parse.
        if (len >= 4) {
            maj = lead_num(version, 2, 2);
            min = rba_digit(version[2]);
            pat = rba_digit(version[3]);
        }
    } else if (len > 0) {
        // Whatever follows the first '-' is ignored.
        size_t cut = 0;
        while (cut < len && version[cut] != '-')
            cut++;
        uint32_t parts[3] = {0, 0, 0};
        size_t   at       = 0;
        // Missing parts stay 0. For "1.2" the cut is 3, and after the second part at is 4, which
        // ends the loop. Each part keeps at most its first two digits, so that it fits its place
        // in the number.
        for (size_t i = 0; i < 3 && at <= cut; i++) {
            size_t e = at;
            while (e < cut && version[e] != '.')
                e++;
            parts[i] = lead_num(version + at, e - at, 2);
            at       = e + 1;
        }
        maj = parts[0];
        min = parts[1];
        pat = parts[2];
    }
    char buf[16];
    M_snprintf(buf, sizeof(buf), "%02u%02u%02u", maj, min, pat);
    if (out != nullptr)
        M_str_cpy(out, 16, buf);
    uint64_t v = 0;
    for (const char *c = buf; *c != '\0'; c++)
        v = v * 10 + static_cast<uint64_t>(*c - '0');
    return v > UINT32_MAX ? 0 : static_cast<uint32_t>(v);
}

namespace zorvane::rba::flow {

namespace {

// ---- "Device information" ----

status_t di_start(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Old keys have to go because later steps insert some values only when the reply has them. A
    // serial number left from an earlier run would otherwise be taken for the current one.
    // Pointers obtained from the old dictionary are invalid after this.
    if (M_hash_dict_num_keys(dev->info) != 0) {
        M_hash_dict_destroy(dev->info);
        dev->info = M_hash_dict_create(32, 75, 1);
    }
    send(dev, "07.");
    return NEXT;
}

// A field trimmed, at most max characters (new text).
char *field(char **f, size_t i, size_t max)
{
    // The cut comes before the trim, so leading blanks count towards max. The caller frees the
    // result and must make sure that i is below the field count.
    char *s = M_strdup_max(f[i], max);
    M_str_trim(s);
    return s;
}

status_t di_end(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 7);
    if (p == nullptr)
        return WAIT;
    bool   upp = is_upp(dev);
    text   t(p);
    size_t n   = 0;
    char **f   = M_str_explode(static_cast<unsigned char>(FS), t.s, t.len, &n, nullptr);
    // Frees the split fields on each of the return paths below.
    struct guard {
        char **f;
        size_t n;
        ~guard() { M_str_explode_free(f, n); }
    } g{f, n};
    // The highest field read below is 14, so 15 fields are the least that can be indexed. UPP
    // replies must have 18.
    if (n < (upp ? 18u : 15u))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
    M_hash_dict_t *info = dev->info;
    M_hash_dict_insert(info, "device_manuf", "Ingenico");
    M_hash_dict_insert(info, "device_app", upp ? "UPP" : "RBA");
    QX_dev_rba_t *pv = priv(dev);

    char *model = field(f, 1, 127);
    if (M_str_isempty(model)) {
        M_free(model);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Could not read model");
    }
    M_hash_dict_insert(info, "device_model", model);
    // The model number stored here also selects the tables used by the form upload. 0 means that
    // the name is not known for this variant.
    pv->model = model_from_str(var_of(dev), model);
    if (pv->model == 0) {
        // The message uses the model text, so it is built before the text is freed.
        status_t r = fail(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model: '%s'", model);
        M_free(model);
        return r;
    }
    M_free(model);

    char *serial = field(f, 2, 127);
    // An empty serial number is no error here; the manufacturing serial number takes its place
    // further down.
    if (!M_str_isempty(serial))
        M_hash_dict_insert(info, "serialnum", serial);
    M_free(serial);

    char *version = field(f, 8, 127);
    if (M_str_isempty(version)) {
        M_free(version);
        return fail(dev, QX_RESULT_DEVICE_ERROR, upp ? "Could not read upp version" : "Could not read rba version");
    }
    char     six[16];
    uint32_t fw = QX_dev_rba_version_from_str(version, upp, six);
    M_free(version);
    if (fw == 0)
        return fail(dev, QX_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: %s", six);
    // RBA and UPP have separate lists of supported versions. The firmware number and can_trans are
    // stored only once this check has passed.
    bool supported = upp ? QX_dev_upp_version_is_supported(fw) : QX_dev_rba_version_is_supported(fw);
    if (!supported)
        return fail(dev, QX_RESULT_DEVICE_UNSUPPORTED, upp ? "UPP version not supported: %s" : "RBA version not supported: %s",
                    six);
    pv->firmware  = fw;
    pv->can_trans = version_can_run_trans(var_of(dev), fw) ? 1 : 0;
    M_hash_dict_insert(info, "device_appver", six);

    char *msn = field(f, 13, 127);
    if (M_str_isempty(msn)) {
        M_free(msn);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Could not read manufacturing serialnum");
    }
    M_hash_dict_insert(info, "device_manuf_sn", msn);
    char *kern = field(f, 14, 127);
    if (M_str_isempty(kern)) {
        M_free(msn);
        M_free(kern);
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Could not read kernel version");
    }
    M_hash_dict_insert(info, "device_kernver", kern);
    M_free(kern);
    // After this line serialnum is set and not empty, because an empty msn has already ended the
    // flow. The serial number states that follow rely on that.
    if (M_str_isempty(M_hash_dict_get_direct(info, "serialnum")))
        M_hash_dict_insert(info, "serialnum", msn);
    M_free(msn);
    // The variant is part of the test because model numbers repeat between RBA and UPP with
    // different meanings.
    if ((!upp && pv->model == 2048) || (upp && pv->model == 32))
        M_hash_dict_insert(info, "line_len", "40");
    if (can_pole(var_of(dev), pv->model)) {
        M_hash_dict_insert(info, "pole_line_len", "25");
        M_hash_dict_insert(info, "pole_lines", "5");
        M_hash_dict_insert(info, "pole_scroll", "yes");
    }
    return NEXT;
}

status_t sn_start(void *data, uint64_t *)
{
    // Reads group 4, index 10, where the terminal keeps its stored serial number.
    sendf(dev_of(data), 5000, "61.4%c10%c", GS, FS);
    return NEXT;
}

// Reduces the serial number to the 8 characters that are compared and stored, plus the terminator.
// It needs the serialnum that di_end puts into the info.
void serial_of(QX_dev_t *dev, char out[9])
{
    const char *sn = M_hash_dict_get_direct(dev->info, "serialnum");
    serial8(sn, M_str_len(sn), out);
}

// When the terminal already holds the right number, the flow jumps to state 8 and so avoids both
// the write and the reset. Otherwise it continues with storing.
status_t sn_check(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    text t(p);
    char want[9];
    serial_of(dev, want);
    static constexpr char k_head[] = {'2', '4', GS, '1', '0', GS};
    // The length test comes first so that both comparisons stay inside the reply: 6 bytes of head
    // and 8 of serial number make 14.
    if (t.len >= sizeof(k_head) + 8 && M_mem_eq(t.s, k_head, sizeof(k_head)) &&
        M_mem_eq(t.s + sizeof(k_head), want, 8)) {
        *next = 8;
        return NEXT;
    }
    return NEXT;
}

status_t sn_store(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    char      want[9];
    serial_of(dev, want);
    sendf(dev, 5000, "60.4%c10%c%s", GS, GS, want);
    return NEXT;
}

status_t sn_stored(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 60);
    if (p == nullptr)
        return WAIT;
    text t(p);
    // UPP goes on whatever the answer says, while RBA requires a leading '2'. The text is built
    // before this test, so the parser is freed in both cases.
    if (is_upp(dev))
        return NEXT;
    if (t.len == 0 || t.s[0] != '2') {
        // The digit is only for the error text; an empty or non-numeric answer is reported as 0.
        unsigned long long d = t.len != 0 && M_chr_isdigit(t.s[0]) ? static_cast<unsigned long long>(t.s[0] - '0') : 0;
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Storing serial number failure: %llu", d);
    }
    return NEXT;
}

status_t enc_start(void *data, uint64_t *)
{
    sendf(dev_of(data), 5000, "61.91%c1", GS);
    return NEXT;
}

struct enc_row {
    int64_t     value;
    const char *name;
    int32_t     type; // 0 unsupported
};

// Being listed is not enough to be accepted: a row with type 0 only supplies a name for the error
// message. "None" has type 1, so a terminal without encryption passes.
constexpr enc_row k_enc[] = {
    {0, "None", 1},          {1, "Magtek MagneSafe", 0}, {2, "On-Guard", 4},   {3, "EPS", 0},
    {4, "Voltage TEP1", 0},  {5, "Voltage TEP2", 0},     {6, "Voltage TEP3", 0}, {7, "Lumifrayte", 2},
    {8, "MPS", 0},           {9, "RSA_OAEP", 0},         {10, "TransArmor", 3}, {11, "TDESDUKPT", 5},
    {12, "S1", 0},           {14, "NCR/Retalix", 0},
};

// Looks up the value, then applies the UPP exceptions. Value 13 has no row, so it stays "Unknown"
// with type 0 and fails. Value 19 fails on RBA but becomes type 6 on UPP.
status_t verify_encryption_type(QX_dev_t *dev, int64_t value)
{
    bool        upp  = is_upp(dev);
    const char *name = "Unknown";
    int32_t     type = 0;
    for (const auto &r : k_enc) {
        if (r.value == value) {
            name = r.name;
            type = r.type;
        }
    }
    // Only the name differs here; the type stays 4 from the table.
    if (value == 2 && upp)
        name = "On-Guard FPE";
    if (value == 19 && upp) {
        name = "On-Guard SDE";
        type = 6;
    }
    // The name and type are stored before the check, so the info shows the encryption even when
    // the flow fails because of it.
    M_hash_dict_insert(dev->info, "device_encryption", name);
    priv(dev)->enc_type = type;
    if (type != 0) {
        QX_dev_log(dev, QX_LOG_INFO, "Encryption type: %s", name);
        return NEXT;
    }
    QX_dev_log(dev, QX_LOG_WARN, "Encryption type (%lld): %s UNSUPPORTED", static_cast<long long>(value), name);
    return fail(dev, QX_RESULT_DEVICE_ERROR, "Unsupported encryption type (%lld): %s", static_cast<long long>(value),
                name);
}

// Reads "2", the group (gdigits), a separator, the index (idigits), a
// separator and the value; a failure sets the result and its text.

status_t read_var_reply(QX_dev_t *dev, const text &t, size_t gdigits, uint64_t group, size_t idigits, uint64_t index,
                        const char *lookup_failed, const char *value_failed, uint64_t *value)
{
    // For group 91 and index 1, the reply "291", GS, "1", GS, "7" is read as status 2, group 91,
    // index 1 and value 7. The fixed digit counts keep the status apart from the group, as no
    // separator stands between them. Text after the value is ignored.
    const char *at  = t.s;
    const char *end = t.s + t.len;
    if (at == end || *at != '2')
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", lookup_failed);
    at++;
    uint64_t g = 0;
    if (!read_num(at, end, gdigits, &g))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Group parse failed");
    if (g != group)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Incorrect group returned: %lld", static_cast<long long>(g));
    // Skips one character without checking which it is. If the reply ends here, the next read
    // finds no digit and reports the failure.
    if (at < end)
        at++;
    uint64_t i = 0;
    if (!read_num(at, end, idigits, &i))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Index parse failed");
    if (i != index)
        return fail(dev, QX_RESULT_DEVICE_ERROR, "Incorrect index returned: %lld", static_cast<long long>(i));
    if (at < end)
        at++;
    if (!read_num(at, end, 0, value))
        return fail(dev, QX_RESULT_DEVICE_ERROR, "%s", value_failed);
    return NEXT;
}

status_t enc_end(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    text     t(p);
    uint64_t v = 0;
    status_t r = read_var_reply(dev, t, 2, 91, 1, 1, "Encryption type lookup failed", "Encryption value parse failed",
                                &v);
    if (r != NEXT)
        return r;
    return verify_encryption_type(dev, static_cast<int64_t>(v));
}

status_t rtime_start(void *data, uint64_t *)
{
    sendf(dev_of(data), 5000, "61.7%c46", GS);
    return NEXT;
}

// The time comes as hours and minutes in one number. "0330" is read as 330, then 330 / 100 is 3
// and 330 % 100 is 30, and the padding restores "03:30".
status_t rtime_end(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    text     t(p);
    uint64_t v = 0;
    status_t r = read_var_reply(dev, t, 1, 7, 2, 46, "Retboot time lookup failed", "Reboot time value parse failed",
                                &v);
    if (r != NEXT)
        return r;
    char buf[48];
    M_snprintf(buf, sizeof(buf), "%02llu:%02llu", static_cast<unsigned long long>(v / 100),
               static_cast<unsigned long long>(v % 100));
    M_hash_dict_insert(dev->info, "device_reboot_time", buf);
    return NEXT;
}

// States 1 and 2 fill the info that the serial number states need. State 7 is reached only after a
// serial number was written, since a match in state 4 jumps over it.
M_state_machine_t *build_deviceinfo(bool upp)
{
    M_state_machine_t *m = M_state_machine_create(0, "Device information", k_flags);
    add(m, 1, "Requesting general device information", di_start);
    add(m, 2, "Parsing general device information", di_end);
    add(m, 3, "Requesting stored serial number", sn_start);
    add(m, 4, "Processing response", sn_check);
    add(m, 5, "Storing serial number", sn_store);
    add(m, 6, "Processing response", sn_stored);
    // The reset machine is chosen while building, so the variant has to be passed in; the other
    // states ask the device when they run.
    M_state_machine_t *reset = upp ? QX_dev_upp_flow_reset() : QX_dev_rba_flow_reset();
    M_state_machine_insert_sub_state_machine(m, 7, 0, "Issuing reset", reset, nullptr, nullptr, nullptr, nullptr);
    M_state_machine_destroy(reset);
    add(m, 8, "Requesting device encryption type", enc_start);
    add(m, 9, "Determining device encryption type", enc_end);
    add(m, 10, "Requesting reboot time", rtime_start);
    add(m, 11, "Determining reboot time", rtime_end);
    return m;
}

// ---- "Set language" ----

bool lang_matches(M_parser_t *p, int lang)
{
    // Frees the parser on each path, so la_2 and la_6 do not have to. The value is the character
    // at offset 8, hence the minimum length of 9.
    text t(p);
    if (t.len < 9 || t.s[0] != '2')
        return false;
    char c = t.s[8];
    if (c != '1' && c != '2' && c != '3')
        return false;
    // A '1' counts as a match only for language 0. If lang_digit() gives '1' for another language
    // too, the answer is no match and the flow writes the value again.
    return lang_digit(lang) == c && (c != '1' || lang == 0);
}

// Message 29 reads a variable and message 28, used by lang_write(), writes it. The variable 000409
// holds the default language and 000410 the current one.
status_t lang_ask(QX_dev_t *dev, const char *var)
{
    sendf(dev, 5000, "29.00%s", var);
    return NEXT;
}

status_t lang_write(QX_dev_t *dev, const char *var, int lang)
{
    char d = lang_digit(lang);
    // A language without a digit cannot be set, and DONE ends the whole machine. From state 3 that
    // also skips the check of the current language.
    if (d == 0)
        return DONE;
    sendf(dev, 5000, "28.90%s%c", var, d);
    return NEXT;
}

status_t la_1(void *data, uint64_t *) { return lang_ask(dev_of(data), "000409"); }
status_t la_2(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 29);
    if (p == nullptr)
        return WAIT;
    // The default language is already right, so the write and its acknowledgement are skipped.
    if (lang_matches(p, QX_dev_get_default_language(dev)))
        *next = 5;
    return NEXT;
}
status_t la_3(void *data, uint64_t *) { return lang_write(dev_of(data), "000409", QX_dev_get_default_language(dev_of(data))); }
// Stays in the state until ack() reports success. The date and time machine uses it as well.
status_t la_ack(void *data, uint64_t *) { return ack(dev_of(data)) ? NEXT : WAIT; }
status_t la_5(void *data, uint64_t *) { return lang_ask(dev_of(data), "000410"); }
status_t la_6(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 29);
    if (p == nullptr)
        return WAIT;
    // A match ends the flow here, as only the write of the current language would follow.
    return lang_matches(p, QX_dev_get_current_language(dev)) ? DONE : NEXT;
}
status_t la_7(void *data, uint64_t *) { return lang_write(dev_of(data), "000410", QX_dev_get_current_language(dev_of(data))); }

// The same ask, compare, write and wait sequence twice: states 1 to 4 for the default language, 5
// to 8 for the current one.
M_state_machine_t *build_set_lang()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set language", k_flags);
    add(m, 1, "Checking default language", la_1);
    add(m, 2, "Processing response", la_2);
    add(m, 3, "Setting default language", la_3);
    add(m, 4, "Waiting response", la_ack);
    add(m, 5, "Checking current language", la_5);
    add(m, 6, "Processing response", la_6);
    add(m, 7, "Setting current language", la_7);
    add(m, 8, "Waiting response", la_ack);
    return m;
}

// ---- "Set date time" ----

bool local_time(QX_dev_t *dev, M_time_tm_t *tm)
{
    int64_t ts = 0;
    // A missing timestamp and a timestamp of 0 are treated alike, so the caller must have stored a
    // real time before starting the flow.
    if (!M_hash_multi_u64_get_int(dev->driver_store, QX_RBA_PARAM_DATETIME, &ts) || ts == 0)
        return false;
    M_mem_set(tm, 0, sizeof(*tm));
    M_time_tolocal(static_cast<M_time_t>(ts), tm, nullptr);
    return true;
}

status_t dt_time(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_time_tm_t tm;
    if (!local_time(dev, &tm))
        return fail(dev, QX_RESULT_INVALIDUSE, "Timestamp is invalid");
    // The time follows the variable as two digits each for hour, minute and second: 9:05:07 is
    // sent as "28.90000201090507".
    sendf(dev, 5000, "28.90000201%02lld%02lld%02lld", static_cast<long long>(tm.hour), static_cast<long long>(tm.min),
          static_cast<long long>(tm.sec));
    return NEXT;
}

status_t dt_date(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    // Works from the same stored timestamp as dt_time, so time and date belong together even if
    // midnight passes between the two writes.
    M_time_tm_t tm;
    if (!local_time(dev, &tm))
        return fail(dev, QX_RESULT_INVALIDUSE, "Timestamp is invalid");
    // The order is month, day, two-digit year, so 3 December of year 24 ends in "120324".
    sendf(dev, 5000, "28.90000202%02lld%02lld%02lld", static_cast<long long>(tm.month), static_cast<long long>(tm.day),
          static_cast<long long>(tm.year2));
    return NEXT;
}

// Each write waits for its acknowledgement before the next state, so the date is not sent while
// the answer to the time is outstanding.
M_state_machine_t *build_set_datetime()
{
    M_state_machine_t *m = M_state_machine_create(0, "Set date time", k_flags);
    add(m, 1, "Setting date and time", dt_time);
    add(m, 2, "Setting date and time", la_ack);
    add(m, 3, "Setting date and time", dt_date);
    add(m, 4, "Setting date and time", la_ack);
    return m;
}

// ---- "Get credentials" ----

status_t cr_send(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    // Asks for several variables of group 14 in one message: index 4 is the user name, 5 the
    // password and, on UPP only, 6 the API key secret.
    if (is_upp(dev))
        sendf(dev, 5000, "61.14%c4%c14%c5%c14%c6", GS, FS, GS, FS, GS);
    else
        sendf(dev, 5000, "61.14%c4%c14%c5%c", GS, FS, GS, FS);
    return NEXT;
}

status_t cr_reply(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *p   = reply(dev, 61);
    if (p == nullptr)
        return WAIT;
    bool           upp = is_upp(dev);
    M_hash_dict_t *rd  = result_dict(dev);
    text           t(p);
    // RBA callers find both keys in the result even when the terminal has no credentials or
    // refuses the request. On UPP a missing value means a missing key.
    if (!upp) {
        M_hash_dict_insert(rd, "username", "");
        M_hash_dict_insert(rd, "password", "");
    }
    // A refused request is not an error: the flow goes on without credentials.
    if (t.len == 0 || t.s[0] != '2')
        return NEXT;
    size_t n     = 0;
    char **parts = M_str_explode(static_cast<unsigned char>(FS), t.s + 1, t.len - 1, &n, nullptr);
    for (size_t i = 0; i < n; i++) {
        const char *s = parts[i];
        // The tests run from left to right and stop at the terminator of a short piece, so nothing
        // is read past its end. A piece of "14", GS, "4", GS, "abc" passes with index '4' and
        // value "abc".
        if (s[0] != '1' || s[1] != '4' || s[2] != GS || !M_chr_isdigit(s[3]) || s[4] != GS)
            continue;
        char        idx = s[3];
        const char *v   = s + 5;
        size_t      l   = 0;
        while (v[l] != '\0' && v[l] != GS && v[l] != FS)
            l++;
        // An empty value is not inserted, so on RBA the empty default from above remains.
        if (l == 0)
            continue;
        char *val = M_strdup_max(v, l);
        if (idx == '4')
            M_hash_dict_insert(rd, "username", val);
        else if (idx == '5')
            M_hash_dict_insert(rd, "password", val);
        else if (idx == '6' && upp)
            M_hash_dict_insert(rd, "auth_apikey_secret", val);
        M_free(val);
    }
    if (upp && n > 0) {
        // With a secret present, the user name is really the id of the API key and moves to that
        // key.
        if (!M_str_isempty(M_hash_dict_get_direct(rd, "auth_apikey_secret"))) {
            // Copied first, because the text belongs to the dictionary entry that is removed
            // below. Without a user name the id becomes empty, and the loop that follows drops it
            // again.
            char *user = M_strdup(M_hash_dict_get_direct_default(rd, "username", ""));
            M_hash_dict_insert(rd, "auth_apikey_id", user);
            M_hash_dict_remove(rd, "username");
            M_free(user);
        }
        static constexpr const char *keys[] = {"username", "password", "auth_apikey_id", "auth_apikey_secret"};
        for (const char *k : keys) {
            const char *v = M_hash_dict_get_direct(rd, k);
            // Null means that the key is absent; only a key present with an empty text is removed.
            if (v != nullptr && *v == '\0')
                M_hash_dict_remove(rd, k);
        }
    }
    M_str_explode_free(parts, n);
    return NEXT;
}

M_state_machine_t *build_get_credentials()
{
    M_state_machine_t *m = M_state_machine_create(0, "Get credentials", k_flags);
    add(m, 1, "Sending request", cr_send);
    add(m, 2, "Processing response", cr_reply);
    return m;
}

} // namespace

} // namespace zorvane::rba::flow

using namespace zorvane::rba::flow;

extern "C" {

// Device information is the one pair here whose machine differs by variant, because of its reset
// step. The others share one builder, and their callbacks test the variant where it matters.
M_state_machine_t *QX_dev_rba_flow_deviceinfo(void) { return build_deviceinfo(false); }
M_state_machine_t *QX_dev_upp_flow_deviceinfo(void) { return build_deviceinfo(true); }
M_state_machine_t *QX_dev_rba_flow_set_lang(void) { return build_set_lang(); }
M_state_machine_t *QX_dev_upp_flow_set_lang(void) { return build_set_lang(); }
M_state_machine_t *QX_dev_rba_flow_set_datetime(void) { return build_set_datetime(); }
M_state_machine_t *QX_dev_upp_flow_set_datetime(void) { return build_set_datetime(); }
M_state_machine_t *QX_dev_rba_flow_get_credentials(void) { return build_get_credentials(); }
M_state_machine_t *QX_dev_upp_flow_get_credentials(void) { return build_get_credentials(); }

} // extern "C"
