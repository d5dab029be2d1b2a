// NEO EMV transaction machines: "EMV begin" (start, then continue when the
// reader asks for it), "EMV start" (reader status, start command, card
// read), "EMV continue", "EMV complete", and the clean-up machine that
// resets the reader's transaction once after a failed or cancelled step.
#include "devices/drivers/neo/flow/qx_neo_flow_int.hpp"

#include <zorvane/qx_icc.h>

#include "quarnix/io/m_io_int.hpp"

using namespace zorvane::neo;
using namespace zorvane::neo::flow;

namespace {

constexpr uint32_t IFACE_SWIPE = 0x1;
constexpr uint32_t IFACE_ICC   = 0x2;
constexpr uint32_t IFACE_CLESS = 0x4;

constexpr uint64_t k_start_timeout_ms = 150000;
constexpr uint64_t k_default_secs     = 150;

constexpr const char *k_dfee1a = "4F578284959A9B9C5F245F2A9F029F039F069F099F109F1A9F1E9F409F279F339F349F359F369F379F399F41"
                                 "9F6EDFEE23";

status_t settle(QX_dev_t *dev, status_t st)
{
    if (st != WAIT)
        QX_dev_stop_timeout(dev);
    return st;
}

// A receive state that handled one message (an ACK, a display request, a
// reply to something else) runs again at once while more are in the read
// buffer: they came in the same read and no other read will wake it.
status_t again(QX_dev_t *dev, uint64_t *next, uint64_t self)
{
    if (dev->read_parser != nullptr && M_parser_len(dev->read_parser) != 0) {
        *next = self;
        return NEXT;
    }
    return WAIT;
}

void remove_key(QX_dev_t *dev, uint64_t key) { M_hash_multi_u64_remove(dev->driver_store, key, true); }

void disable_cless(QX_dev_t *dev)
{
    put_uint(dev, NEO_KEY_IFACES, get_uint(dev, NEO_KEY_IFACES) & ~static_cast<uint64_t>(IFACE_CLESS));
    QX_emvstatus_update(dev, 17);
}

// Copies every tag of src into dst, replacing what dst held.
void merge_into(M_hash_dict_t *dst, const M_hash_dict_t *src)
{
    M_hash_dict_enum_t *en = nullptr;
    const char         *k  = nullptr;
    const char         *v  = nullptr;
    M_hash_dict_enumerate(src, &en);
    while (M_hash_dict_enumerate_next(src, en, &k, &v)) {
        M_hash_dict_remove(dst, k);
        M_hash_dict_insert(dst, k, v);
    }
    M_hash_dict_enumerate_free(en);
}

// The card set as hex TLV text, "yes" when it holds nothing; NULL with the
// error set when it cannot be written.
char *card_text(const M_hash_dict_t *card, char *err, size_t err_size)
{
    if (card == nullptr || M_hash_dict_num_keys(card) == 0)
        return M_strdup("yes");
    return neo_tlv_write_tlvs_hex(card, nullptr, err, err_size);
}

// ---- start tags ----

struct tag_builder {
    const char *name;
    uint32_t    ifaces;
    bool (*build)(QX_dev_t *dev, uint32_t ifaces, M_buf_t *out, char *err, size_t err_size);
};

bool add_tlv(M_buf_t *out, unsigned char *tlv, size_t len)
{
    if (tlv == nullptr)
        return false;
    M_buf_add_bytes(out, tlv, len);
    M_free(tlv);
    return true;
}

bool add_hex(M_buf_t *out, const char *tag, const char *hex, char *err, size_t err_size)
{
    size_t n = 0;
    unsigned char *tlv = neo_tlv_build_tlv_hex(tag, hex, &n, err, err_size);
    return add_tlv(out, tlv, n);
}

bool b_date_time(QX_dev_t *dev, uint32_t, M_buf_t *out, char *err, size_t err_size)
{
    if (neo_protocol(dev) != NEO_PROTOCOL_NEO2)
        return true;
    M_time_tm_t lt;
    M_mem_set(&lt, 0, sizeof(lt));
    M_time_tolocal(M_time(), &lt, nullptr);
    char date[16];
    char tod[16];
    if (M_snprintf(date, sizeof(date), "%02lld%02lld%02lld", static_cast<long long>(lt.year2),
                   static_cast<long long>(lt.month), static_cast<long long>(lt.day)) != 6) {
        M_str_cpy(err, err_size, "Error formatting current date");
        return false;
    }
    if (M_snprintf(tod, sizeof(tod), "%02lld%02lld%02lld", static_cast<long long>(lt.hour),
                   static_cast<long long>(lt.min), static_cast<long long>(lt.sec)) != 6) {
        M_str_cpy(err, err_size, "Error formatting current time");
        return false;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "  9A: %s", date);
    QX_dev_log(dev, QX_LOG_DEBUG, "  9F21: %s", tod);
    return add_hex(out, "9A", date, err, err_size) && add_hex(out, "9F21", tod, err, err_size);
}

bool b_9c(QX_dev_t *dev, uint32_t, M_buf_t *out, char *err, size_t err_size)
{
    uint64_t type = 0;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_uint(dev->driver_store, NEO_KEY_TRANTYPE, &type)) {
        M_str_cpy(err, err_size, "Missing transaction type");
        return false;
    }
    const char *v = nullptr;
    switch (type) {
        case 2:  // refund
        case 6:  // reload
            v = "20";
            break;
        case 1:  // purchase
        case 3:  // verification
        case 4:  // balance inquiry
        case 5:  // activation
        case 7:  // cashout
        case 10: // open tab
            v = "00";
            break;
        default:
            M_str_cpy(err, err_size, "Unsupported transaction type");
            return false;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "  9C: %s", v);
    return add_hex(out, "9C", v, err, err_size);
}

// The amount the start gives the reader (9F02): the transaction's, or the
// quick-chip placeholder for none.
uint64_t reader_amount(QX_dev_t *dev)
{
    uint64_t amount = get_uint(dev, NEO_KEY_AMOUNT);
    if (amount == 0 && (get_bool(dev, NEO_KEY_QUICK_REMOVE) || !has_key(dev, NEO_KEY_AMOUNT)))
        amount = QX_icc_gen_qc_placeholder_amount(dev);
    return amount;
}

bool b_9f02(QX_dev_t *dev, uint32_t, M_buf_t *out, char *err, size_t err_size)
{
    uint64_t amount = reader_amount(dev);
    QX_dev_log(dev, QX_LOG_DEBUG, "  9F02: %llu", static_cast<unsigned long long>(amount));
    size_t n = 0;
    unsigned char *tlv = neo_tlv_build_tlv_num("9F02", amount, 6, &n, err, err_size);
    return add_tlv(out, tlv, n);
}

bool b_9f03(QX_dev_t *dev, uint32_t, M_buf_t *out, char *err, size_t err_size)
{
    QX_dev_log(dev, QX_LOG_DEBUG, "  9F03: 0");
    size_t n = 0;
    unsigned char *tlv = neo_tlv_build_tlv_num("9F03", 0, 6, &n, err, err_size);
    return add_tlv(out, tlv, n);
}

bool b_dfee1a(QX_dev_t *dev, uint32_t, M_buf_t *out, char *err, size_t err_size)
{
    QX_dev_log(dev, QX_LOG_DEBUG, "  DFEE1A: %s", k_dfee1a);
    return add_hex(out, "DFEE1A", k_dfee1a, err, err_size);
}

bool b_dfef37(QX_dev_t *dev, uint32_t ifaces, M_buf_t *out, char *err, size_t err_size)
{
    if (neo_protocol(dev) == NEO_PROTOCOL_NEO1)
        return true;
    unsigned char v = 0;
    if (ifaces & IFACE_SWIPE)
        v |= 0x01;
    if (ifaces & IFACE_CLESS)
        v |= 0x02;
    if (ifaces & IFACE_ICC)
        v |= 0x04;
    if (v == 0) {
        M_str_cpy(err, err_size, "No interfaces enabled");
        return false;
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "  DFEF37: %02X", v);
    size_t n = 0;
    unsigned char *tlv = neo_tlv_build_tlv_bin("DFEF37", &v, 1, &n, err, err_size);
    return add_tlv(out, tlv, n);
}

bool b_dfef3c(QX_dev_t *dev, uint32_t, M_buf_t *out, char *err, size_t err_size)
{
    int proto = neo_protocol(dev);
    if (proto != NEO_PROTOCOL_NEO2 && proto != NEO_PROTOCOL_AR3)
        return true;
    unsigned char v[3] = {0x00, 0x00, 0x60};
    if (neo_model(dev) == NEO_MODEL_VP3350BT)
        v[0] = 0x10;
    else if (neo_model(dev) == NEO_MODEL_VP5300)
        v[0] = 0x01;
    QX_dev_log(dev, QX_LOG_DEBUG, "  DFEF3C: %02X%02X%02X", v[0], v[1], v[2]);
    size_t n = 0;
    unsigned char *tlv = neo_tlv_build_tlv_bin("DFEF3C", v, 3, &n, err, err_size);
    return add_tlv(out, tlv, n);
}

constexpr uint32_t ANY = IFACE_SWIPE | IFACE_ICC | IFACE_CLESS;

constexpr tag_builder neo_start_tags[] = {
    {"9A/9F21", ANY, b_date_time},
    {"9C", ANY, b_9c},
    {"9F02", ANY, b_9f02},
    {"9F03", ANY, b_9f03},
    {"DFEE1A", IFACE_ICC, b_dfee1a},
    {"DFEF37", IFACE_SWIPE | IFACE_CLESS, b_dfef37},
    {"DFEF3C", IFACE_SWIPE | IFACE_CLESS, b_dfef3c},
};

// ---- reading the card ----

void add_missing(QX_dev_t *dev, M_hash_dict_t *card, M_hash_dict_t *rdr, bool mastercard)
{
    if (M_str_isempty(M_hash_dict_get_direct(card, "5F2A"))) {
        const char *cc = QX_load_get_emvfield(dev->load, nullptr, 3, 0);
        if (M_str_isempty(cc)) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Missing EMV Field for 5F2A");
        } else {
            M_buf_t *b = M_buf_create();
            if (M_str_len(cc) % 2 != 0)
                M_buf_add_byte(b, '0');
            M_buf_add_str(b, cc);
            char *v = M_buf_finish_str(b, nullptr);
            QX_dev_log(dev, QX_LOG_DEBUG, "Adding 5F2A with data from Zorvane: %s", v);
            M_hash_dict_insert(card, "5F2A", v);
            M_free(v);
        }
    }
    if (M_str_isempty(M_hash_dict_get_direct(card, "9F34"))) {
        // Two-byte DF tags are read into the card set.
        const char *df52 = M_hash_dict_get_direct(rdr, "DF52");
        if (df52 == nullptr)
            df52 = M_hash_dict_get_direct(card, "DF52");
        const char *v    = "3F0000";
        if (M_str_eq(df52, "00"))
            v = "1F0302";
        else if (M_str_eq(df52, "01"))
            v = "1E0300";
        else if (M_str_eq(df52, "02"))
            v = "020300";
        else if (M_str_eq(df52, "03"))
            v = "040300";
        QX_dev_log(dev, QX_LOG_DEBUG, "Adding 9F34 with reconstructed data: %s", v);
        M_hash_dict_insert(card, "9F34", v);
    }
    if (M_str_isempty(M_hash_dict_get_direct(card, "9F35"))) {
        const char *tt = QX_load_get_emvfield(dev->load, nullptr, 8, 0);
        if (M_str_isempty(tt)) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Missing EMV Field for 9F35");
        } else {
            QX_dev_log(dev, QX_LOG_DEBUG, "Adding 9F35 with data from Zorvane: %s", tt);
            M_hash_dict_insert(card, "9F35", tt);
        }
    }
    if (mastercard && M_str_isempty(M_hash_dict_get_direct(card, "9F53"))) {
        char v[8] = {0};
        QX_icc_gen_9F53(dev, v, sizeof(v));
        if (!M_str_isempty(v)) {
            QX_dev_log(dev, QX_LOG_DEBUG, "Adding 9F53 with data from Zorvane: %s", v);
            M_hash_dict_insert(card, "9F53", v);
        }
    }
}

// ---- the transaction a card result belongs to ----

// Which step of a transaction a reply answers: the start, the continue (the
// card's first cryptogram) or the complete (its final one, after the
// server's answer).
enum class step_kind { start, first, final };

// The reader's result code (DFEE25) of a reply; false when it has none.
bool result_code(const M_hash_dict_t *rdr, uint16_t *code)
{
    const char   *v = rdr != nullptr ? M_hash_dict_get_direct(rdr, "DFEE25") : nullptr;
    unsigned char b[2];
    if (M_str_len(v) != 4 || M_bincodec_decode(b, sizeof(b), v, 4, M_BINCODEC_HEX) != 2)
        return false;
    *code = static_cast<uint16_t>(((b[0] & 0xFC) << 8) | b[1]);
    return true;
}

// A result code the step can give: the codes that follow the server's
// answer (approved, declined, call your bank) never answer a start or a
// continue, and the codes of a start or of a first cryptogram (start
// success, swipe read, go online) never answer a complete.
bool code_fits(step_kind step, uint16_t code)
{
    bool after_host = code == 0x0002 || code == 0x0003 || code == 0x0005;
    bool before     = code == 0x0004 || code == 0x0009 || code == 0x0010 || code == 0x0011;
    return step == step_kind::final ? !before : !after_host;
}

// ---- the result a transaction given up may still be owed ----

uint32_t step_no(step_kind step) { return step == step_kind::start ? 1 : step == step_kind::first ? 2 : 3; }

QX_owed_t *owed(QX_dev_t *dev) { return &neo_data(dev)->owed; }

// A step's request went to the reader: its result is out until a wait
// takes one.
void step_sent(QX_dev_t *dev, status_t st, uint32_t step)
{
    if (st == NEXT)
        QX_owed_sent(owed(dev), step);
}

// The transaction is given up (failed, timed out or cancelled): when the
// result of its last request was not taken, the reader may still send it.
// A start given up while the reader only waited for a card owes none: the
// reset ends the wait, and no card was read for it.
void give_up(QX_dev_t *dev)
{
    if (neo_data(dev) != nullptr)
        QX_owed_give_up(dev, owed(dev), "the step failed, timed out or was cancelled");
}

// The declines of the card or the server: the card's decline, whichever
// transaction they come from.
bool declining(uint16_t code) { return code == 0x0001 || code == 0x0003 || code == 0x0005; }

// The steps a result is held against while a result is owed: a card read
// (chip start, swipe, fallback swipe) only the start's; any other result
// any step's, so that after a complete given up the next transaction fails
// at its continue, before anything goes online, rather than after the
// host approved it.
uint32_t steps_of(bool has_code, uint16_t code)
{
    if (has_code && (code == 0x0007 || code == 0x0010 || code == 0x0011))
        return QX_OWED_BIT(QX_OWED_START);
    return 0;
}

// The reply of a card step belongs to the transaction in progress: the
// reader answers every step with the same command byte, so a late reply
// of a transaction given up (timed out or cancelled) can come in while the
// next one waits. What the reply carries ties it (devices/lib/qx_owed.h):
// its result code to the step, the amount (9F02) to the one the start gave,
// the card's transaction counter (9F36) and the reader's unpredictable
// number (9F37) to the first ones this transaction read. A reply of another
// transaction fails the step: a result of another transaction never decides
// this one; the result an earlier transaction was owed has come, while this
// step's own is still out. A reply that carries nothing to tie it, while an
// earlier transaction's result may still come, cannot be told from that
// one: a decline is the card's decline, anything else fails the step, and
// nothing more is taken to be owed.
bool tie_to_txn(QX_dev_t *dev, step_kind step, const M_hash_dict_t *card, const M_hash_dict_t *rdr,
                const char *fail)
{
    uint16_t         code     = 0;
    bool             has_code = result_code(rdr, &code);
    QX_owed_result_t r{};
    r.kind    = has_code && !code_fits(step, code) ? QX_OWED_FOREIGN
                : has_code && declining(code)      ? QX_OWED_DECLINING
                                                   : QX_OWED_APPROVING;
    r.steps   = steps_of(has_code, code);
    r.amount  = card != nullptr ? M_hash_dict_get_direct(card, "9F02") : nullptr;
    r.counter = card != nullptr ? M_hash_dict_get_direct(card, "9F36") : nullptr;
    r.number  = card != nullptr ? M_hash_dict_get_direct(card, "9F37") : nullptr;
    r.first   = true;
    QX_owed_txn_amount(owed(dev), reader_amount(dev));
    switch (QX_owed_judge(dev, owed(dev), step_no(step), &r, fail)) {
        case QX_OWED_TAKE: return true;
        case QX_OWED_PASS:
            neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: reply belongs to another transaction (%s)", fail,
                          r.kind == QX_OWED_FOREIGN ? "result code of another step" : "card data of another transaction");
            return false;
        case QX_OWED_REFUSE: break;
    }
    neo_log_error(dev, QX_RESULT_DEVICE_ERROR,
                  "%s: result cannot be told from the one still owed to an earlier transaction", fail);
    return false;
}

// A wait took a result that carries nothing of its transaction (a failure
// status, a reply without data): its request is settled, and one result
// came, so nothing more is taken to be owed. It approves nothing.
void take_untied(QX_dev_t *dev)
{
    QX_owed_result_t r{};
    r.kind = QX_OWED_DECLINING;
    QX_owed_judge(dev, owed(dev), owed(dev)->due, &r, "Reader reply");
}

// Reads a start reply's data: card and reader tags, the result check, the
// card data handed to the framework. False with the result and "error" set.
bool neo_start_read_tags(QX_dev_t *dev, M_parser_t *body)
{
    neo_data_t *d    = neo_data(dev);
    uint8_t     attr = 0;
    M_parser_read_byte(body, &attr);
    uint32_t iface = 0;
    bool     msd   = false;
    neo_read_attribution(dev, attr, &iface, &msd);

    M_hash_dict_t *card = nullptr;
    M_hash_dict_t *rdr  = nullptr;
    char           err[256];
    if (!neo_tlv_read_tlvs(dev, M_parser_peek(body), M_parser_len(body), &card, &rdr, err, sizeof(err))) {
        take_untied(dev);
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to start transaction: Tag read error: %s", err);
        return false;
    }
    const char *e1 = M_hash_dict_get_direct(card, "E1");
    if (e1 != nullptr) {
        QX_dev_log(dev, QX_LOG_DEBUG, "/ Reading wrapper tag E1");
        M_hash_dict_t *c2 = nullptr;
        M_hash_dict_t *r2 = nullptr;
        if (!neo_tlv_read_tlvs_hex(dev, e1, M_str_len(e1), &c2, &r2, err, sizeof(err))) {
            M_hash_dict_destroy(card);
            M_hash_dict_destroy(rdr);
            take_untied(dev);
            neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to start transaction: E1 read error: %s", err);
            return false;
        }
        // The wrapper's tags take its place.
        M_hash_dict_remove(card, "E1");
        merge_into(card, c2);
        merge_into(rdr, r2);
        M_hash_dict_destroy(c2);
        M_hash_dict_destroy(r2);
        QX_dev_log(dev, QX_LOG_DEBUG, "\\ Finished reading wrapper tag E1");
    }

    if (!tie_to_txn(dev, step_kind::start, card, rdr, "Failed to start transaction")) {
        M_hash_dict_destroy(card);
        M_hash_dict_destroy(rdr);
        return false;
    }

    const char *aid = M_hash_dict_get_direct(card, "9F06");
    if (M_str_isempty(aid))
        aid = M_hash_dict_get_direct(card, "4F");
    if (M_str_isempty(aid))
        aid = M_hash_dict_get_direct(card, "84");
    unsigned long long brand = QX_icc_brand(aid);
    d->mastercard            = brand == 4;
    QX_dev_log(dev, QX_LOG_DEBUG, "QX_icc_brand(%s): %llx == %llx ? %s", M_str_safe(aid), brand, 4ULL,
               d->mastercard ? "M_TRUE" : "M_FALSE");

    uint16_t code = 0;
    bool     ok   = neo_check_result(dev, iface, rdr, &code);
    if ((iface == 2 || iface == 4) && ok)
        add_missing(dev, card, rdr, d->mastercard != 0);

    if (iface == 1) {
        remove_key(dev, NEO_KEY_TXN_OPEN);
        if (ok) {
            const char *rec = M_hash_dict_get_direct(rdr, "DFEE23");
            if (M_str_isempty(rec)) {
                neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Missing trackdata from swipe");
                ok = false;
            } else {
                char *track = neo_msr_read(dev, rec, err, sizeof(err));
                if (track == nullptr) {
                    neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to read trackdata: %s", err);
                    ok = false;
                } else {
                    M_hash_dict_insert(result_dict(dev), M_str_chr(track, '|') != nullptr ? "e_trackdata" : "trackdata",
                                       track);
                    M_mem_set(track, 0, M_str_len(track));
                    M_free(track);
                }
            }
        }
        M_hash_dict_destroy(card);
        M_hash_dict_destroy(rdr);
        return ok;
    }
    if (iface == 4) {
        remove_key(dev, NEO_KEY_TXN_OPEN);
        M_hash_dict_insert(result_dict(dev), "rfid", "yes");
        if (msd) {
            QX_icc_set(dev, nullptr, false);
            if (dev->info != nullptr)
                M_hash_dict_remove(dev->info, "icc");
            neo_log_error(dev, QX_RESULT_UNSUPPORTEDCARD, "MSD Contactless cards not supported");
            M_hash_dict_destroy(card);
            M_hash_dict_destroy(rdr);
            return false;
        }
    }
    if (iface == 4 || ok) {
        char *text = card_text(card, err, sizeof(err));
        if (text == nullptr) {
            neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to start transaction: Tag write error: %s", err);
            ok = false;
        } else {
            M_hash_dict_insert(info_dict(dev), "icc", text);
            QX_icc_set(dev, text, true);
            M_free(text);
        }
    }
    if (ok && code == 0x0010)
        M_hash_dict_insert(result_dict(dev), "needcontinue", "yes");
    M_hash_dict_destroy(card);
    M_hash_dict_destroy(rdr);
    return ok;
}

// ---- reader status ----

// Whether TLV data holds a reader result code (DFEE25) at its top level:
// a transaction's result, not a reader status.
bool holds_result_code(const unsigned char *p, size_t len)
{
    size_t at = 0;
    while (at < len) {
        size_t t = at++;
        if ((p[t] & 0x1F) == 0x1F) {
            while (at < len && (p[at] & 0x80) != 0)
                at++;
            at++;
        }
        if (at >= len)
            return false;
        size_t tag_len = at - t;
        size_t n       = p[at++];
        if (n & 0x80) {
            size_t bytes = n & 0x7F;
            if (bytes > 2 || len - at < bytes)
                return false;
            n = 0;
            for (size_t i = 0; i < bytes; i++)
                n = (n << 8) | p[at++];
        }
        if (n > len - at)
            return false;
        if (tag_len == 3 && p[t] == 0xDF && p[t + 1] == 0xEE && p[t + 2] == 0x25 && n == 2)
            return true;
        at += n;
    }
    return false;
}

status_t st_status(void *data, uint64_t *)
{
    QX_dev_t           *dev = dev_of(data);
    const unsigned char arg = 0x20;
    return request(dev, 0x6014, &arg, 1, "get reader status");
}

status_t st_status_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    status_t    st   = neo_receive_strict(dev, 0x60, &body, "get reader status");
    if (st == WAIT)
        return again(dev, next, 3);
    if (st == NEXT && M_parser_len(body) > 1 && holds_result_code(M_parser_peek(body) + 1, M_parser_len(body) - 1)) {
        // A transaction's result that came after its transaction ended.
        M_parser_destroy(body);
        result_passed_over(dev, "Reader status");
        return again(dev, next, 3);
    }
    st = settle(dev, st);
    if (st != NEXT)
        return st;
    size_t  n = M_parser_len(body);
    uint8_t b = 0;
    M_parser_read_byte(body, &b);
    M_parser_destroy(body);
    if (n == 0) {
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to get reader status: Response was empty");
        return ERROR;
    }
    if (n > 1) {
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to get reader status: Bad data");
        return ERROR;
    }
    if (b & 0x06) {
        QX_dev_log(dev, QX_LOG_INFO, "Card is seated; starting contact-only transaction");
        QX_owed_card(owed(dev), true);
        disable_cless(dev);
    } else {
        QX_dev_log(dev, QX_LOG_INFO, "Card is not seated; using enabled interfaces");
    }
    return NEXT;
}

// Runs first in every start (the status itself is skipped on a
// contactless-only reader): no card is seen yet.
bool pre_status(void *data, M_state_machine_status_t *status, uint64_t *)
{
    *status = NEXT;
    if (neo_data(dev_of(data)) != nullptr)
        QX_owed_card(owed(dev_of(data)), false);
    return !neo_is_cless_only(dev_of(data));
}

// ---- start ----

status_t st_start(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    neo_data_t *d   = neo_data(dev);
    // A start begins a new transaction: nothing of the last one counts.
    d->mastercard     = 0;
    d->refund_decline = 0;
    d->reset_sent     = 0;
    QX_owed_txn_begin(&d->owed);

    uint32_t ifaces = static_cast<uint32_t>(get_uint(dev, NEO_KEY_IFACES));
    uint16_t cmd    = 0;
    if (ifaces & IFACE_CLESS) {
        const char *lim    = QX_load_get_emvfield(dev->load, nullptr, 6, 1);
        int64_t     limit  = M_atofi_prec(M_str_isempty(lim) ? "9999.99" : lim, 2);
        uint64_t    amount = get_uint(dev, NEO_KEY_AMOUNT);
        if (limit >= 0 && static_cast<uint64_t>(limit) < amount) {
            M_hash_dict_insert(result_dict(dev), "interface_disabled", "4");
            neo_log_error(dev, QX_RESULT_CLESS_OVERLIMIT, "Amount exceeds contactless limit");
            return ERROR;
        }
        cmd = 0x0240;
    } else if (ifaces & IFACE_ICC) {
        cmd = 0x6010;
    } else if (ifaces & IFACE_SWIPE) {
        cmd = 0x0240;
    } else {
        neo_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to start transaction: No interfaces enabled");
        return ERROR;
    }
    uint64_t ms   = get_uint(dev, NEO_KEY_TIMEOUT_MS);
    uint64_t secs = ms != 0 ? ms / 1000 : k_default_secs;

    M_buf_t *buf = M_buf_create();
    if (cmd == 0x0240) {
        // One byte carries the time-out: longer waits go as the longest.
        M_buf_add_byte(buf, static_cast<unsigned char>(M_MIN(secs, 255)));
    } else {
        secs = M_MIN(secs, 0xFFFF);
        M_buf_add_byte(buf, neo_model(dev) == NEO_MODEL_VP5300 ? 0x01 : 0x00);
        M_buf_add_byte(buf, static_cast<unsigned char>(secs >> 8));
        M_buf_add_byte(buf, static_cast<unsigned char>(secs & 0xFF));
        M_buf_add_byte(buf, 0x00);
        M_buf_add_byte(buf, 0x0A);
    }
    QX_dev_log(dev, QX_LOG_DEBUG, "Building tags for card read:");
    for (const auto &t : neo_start_tags) {
        if ((t.ifaces & ifaces) == 0)
            continue;
        char err[256] = {0};
        if (!t.build(dev, ifaces, buf, err, sizeof(err))) {
            M_buf_cancel(buf);
            neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to start transaction: Error building tag %s: %s", t.name,
                          err);
            return ERROR;
        }
    }
    QX_dev_start_timeout(dev, k_start_timeout_ms);
    status_t st = neo_send(dev, cmd, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf),
                           "start transaction");
    M_buf_cancel(buf);
    step_sent(dev, st, step_no(step_kind::start));
    return st;
}

status_t st_start_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *body = nullptr;
    uint8_t     cmd  = 0;
    uint8_t     stat = 0;
    status_t    st   = neo_receive(dev, 0, &cmd, &stat, &body, "start transaction");
    if (st == WAIT)
        return again(dev, next, 5);
    if (st != NEXT)
        return settle(dev, st);
    if (cmd != 0x02 && cmd != 0x60) {
        QX_dev_log(dev, QX_LOG_DEBUG, "incorrect command: expected 0x02 or 0x60, received 0x%02X", cmd);
        M_parser_destroy(body);
        return again(dev, next, 5);
    }
    status_t result = ERROR;
    switch (stat) {
        case 0x23:
            QX_dev_log(dev, QX_LOG_INFO, "Contactless transaction: Online authorization requested");
            /* fall through */
        case 0x00:
            put_bool(dev, NEO_KEY_TXN_OPEN, true);
            if (M_parser_len(body) == 0) {
                take_untied(dev);
                neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to start transaction: No response from device");
                result = ERROR;
            } else {
                result = neo_start_read_tags(dev, body) ? DONE : ERROR;
            }
            break;
        case 0x63:
            // The reader has more to send: it is at a card.
            QX_dev_log(dev, QX_LOG_TRACE, "Received ACK");
            QX_owed_card(owed(dev), true);
            M_parser_destroy(body);
            return again(dev, next, 5);
        case 0xA3:
            // The start's own answer, no transaction's result: the start
            // goes again, for the card that is in.
            M_parser_destroy(body);
            QX_owed_settled(owed(dev));
            QX_owed_card(owed(dev), true);
            disable_cless(dev);
            QX_dev_log(dev, QX_LOG_INFO, "Restarting transaction as contact-only");
            QX_dev_stop_timeout(dev);
            *next = 4;
            return NEXT;
        default:
            if (M_parser_len(body) == 0)
                take_untied(dev);
            else if (!neo_start_read_tags(dev, body)) {
                result = ERROR;
                break;
            }
            if (neo_data(dev)->refund_decline) {
                dev->result = QX_RESULT_SUCCESS;
                result      = DONE;
                break;
            }
            {
                QX_result_t res = neo_stat_to_result(cmd, stat);
                // A status that names no failure of its own still ended
                // the start without a card.
                if (res == QX_RESULT_SUCCESS)
                    res = QX_RESULT_GENERICFAIL;
                neo_log_error(dev, res, "Failed to start transaction: %s (code %02X)",
                              neo_stat_to_string(dev, cmd, stat), stat);
            }
            result = ERROR;
            break;
    }
    M_parser_destroy(body);
    QX_dev_stop_timeout(dev);
    return result;
}

// ---- continue and complete ----

struct step_texts {
    const char *desc;      // request description
    const char *fail;      // "Failed to %s transaction"
    const char *step;      // "continue" or "complete"
    step_kind   kind;
};

constexpr step_texts k_continue = {"continue transaction", "Failed to continue transaction", "continue",
                                   step_kind::first};
constexpr step_texts k_complete = {"complete transaction", "Failed to complete transaction", "complete",
                                   step_kind::final};

// Receives a continue or complete reply: WAIT, ERROR, NEXT without *text
// (the state runs again for the next message in the buffer), or NEXT with
// the card's tags written as text (*text, caller frees) and the reader's
// tag set and interface for the result check.
status_t step_receive(QX_dev_t *dev, const step_texts &t, char **text, M_hash_dict_t **rdr, uint32_t *iface,
                      uint64_t *next)
{
    M_parser_t *body = nullptr;
    uint8_t     cmd  = 0;
    uint8_t     stat = 0;
    status_t    st   = neo_receive(dev, 0x60, &cmd, &stat, &body, t.desc);
    if (st == WAIT)
        return again(dev, next, 2);
    if (st != NEXT)
        return settle(dev, st);
    if (stat == 0x63) {
        QX_dev_log(dev, QX_LOG_TRACE, "Received ACK");
        M_parser_destroy(body);
        return again(dev, next, 2);
    }
    QX_dev_stop_timeout(dev);
    QX_result_t res = neo_stat_to_result(cmd, stat);
    if (res != QX_RESULT_SUCCESS) {
        M_parser_destroy(body);
        take_untied(dev);
        neo_log_error(dev, res, "%s: %s", t.fail, neo_stat_to_string(dev, cmd, stat));
        return ERROR;
    }
    if (M_parser_len(body) == 0) {
        M_parser_destroy(body);
        take_untied(dev);
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "%s: response empty", t.fail);
        return ERROR;
    }
    uint8_t attr = 0;
    M_parser_read_byte(body, &attr);
    neo_read_attribution(dev, attr, iface, nullptr);
    M_hash_dict_t *card = nullptr;
    char           err[256];
    bool ok = neo_tlv_read_tlvs(dev, M_parser_peek(body), M_parser_len(body), &card, rdr, err, sizeof(err));
    M_parser_destroy(body);
    if (!ok) {
        take_untied(dev);
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to read %s tags: %s", t.step, err);
        return ERROR;
    }
    if (!tie_to_txn(dev, t.kind, card, *rdr, t.fail)) {
        M_hash_dict_destroy(card);
        M_hash_dict_destroy(*rdr);
        *rdr = nullptr;
        return ERROR;
    }
    *text = card_text(card, err, sizeof(err));
    M_hash_dict_destroy(card);
    if (*text == nullptr) {
        M_hash_dict_destroy(*rdr);
        *rdr = nullptr;
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to write out %s tags: %s", t.step, err);
        return ERROR;
    }
    return NEXT;
}

status_t st_continue(void *data, uint64_t *)
{
    QX_dev_t *dev           = dev_of(data);
    neo_data(dev)->reset_sent = 0;
    put_bool(dev, NEO_KEY_TXN_OPEN, true);
    const unsigned char arg[] = {0x00, 0x7F, 0x7F};
    status_t            st    = request(dev, 0x6011, arg, sizeof(arg), k_continue.desc);
    step_sent(dev, st, step_no(k_continue.kind));
    return st;
}

status_t st_continue_recv(void *data, uint64_t *next)
{
    QX_dev_t      *dev   = dev_of(data);
    char          *text  = nullptr;
    M_hash_dict_t *rdr   = nullptr;
    uint32_t       iface = 0;
    status_t       st    = step_receive(dev, k_continue, &text, &rdr, &iface, next);
    if (st != NEXT || text == nullptr)
        return st;
    // The start's card data first, the continue's merged into it.
    const char *kept = dev->info != nullptr ? M_hash_dict_get_direct(dev->info, "icc") : nullptr;
    QX_icc_set(dev, kept != nullptr ? kept : "", false);
    if (dev->info != nullptr)
        M_hash_dict_remove(dev->info, "icc");
    QX_icc_set(dev, text, true);
    M_free(text);
    uint16_t code = 0;
    bool     ok   = neo_check_result(dev, iface, rdr, &code);
    M_hash_dict_destroy(rdr);
    if (!ok)
        return ERROR;
    if (code == 0x0004) {
        M_hash_dict_insert(result_dict(dev), "needcomplete", "yes");
        M_hash_dict_insert(result_dict(dev), "goonline", "yes");
    } else {
        remove_key(dev, NEO_KEY_TXN_OPEN);
    }
    return NEXT;
}

status_t st_complete(void *data, uint64_t *)
{
    QX_dev_t *dev             = dev_of(data);
    neo_data(dev)->reset_sent = 0;
    M_buf_t *buf              = M_buf_create();
    if (get_bool(dev, NEO_KEY_OFFLINE)) {
        M_buf_add_byte(buf, 0x00);
    } else {
        const char *icc = nullptr;
        if (dev->driver_store != nullptr)
            M_hash_multi_u64_get_str(dev->driver_store, NEO_KEY_HOST_ICC, &icc);
        if (M_str_isempty(icc)) {
            M_buf_cancel(buf);
            neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to complete transaction: Missing ICC data");
            return ERROR;
        }
        M_hash_dict_t *card = nullptr;
        M_hash_dict_t *rdr  = nullptr;
        char           err[256];
        if (!neo_tlv_read_tlvs_hex(dev, icc, M_str_len(icc), &card, &rdr, err, sizeof(err))) {
            M_buf_cancel(buf);
            neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to complete transaction: %s", err);
            return ERROR;
        }
        M_buf_add_byte(buf, 0x01);
        bool ok = true;
        static constexpr const char *k_host_tags[] = {"71", "72", "8A", "91"};
        for (const char *tag : k_host_tags) {
            const char *v = M_hash_dict_get_direct(card, tag);
            if (M_str_isempty(v))
                continue;
            ok = add_hex(buf, tag, v, err, sizeof(err));
            if (!ok)
                break;
        }
        M_hash_dict_destroy(card);
        M_hash_dict_destroy(rdr);
        if (!ok) {
            M_buf_cancel(buf);
            neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to complete transaction: %s", err);
            return ERROR;
        }
    }
    put_bool(dev, NEO_KEY_TXN_OPEN, true);
    status_t st = request(dev, 0x6012, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf),
                          k_complete.desc);
    M_buf_cancel(buf);
    step_sent(dev, st, step_no(k_complete.kind));
    return st;
}

status_t st_complete_recv(void *data, uint64_t *next)
{
    QX_dev_t      *dev   = dev_of(data);
    char          *text  = nullptr;
    M_hash_dict_t *rdr   = nullptr;
    uint32_t       iface = 0;
    status_t       st    = step_receive(dev, k_complete, &text, &rdr, &iface, next);
    if (st == NEXT && text == nullptr)
        return st;
    if (st == NEXT) {
        QX_icc_set(dev, text, false);
        M_free(text);
        bool ok = neo_check_result(dev, iface, rdr, nullptr);
        M_hash_dict_destroy(rdr);
        if (ok)
            remove_key(dev, NEO_KEY_TXN_OPEN);
        else
            st = ERROR;
    }
    // The host declined what the card approved: the card's decline.
    if (st != WAIT && dev->result == QX_RESULT_DECLINE)
        dev->result = QX_RESULT_CARDDECLINE;
    return st;
}

// ---- clean-up: the reader's transaction reset, once per failed step ----

status_t cl_cancel(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    if (dev->info != nullptr)
        M_hash_dict_remove(dev->info, "icc");
    return request(dev, 0x0501, nullptr, 0, "cancel");
}

// The step's own failure stays the operation's result whatever the reset
// answers. A transaction result that comes before the reset's answer is
// the one the step gave up on.
status_t cl_cancel_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev  = dev_of(data);
    uint8_t   cmd  = 0;
    uint8_t   stat = 0;
    status_t  st   = neo_receive(dev, 0, &cmd, &stat, nullptr, "cancel");
    if (st == WAIT)
        return again(dev, next, 2);
    if (st == NEXT && cmd != 0x05) {
        if (is_txn_result(cmd, stat))
            result_passed_over(dev, "transaction reset");
        else
            QX_dev_log(dev, QX_LOG_DEBUG, "incorrect command: expected 0x05, received 0x%02X", cmd);
        return again(dev, next, 2);
    }
    QX_dev_stop_timeout(dev);
    if (st == NEXT && neo_stat_to_result(cmd, stat) == QX_RESULT_SUCCESS)
        remove_key(dev, NEO_KEY_TXN_OPEN);
    else
        QX_dev_log(dev, QX_LOG_INFO, "Transaction reset not confirmed");
    return NEXT;
}

bool pre_cleanup(void *data, M_state_machine_status_t *status, uint64_t *)
{
    neo_data_t *d = neo_data(dev_of(data));
    *status       = NEXT;
    give_up(dev_of(data));
    if (d == nullptr || d->reset_sent)
        return false;
    d->reset_sent = 1;
    return true;
}

M_state_machine_cleanup_t *build_cleanup()
{
    M_state_machine_t *cancel = M_state_machine_create(0, "EMV cancel", k_flags);
    add_state(cancel, 1, "Reset transaction status", cl_cancel);
    add_state(cancel, 2, "Receive reset response", cl_cancel_recv);
    M_state_machine_cleanup_t *c = M_state_machine_cleanup_create(0, "Clean up", k_flags);
    M_state_machine_cleanup_insert_sub_state_machine(c, 3, 0, "Clean up EMV transaction", cancel, pre_cleanup, nullptr,
                                                     nullptr, nullptr);
    M_state_machine_destroy(cancel);
    return c;
}

void add_state_cleanup(M_state_machine_t *m, uint64_t id, const char *descr, M_state_machine_state_cb fn)
{
    M_state_machine_cleanup_t *c = build_cleanup();
    M_state_machine_insert_state(m, id, 0, descr, fn, c, nullptr);
    M_state_machine_cleanup_destroy(c);
}

bool pre_continue(void *data, M_state_machine_status_t *status, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    *status         = NEXT;
    const char *v   = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "needcontinue") : nullptr;
    if (!M_str_eq(v, "yes"))
        return false;
    M_hash_dict_remove(dev->result_dict, "needcontinue");
    return true;
}

} // namespace

namespace zorvane::neo::flow {

bool is_txn_result(uint8_t command, uint8_t status) { return (command == 0x60 || command == 0x02) && status != 0x63; }

void result_passed_over(QX_dev_t *dev, const char *where)
{
    neo_data_t *d = neo_data(dev);
    QX_dev_log(dev, QX_LOG_INFO, "%s: result of an earlier transaction passed over", where);
    if (d != nullptr)
        QX_owed_passed(dev, &d->owed, 0);
}

} // namespace zorvane::neo::flow

extern "C" {

M_state_machine_t *neo_flow_emv_start(void)
{
    M_state_machine_t *status = M_state_machine_create(0, "Reader Status", k_flags);
    add_state(status, 2, "Request reader status", st_status);
    add_state(status, 3, "Receive reader status", st_status_recv);
    M_state_machine_t *m = M_state_machine_create(0, "EMV start", k_flags);
    add_sub(m, 1, "Get reader status", status, pre_status);
    add_state_cleanup(m, 4, "Start EMV transaction", st_start);
    add_state(m, 5, "Receive start response", st_start_recv);
    return m;
}

M_state_machine_t *neo_flow_emv_continue(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV continue", k_flags);
    add_state_cleanup(m, 1, "Continue EMV transaction", st_continue);
    add_state(m, 2, "Receive responses", st_continue_recv);
    return m;
}

M_state_machine_t *neo_flow_emv_complete(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV complete", k_flags);
    add_state_cleanup(m, 1, "Complete EMV transaction", st_complete);
    add_state(m, 2, "Receive responses", st_complete_recv);
    return m;
}

M_state_machine_t *neo_flow_emv_begin(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV begin", k_flags);
    add_sub(m, 1, "Start payment", neo_flow_emv_start(), nullptr);
    add_sub(m, 2, "Continue payment", neo_flow_emv_continue(), pre_continue);
    return m;
}

} // extern "C"
