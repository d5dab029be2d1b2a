// "EMV start": the card prompt (D30), the card entry request (C30) and its
// answer (C31: chip data or track data), then the encrypted card data on a
// terminal that encrypts.
#include "devices/drivers/xpi/flow/qx_xpi_emv_int.hpp"

#include <zorvane/qx_icc.h>
#include <zorvane/qx_names.h>
#include <zorvane/tlv.h>

using namespace zorvane::xpi;

namespace {

// Tags asked for with the card entry (C30 element 11; C36 leaves out 87).
constexpr unsigned char k_c30_tags[] = {
    0x5F, 0x20, 0x5F, 0x2A, 0x71, 0x72, 0x82, 0x84, 0x87, 0x8A, 0x91, 0x9A, 0x9C, 0x9F, 0x06, 0x9F, 0x07,
    0x9F, 0x08, 0x9F, 0x09, 0x9F, 0x0D, 0x9F, 0x0E, 0x9F, 0x0F, 0x9F, 0x10, 0x9F, 0x11, 0x9F, 0x12, 0x9F,
    0x1A, 0x9F, 0x1E, 0x9F, 0x21, 0x9F, 0x34, 0x9F, 0x35, 0x9F, 0x37, 0x9F, 0x40, 0x9F, 0x41, 0x9F, 0x4C,
    0x9F, 0x53, 0x9F, 0x5B, 0x9F, 0x66, 0x9F, 0x6B, 0x9F, 0x6C, 0x9F, 0x6D, 0x9F, 0x6E, 0x9F, 0x7C,
};
// The length byte of the E1 element in s_send_c30 is written there as the literal 0x43, so a tag
// added to or taken from this list needs the assertion and that literal changed together.
static_assert(sizeof(k_c30_tags) == 0x43, "C30 tag list is 67 bytes");

// Clears what an earlier transaction left in the driver store before anything is sent. The
// contactless flag is set in one branch of chip_answer and not reset in the other, so without this
// a contact read would inherit it from the card before.
status_t s_starting(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_CLESS_CHIP, true);
    M_hash_multi_u64_remove(dev->driver_store, QX_XPI_KEY_ENTRY_TLV, true);
    forget_card_txn(dev);
    return NEXT;
}

// Builds the prompt as fields split by the separator byte, with a "0" put ahead of each text. An
// absent amount or interface text leaves its field holding just that "0", so the number of fields
// stays the same.
status_t s_send_d30(void *data, uint64_t *)
{
    QX_dev_t *dev    = dev_of(data);
    int       lang   = QX_dev_get_current_language(dev);
    uint64_t  amount = get_uint(dev, QX_XPI_KEY_AMOUNT);
    uint64_t  ifaces = get_uint(dev, QX_XPI_KEY_IFACES, 0x1);
    M_buf_t  *b      = M_buf_create();
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, "1");
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, "0");
    M_buf_add_str(b, QX_trantype_to_str(lang, static_cast<int>(get_uint(dev, QX_XPI_KEY_TRANTYPE))));
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, "0");
    // The amount is in hundredths: 1205 gives 1205 / 100 = 12 and 1205 % 100 = 5, shown as
    // "$12.05". The "%02llu" keeps the zero before the 5.
    if (amount != 0) {
        char text[32];
        M_snprintf(text, sizeof(text), "%llu.%02llu", static_cast<unsigned long long>(amount / 100),
                   static_cast<unsigned long long>(amount % 100));
        // Fourteen characters hold at most 99999999999.99; a longer amount is left off the prompt
        // rather than cut short, which would show a wrong sum.
        if (M_str_len(text) <= 14) {
            M_buf_add_byte(b, '$');
            M_buf_add_str(b, text);
        }
    }
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, "0");
    if (ifaces & 0x2) {
        M_buf_add_str(b, QX_msg_to_string_dev(dev, 106));
        M_buf_add_byte(b, ' ');
    }
    if (ifaces & 0x1)
        M_buf_add_str(b, QX_msg_to_string_dev(dev, 107));
    M_buf_add_byte(b, QX_XPI_FS);
    M_buf_add_str(b, "0");
    if (ifaces & 0x4)
        M_buf_add_str(b, QX_msg_to_string_dev(dev, 108));
    QX_dev_xpi_add_message_buf(dev, "D30", b, false);
    arm(dev, 5000);
    return NEXT;
}

status_t s_d30_reply(void *data, uint64_t *) { return QX_dev_xpi_response_file(dev_of(data), "D30"); }

// Maps the driver's transaction type to the one-byte type that C30 carries in two of its elements;
// types other than 2 and 4 fall back to 0x00.
unsigned char emv_trantype(uint64_t type)
{
    if (type == 2)
        return 0x20;
    if (type == 4)
        return 0x30;
    return 0x00;
}

status_t s_send_c30(void *data, uint64_t *)
{
    QX_dev_t *dev  = dev_of(data);
    uint64_t  type = get_uint(dev, QX_XPI_KEY_TRANTYPE);
    // get_uint returns 0 for a key that is not set, so this also catches a transaction started
    // without a type, before any buffer is created.
    if (type == 0) {
        QX_dev_xpi_set_result(dev, QX_RESULT_INVALIDUSE, "Failed to determine transaction type");
        return ERROR;
    }
    uint64_t amount = get_uint(dev, QX_XPI_KEY_AMOUNT);
    // A zero amount is replaced for these four types only; type 4, for example, goes out with
    // zero. The prompt in s_send_d30 reads the stored amount itself and so never shows the
    // placeholder.
    if (amount == 0 && (type == 1 || type == 2 || type == 5 || type == 6))
        amount = QX_icc_gen_qc_placeholder_amount(dev);
    unsigned char tt = emv_trantype(type);
    int           lang = QX_dev_get_current_language(dev);

    M_time_tm_t tm{};
    M_time_tolocal(M_time(), &tm, nullptr);
    // Packs the two lowest decimal digits into one byte: 47 gives 4 << 4 | 7 = 0x47, and a year of
    // 2031 is cut to 31 first and gives 0x31.
    auto bcd = [](int64_t v) { return static_cast<unsigned char>(((v / 10 % 10) << 4) | (v % 10)); };

    M_buf_t *b = M_buf_create();
    // The request is a row of C1 elements, each a tag, a length and a value, told apart by
    // position alone. An element without a value must still be sent as C1 00, or those after it
    // would move up a place.
    M_buf_add_bytes(b, "\xC1\x01\x00", 3);
    M_buf_add_bytes(b, "\xC1\x01\x01", 3);
    M_buf_add_bytes(b, "\xC1\x03", 2);
    M_buf_add_byte(b, bcd(tm.year % 100));
    M_buf_add_byte(b, bcd(tm.month));
    M_buf_add_byte(b, bcd(tm.day));
    M_buf_add_bytes(b, "\xC1\x03", 2);
    M_buf_add_byte(b, bcd(tm.hour));
    M_buf_add_byte(b, bcd(tm.min));
    M_buf_add_byte(b, bcd(tm.sec));
    M_buf_add_bytes(b, "\xC1\x01", 2);
    M_buf_add_byte(b, tt);
    M_buf_add_bytes(b, "\xC1\x01", 2);
    M_buf_add_byte(b, lang == 2 ? '3' : lang == 1 ? '2' : '1');
    M_buf_add_bytes(b, "\xC1\x00", 2);
    // Only the tag is written here; the length and value have to come from append_amount, since
    // the next call already begins a new element.
    M_buf_add_byte(b, 0xC1);
    append_amount(b, amount);
    M_buf_add_bytes(b, "\xC1\x00", 2);
    M_buf_add_bytes(b, "\xC1\x01", 2);
    M_buf_add_byte(b, tt);
    M_buf_add_bytes(b, "\xE1\x43", 2);
    M_buf_add_bytes(b, k_c30_tags, sizeof(k_c30_tags));
    QX_dev_xpi_add_message_buf(dev, "C30", b, true);
    // Records the amount that was sent, placeholder included, not the one in the store, because
    // the card's results are made for the amount in the request.
    note_card_amount(dev, amount);
    uint64_t ms = get_uint(dev, QX_XPI_KEY_ENTRY_MS);
    // With no entry time configured, this step starts no timer for the wait on the card.
    if (ms != 0)
        arm(dev, ms);
    return NEXT;
}

status_t chip_fail(QX_dev_t *dev)
{
    QX_dev_xpi_set_result(dev, QX_RESULT_BADREAD, "Failed to parse icc data");
    return ERROR;
}

status_t track_fail(QX_dev_t *dev)
{
    // Track text read before the failure is not handed to the host.
    drop_clear_card_data(dev);
    QX_dev_xpi_set_result(dev, QX_RESULT_BADREAD, "Failed to parse trackdata");
    return ERROR;
}

// Turns a chip read into result entries. The TLV dictionary belongs to this function and is
// destroyed on each way out, while the parser stays with s_c31.
status_t chip_answer(QX_dev_t *dev, M_parser_t *p, uint64_t left)
{
    M_hash_dict_t *tlv = read_len_tlv(p);
    if (tlv == nullptr)
        return chip_fail(dev);
    // A contactless read carries the card's cryptogram, and with it the
    // amount it was made for.
    const char *why = nullptr;
    // This check comes before the first write to the result, so an answer that belongs to another
    // card leaves no language, PIN or chip data behind. The time left goes along to pass_over.
    if (tie_chip(dev, tlv, false, &why) == tie::other) {
        M_hash_dict_destroy(tlv);
        return pass_over(dev, "C31", why, left);
    }
    take_language(dev, tlv);
    if (!QX_xpi_parse_pin_ksn_tlv(dev, tlv)) {
        M_hash_dict_destroy(tlv);
        return chip_fail(dev);
    }
    QX_xpi_parse_e2(dev, tlv);
    const char *pos = M_hash_dict_get_direct(tlv, "9F39");
    // Entry mode 07 is a contactless chip read. Another value, or no 9F39 at all, takes the branch
    // that sets "needcontinue" instead.
    if (pos != nullptr && M_str_eq(pos, "07")) {
        M_hash_dict_insert(result_dict(dev), "rfid", "yes");
        const char *cvm = M_hash_dict_get_direct(tlv, "9F34");
        if (cvm == nullptr) {
            // A copy is needed because the dictionary entry is removed below while its text is
            // still used for the derivation and the log line.
            char *v9fa006 = M_strdup(M_hash_dict_get_direct(tlv, "9FA006"));
            bool  bypass  = false;
            const char *derived = QX_xpi_9f34_from_9fa006(v9fa006, &bypass);
            QX_dev_log(dev, QX_LOG_DEBUG, "Adding 9F34 %s derived from 9FA006 %s", derived,
                       v9fa006 != nullptr ? v9fa006 : "");
            M_hash_dict_insert(tlv, "9F34", derived);
            if (bypass) {
                QX_dev_log(dev, QX_LOG_DEBUG, "Tag 9FA006 byte2==1, setting pinbypass");
                M_hash_dict_insert(result_dict(dev), "pinbypass", "yes");
            }
            // The source tag goes before the TLV is written out, so both "icc" and the stored
            // entry TLV carry the derived 9F34 in its place.
            M_hash_dict_remove(tlv, "9FA006");
            M_free(v9fa006);
        } else {
            QX_dev_log(dev, QX_LOG_DEBUG, "Using 9F34 from device %s", cvm);
        }
        M_hash_multi_u64_insert_bool(dev->driver_store, QX_XPI_KEY_CLESS_CHIP, true);
    } else {
        M_hash_dict_insert(result_dict(dev), "needcontinue", "yes");
    }
    char *hex = M_tlv_output_tlv(nullptr, tlv, nullptr, 0);
    QX_icc_set(dev, hex, false);
    QX_dev_log_tlv(dev, QX_LOG_DETAIL, tlv);
    M_hash_multi_u64_insert_str(dev->driver_store, QX_XPI_KEY_ENTRY_TLV, hex != nullptr ? hex : "");
    M_free(hex);
    note_card_ids(dev, tlv);
    M_hash_dict_destroy(tlv);
    M_hash_dict_insert(result_dict(dev), "goonline", "yes");
    return NEXT;
}

// One C2 element of a track answer: L1 - 1 characters of text and a byte
// that is dropped (an element of length 0 is an empty text).
bool read_track_element(M_parser_t *p, M_buf_t *out)
{
    // A null out skips the element but still checks its tag. The test n > 1 keeps n - 1 from
    // wrapping on an empty value; a value of 38 bytes gives 37 characters.
    char        tag[16] = {0};
    M_parser_t *v       = M_tlv_parser_read_tag(p, tag, sizeof(tag));
    if (v == nullptr)
        return false;
    bool ok = M_str_eq(tag, "C2");
    if (ok && out != nullptr) {
        size_t n = M_parser_len(v);
        if (n > 1)
            M_buf_add_bytes(out, M_parser_peek(v), n - 1);
    }
    M_parser_destroy(v);
    return ok;
}

status_t track_answer(QX_dev_t *dev, M_parser_t *p)
{
    if (!M_parser_consume(p, 2))
        return track_fail(dev);
    M_buf_t *first  = M_buf_create();
    M_buf_t *second = M_buf_create();
    bool     ok     = read_track_element(p, first) && read_track_element(p, second);
    // One empty track is accepted, as a card may give just one; two empty ones count as a failed
    // read.
    if (ok && M_buf_len(first) == 0 && M_buf_len(second) == 0)
        ok = false;
    if (!ok) {
        M_buf_cancel(first);
        M_buf_cancel(second);
        return track_fail(dev);
    }
    // The second element is placed ahead of the first. masked_value later cuts "trackdata" at its
    // first ';', so this order decides which part is joined to which ciphertext.
    M_buf_add_bytes(second, M_buf_peek(first), M_buf_len(first));
    M_buf_cancel(first);
    char *track = M_buf_finish_str(second, nullptr);
    M_hash_dict_insert(result_dict(dev), "trackdata", track);
    // The result holds its own copy, so this one is wiped before it is freed.
    M_mem_set(track, 0, M_str_len(track));
    M_free(track);
    // An optional third C2 element is skipped.
    if (M_parser_len(p) != 0 && M_parser_peek(p)[0] == 0xC2 && !read_track_element(p, nullptr))
        return track_fail(dev);
    M_hash_dict_t *tlv = read_rest_tlv(p);
    // At least one tag must follow the tracks. "trackdata" is already in the result by now, and
    // track_fail takes it out again.
    if (tlv == nullptr || M_hash_dict_num_keys(tlv) == 0) {
        M_hash_dict_destroy(tlv);
        return track_fail(dev);
    }
    const char *pos = M_hash_dict_get_direct(tlv, "9F39");
    if (pos != nullptr && M_str_eq(pos, "91"))
        M_hash_dict_insert(result_dict(dev), "rfid", "yes");
    M_hash_dict_destroy(tlv);
    return NEXT;
}

status_t s_c31(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    int64_t     code = -1;
    M_parser_t *p    = nullptr;
    uint64_t    left = timeout_left(dev);
    status_t    st   = QX_dev_xpi_response_emv(dev, &code, &p, "C31");
    if (st != NEXT)
        return st;
    // Code 21 means track data; every other code that gets this far is read as chip data. Both
    // handlers leave the parser alone because it is destroyed here.
    st = code == 21 ? track_answer(dev, p) : chip_answer(dev, p, left);
    M_parser_destroy(p);
    return st;
}

} // namespace

extern "C" {

const char *QX_xpi_9f34_from_9fa006(const char *hex, bool *bypass)
{
    if (bypass != nullptr)
        *bypass = false;
    if (hex == nullptr || M_str_len(hex) < 2)
        return "3F0000";
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Gives -1 for a byte past the end or with a non-hex digit. That matches no case below and is
    // not 0x01, so bad input ends in "3F0000" without a bypass.
    auto byte_at = [&](size_t i) -> int {
        if (M_str_len(hex) < i * 2 + 2)
            return -1;
        int hi = nib(hex[i * 2]);
        int lo = nib(hex[i * 2 + 1]);
        return hi < 0 || lo < 0 ? -1 : (hi << 4) | lo;
    };
    if (bypass != nullptr)
        *bypass = byte_at(1) == 0x01;
    // For "0401", byte 0 is 4 and gives "1E0300", and byte 1 is 1 and sets the bypass.
    switch (byte_at(0)) {
        case 1: return "020300";
        case 4: return "1E0300";
        case 5: return "1F0302";
        case 6: return "040300";
        default: return "3F0000";
    }
}

// The states run in the order of their numbers. The cleanup hangs on the first state so that it
// covers the whole flow.
M_state_machine_t *QX_dev_xpi_flow_emv_start(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "EMV start", k_flags);
    add(m, 1, "Starting", s_starting, QX_dev_xpi_cleanup_emv_state());
    add(m, 2, "Sending D30", s_send_d30);
    add(m, 3, "Processing D30", s_d30_reply);
    add(m, 4, "Requesting card entry", s_send_c30);
    add(m, 5, "Processing card entry response", s_c31);
    add_sub(m, 6, "Requesting encrypted card data", QX_dev_xpi_flow_enc_card_data(), pre_encrypting);
    return m;
}

} // extern "C"
