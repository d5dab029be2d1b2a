// Card flows of the simulated XPI PIN pad (see xpi_sim.hpp): test cards,
// chip replies, swipe, keyed entry, PIN, signature pieces, card removal and
// the encrypted card data, with the simulator's own encoders.
#include "sim/xpi_sim.hpp"

#include <zlib.h>

#include <cctype>
#include <mutex>

namespace sim {

namespace xpi {

// Two digits of either case make one byte: "0840" gives 08 40. A last digit without a partner is
// dropped, and the input must hold hex digits only, since nothing else is checked.
std::string unhex(const std::string &hex)
{
    std::string out;
    auto        nib = [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    };
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>((nib(hex[i]) << 4) | nib(hex[i + 1])));
    return out;
}

// Packs three bytes into a 24-bit number and reads it out as four 6-bit indexes into the alphabet;
// one or two bytes left at the end are padded with '=' to a full group of four.
std::string base64(const std::string &in)
{
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string        out;
    size_t             i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t matter: where char is signed, a byte from 0x80 up would become
        // negative and spoil the indexes.
        uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                     static_cast<uint8_t>(in[i + 2]);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    // One byte left gives two characters and two pads: 0x4D becomes 0x4D0000, indexes 19 and 16,
    // so "TQ==".
    if (in.size() - i == 1) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (in.size() - i == 2) {
        uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8);
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string ber_len(size_t n)
{
    // Up to 0x7F the length is its own single byte; from 0x80 on the first byte tells how many
    // length bytes follow, so 0x80 goes out as 81 80.
    if (n < 0x80)
        return std::string(1, static_cast<char>(n));
    std::string bytes;
    // Each turn puts the low byte in front of those already there, which leaves them big-endian
    // without leading zeros: 300 gives 01 2C, and with its first byte 82 01 2C.
    while (n != 0) {
        bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
        n >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

std::string tlv(const std::string &tag_hex, const std::string &value) { return unhex(tag_hex) + ber_len(value.size()) + value; }

// The tag goes out as its low three bytes, highest first: 0xDF9020 gives DF 90 20. Bits above the
// 24th are dropped.
std::string enc_item(uint32_t tag, const std::string &value)
{
    std::string t;
    t += static_cast<char>((tag >> 16) & 0xFF);
    t += static_cast<char>((tag >> 8) & 0xFF);
    t += static_cast<char>(tag & 0xFF);
    return t + ber_len(value.size()) + value;
}

std::string enc_payload(const std::string &items, uint32_t format, long list_len)
{
    // A negative list_len means the true length of the items. Any other value is written as given,
    // even when it disagrees with them, so a caller can build a payload with a wrong length.
    size_t      n = list_len < 0 ? items.size() : static_cast<size_t>(list_len);
    std::string p;
    for (int s = 24; s >= 0; s -= 8)
        p += static_cast<char>((format >> s) & 0xFF);
    // The list length has two bytes, so only its low 16 bits are sent.
    p += static_cast<char>((n >> 8) & 0xFF);
    p += static_cast<char>(n & 0xFF);
    return p + items;
}

std::string e07(const std::string &payload, const std::string &scheme, const std::string &keyid, const std::string &dtype)
{
    // Command and result code are followed by the fields without a length. The FS separators stay
    // unambiguous because Base64 text never holds that byte.
    return "E0700" + scheme + keyid + std::string(1, FS) + dtype + std::string(1, FS) + base64(payload);
}

std::string png_image()
{
    auto chunk = [](const std::string &type, const std::string &data) {
        std::string c;
        uint32_t    n = static_cast<uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8)
            c += static_cast<char>((n >> s) & 0xFF);
        std::string td  = type + data;
        // A PNG chunk's CRC covers the type and the data but not the length field, so it is taken
        // over td and not over c.
        uLong       crc = crc32(0L, reinterpret_cast<const Bytef *>(td.data()), static_cast<uInt>(td.size()));
        c += td;
        for (int s = 24; s >= 0; s -= 8)
            c += static_cast<char>((crc >> s) & 0xFF);
        return c;
    };
    // 8x4, bit depth 1, grayscale: each row a filter byte and one byte.
    std::string ihdr = unhex("00000008000000040100000000");
    // Four rows of two bytes: filter byte 00 (none), then eight pixels in one byte. The first row,
    // F0, has its left four pixels set.
    std::string raw  = unhex("00F000810018000F");
    // compressBound gives the room needed in the worst case; compress then stores the real size in
    // clen, and the resize below cuts off the unused tail, which must not get into the IDAT chunk.
    uLongf      clen = compressBound(static_cast<uLong>(raw.size()));
    std::string z(clen, '\0');
    compress(reinterpret_cast<Bytef *>(&z[0]), &clen, reinterpret_cast<const Bytef *>(raw.data()),
             static_cast<uLong>(raw.size()));
    z.resize(clen);
    return unhex("89504E470D0A1A0A") + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

} // namespace xpi

namespace {

const std::string k_visa_pan   = "4761739001010010";
const std::string k_visa_t2    = ";4761739001010010=25122011143804400000?";
const std::string k_visa_t1    = "%B4761739001010010^VISA TEST/CARD^25122011143800440000000?";
const std::string k_name       = "VISA TEST/CARD";
// Z62 sends this and the PIN block with nothing between them, so the widths of 20 and 16
// characters must stay; 9FA005 puts an FS between the two.
const std::string k_ksn        = "FFFF9876543210E00001";
const std::string k_pinblock   = "8C1D3A5F7E2B9046";

std::string hexd(const std::string &b)
{
    static const char *d = "0123456789ABCDEF";
    std::string        o;
    for (unsigned char c : b) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// Stands in for a ciphertext: a digest of the clear data, in hex.
std::string cipher(const std::string &clear) { return hexd(xpi::sha1("ciphertext:" + clear)); }

// The zero byte counts in the element's length: "X" becomes C2 02 58 00.
std::string c2_text(const std::string &text) { return xpi::tlv("C2", text + std::string(1, '\0')); }

} // namespace

// Like the setters below, it takes mu_, which is also held while card_answer reads these fields.
// It only stores the card: a C30 that is already waiting gets no answer from here.
void xpi_terminal::present_card(xpi_card card)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    card_ = card;
}
void xpi_terminal::set_online_pin(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    online_pin_ = on;
}
void xpi_terminal::set_pin_entry_waits(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    pin_waits_ = on;
}
void xpi_terminal::set_pan_tag(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    pan_tag_ = on;
}
void xpi_terminal::set_cid(const std::string &hex)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    cid_ = hex;
}
void xpi_terminal::set_script_results(const std::string &hex)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    script_results_ = hex;
}
void xpi_terminal::set_final_cid(const std::string &hex)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    final_cid_ = hex;
}
void xpi_terminal::set_c36_amount(bool on)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    c36_amount_ = on;
}
// n counts the C34s this terminal has taken, not those after this call. The entry wins over
// final_cid_ for that one C34.
void xpi_terminal::set_final_cid_at(size_t n, const std::string &hex)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    final_cid_at_[n] = hex;
}
void xpi_terminal::set_keyed(const std::string &account, const std::string &yymm, const std::string &cvv)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    keyed_account_ = account;
    keyed_exp_     = yymm;
    keyed_cvv_     = cvv;
}
void xpi_terminal::set_pin_status(char status)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    pin_status_ = status;
}
void xpi_terminal::set_sig_pieces(size_t n)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // S22 divides the text by this number, so 0 is turned into 1.
    sig_pieces_ = n == 0 ? 1 : n;
}
void xpi_terminal::set_sig_text(const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    // An empty text brings the PNG back, as S22 tests for empty.
    sig_text_ = text;
}
void xpi_terminal::set_e07_items(const std::string &items)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    e07_items_override_ = items;
    // A flag of its own lets an empty item list count as an override too.
    e07_override_       = true;
}

// Must be exactly three characters: the track builders swap three for this text, and another
// length would shift the digits after it.
void xpi_terminal::set_service_code(const std::string &three_digits)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    service_ = three_digits;
}

// The tracks with the card's service code after the expiry.
std::string xpi_terminal::track2() const
{
    std::string t = k_visa_t2;
    // The code starts five places after '=', past the four expiry digits: '=' is at index 17 here,
    // so characters 22 to 24 are replaced.
    return t.replace(t.find('=') + 5, 3, service_);
}

std::string xpi_terminal::track1() const
{
    std::string t = k_visa_t1;
    // Track 1 has a '^' on each side of the name; the last one stands before the expiry, hence
    // rfind.
    return t.replace(t.rfind('^') + 5, 3, service_);
}

// Besides building the reply it sets last_read_, which later decides whether C32 finds a chip and
// which items E06 sends. The caller must have set up the transaction first, since the contactless
// reply carries its values. With no card the result is empty.
std::string xpi_terminal::c31()
{
    using xpi::tlv;
    using xpi::unhex;
    std::string d;
    switch (card_) {
        case xpi_card::contact: {
            d += tlv("4F", unhex("A0000000031010")) + (pan_tag_ ? tlv("5A", unhex(k_visa_pan)) : "") +
                 tlv("57", unhex("4761739001010010D25122011143804400000F")) + tlv("5F20", k_name) +
                 tlv("5F24", unhex("251231")) + tlv("82", unhex("3800")) + tlv("95", unhex("0000008000")) +
                 tlv("9F39", unhex("05")) + tlv("C2", "1") +
                 tlv("E2", tlv("9F1A", unhex("0840")) + tlv("5F2A", unhex("0840")));
            if (online_pin_)
                d += tlv("9FA005", k_ksn + std::string(1, xpi::FS) + k_pinblock);
            last_read_ = "chip";
            return xpi::len_reply("C31", "00", d);
        }
        case xpi_card::contactless:
            // The card's cryptogram comes with the read: its amount,
            // counter and unpredictable number.
            d += tlv("4F", unhex("A0000000041010")) + tlv("5A", unhex("5413330089600010")) +
                 tlv("57", unhex("5413330089600010D25122010123409172")) + tlv("5F24", unhex("251231")) +
                 tlv("9F39", unhex("07")) + tlv("9FA006", unhex("0501")) + tlv("9F27", unhex("80")) +
                 tlv("9F26", cryptogram("ARQC")) + txn_tags();
            if (online_pin_)
                d += tlv("9FA005", k_ksn + std::string(1, xpi::FS) + k_pinblock);
            last_read_ = "chip";
            return xpi::len_reply("C31", "00", d);
        case xpi_card::msd:
        case xpi_card::track: {
            std::string t2 = track2(), t1 = track1();
            // Track 2 comes before track 1. In this reply 9F39 alone tells a contactless
            // magnetic-stripe card from a swipe.
            d += c2_text(t2) + c2_text(t1) + tlv("9F39", unhex(card_ == xpi_card::msd ? "91" : "90"));
            last_read_ = "track";
            return xpi::len_reply("C31", "21", d);
        }
        case xpi_card::none: break;
    }
    return "";
}

std::string xpi_terminal::e07_items()
{
    // The override comes before the choice by last_read_. Before any read, last_read_ is empty and
    // the chip items at the end are used.
    if (e07_override_)
        return e07_items_override_;
    if (last_read_ == "keyed")
        return xpi::enc_item(0xDF9053, cipher(keyed_account_)) + xpi::enc_item(0xDF9003, keyed_exp_) +
               xpi::enc_item(0xDF9004, keyed_cvv_);
    if (last_read_ == "track")
        return xpi::enc_item(0xDF9052, cipher(track2())) + xpi::enc_item(0xDF9003, "2512") +
               xpi::enc_item(0xDF9008, k_name);
    return xpi::enc_item(0xDF9020, cipher(k_visa_t2)) + xpi::enc_item(0xDF9003, "2512") +
           xpi::enc_item(0xDF9008, k_name);
}

namespace {

// The amount element (C1) at index at of a request's data after its 2-byte
// length: big-endian, no bytes for 0; false when the data does not hold it.
bool amount_element(const std::string &data, size_t at, uint64_t *amount)
{
    std::vector<std::pair<std::string, std::string>> els;
    // More than eight value bytes would not fit the 64-bit result. On each failure *amount keeps
    // its old value, which the callers rely on: C30 sets it to 0 first, while C32 keeps the amount
    // of the C30.
    if (data.size() < 2 || !xpi::parse_tlv(data.substr(2), &els) || els.size() <= at || els[at].first != "C1" ||
        els[at].second.size() > 8)
        return false;
    // The bytes 05 DC give 5 * 256 + 220 = 1500; an element without bytes gives 0.
    uint64_t v = 0;
    for (unsigned char c : els[at].second)
        v = (v << 8) | c;
    *amount = v;
    return true;
}

// n as 12 BCD digits (6 bytes), the form of 9F02.
std::string bcd6(uint64_t n)
{
    std::string out(6, '\0');
    // Fills from the last byte, two digits a turn: 1500 gives 00, then 15, then zeros, so 00 00 00
    // 00 15 00. Digits beyond the twelfth are lost.
    for (int i = 5; i >= 0; i--) {
        out[static_cast<size_t>(i)] = static_cast<char>((n % 10) | ((n / 10 % 10) << 4));
        n /= 100;
    }
    return out;
}

} // namespace

// The amount, counter and unpredictable number of the card transaction in
// progress (what its cryptograms carry). Called with mu_ held.
std::string xpi_terminal::txn_tags() const
{
    // The same three fields go into cryptogram(), so the tags and the cryptogram of one reply
    // agree as long as nothing changes them in between.
    return xpi::tlv("9F02", bcd6(txn_amount_)) + xpi::tlv("9F36", txn_atc_) + xpi::tlv("9F37", txn_un_);
}

// A cryptogram of the transaction in progress (8 bytes standing for one:
// a digest of its kind, counter, unpredictable number and amount).
std::string xpi_terminal::cryptogram(const std::string &kind) const
{
    // The same inputs give the same eight bytes. The kind is "ARQC" for the contactless read and
    // the 9F27 hex text for C33 and C34.
    return xpi::sha1(kind + txn_atc_ + txn_un_ + bcd6(txn_amount_)).substr(0, 8);
}

// Called with mu_ held, for the card commands.
void xpi_terminal::card_answer(const std::string &cmd, const std::string &data)
{
    using xpi::tlv;
    using xpi::unhex;
    const std::string fs(1, xpi::FS);
    if (cmd == "D30") {
        reply("D3000");
        return;
    }
    if (cmd == "C30") {
        // A new card transaction: the amount of element 8, an unpredictable
        // number of its own.
        txn_amount_ = 0;
        // Index 7 counts from zero, so it is the eighth element. If it is missing or is not a C1,
        // the amount stays at the 0 set above.
        amount_element(data, 7, &txn_amount_);
        // The card counts its transactions (9F36, from 0x0031 for the
        // first this terminal takes).
        txns_++;
        txn_un_ = unhex("5E1A7C00");
        // The first C30 gives 5E1A7C01 and counter 0031. Only the low byte of the count is used
        // here, so the number repeats after 256 card entries.
        txn_un_[3] = static_cast<char>(txns_ & 0xFF);
        const size_t atc = 0x30 + txns_;
        txn_atc_ = std::string(1, static_cast<char>((atc >> 8) & 0xFF)) + std::string(1, static_cast<char>(atc & 0xFF));
        if (card_ == xpi_card::none) {
            // No reply goes out; pending_ records that this request still waits for its answer.
            pending_ = "C30";
            return;
        }
        // Has to come after the amount, number and counter are set, because a contactless card
        // puts them into this very reply.
        reply(c31());
        return;
    }
    if (cmd == "C32") {
        if (last_read_ != "chip") {
            reply("C3304");
            return;
        }
        // Checked before the amount is read, so a PIN entry that waits leaves the transaction with
        // the amount of its C30.
        if (pin_waits_) {
            pending_ = "C32";
            return;
        }
        // The amount of the second step is the transaction's from now on.
        amount_element(data, 0, &txn_amount_);
        // The cryptogram and txn_tags() both use the amount just read. The last zero byte belongs
        // to no element, yet it is part of the data handed to len_reply.
        std::string d = c2_text("X") + tlv("C2", "1") + tlv("9F26", cryptogram(cid_)) +
                        tlv("9F27", unhex(cid_)) + tlv("95", unhex("0000008000")) + tlv("9B", unhex("E800")) +
                        txn_tags() + std::string(1, '\x00');
        reply(xpi::len_reply("C33", "00", d));
        return;
    }
    if (cmd == "C36") {
        // The tags asked for (9F37 among them), and the amount too unless
        // the terminal answers only what was asked.
        std::string tags = (c36_amount_ ? tlv("9F02", bcd6(txn_amount_)) : std::string()) +
                           tlv("9F03", unhex("000000000000")) +
                           tlv("9F1A", unhex("0840")) + tlv("5F2A", unhex("0840")) + tlv("9A", unhex("251215")) +
                           tlv("9C", unhex("00")) + tlv("9F37", txn_un_) + tlv("9F35", unhex("22")) +
                           tlv("9F33", unhex("E0F8C8")) + tlv("9F34", unhex("420300")) +
                           tlv("9F10", unhex("06010A03A00000")) + tlv("84", unhex("A0000000031010")) +
                           tlv("9F09", unhex("008C")) + tlv("9F1E", "12345678") + tlv("9F41", unhex("00000042")) +
                           tlv("9F06", unhex("A0000000031010")) + tlv("9F53", unhex("52")) +
                           tlv("9F6E", unhex("20700000")) + tlv("9F7C", unhex("00000000000000000000"));
        // The length is written as 81 and one byte even when a single byte would do, so the tags
        // must stay within 255 bytes. With the amount they take 135 bytes (E2 81 87), without it
        // 126 (E2 81 7E).
        std::string d = std::string(1, '\xE2') + std::string(1, '\x81') + std::string(1, static_cast<char>(tags.size())) + tags;
        reply(xpi::len_reply("C36", "00", d));
        return;
    }
    if (cmd == "C25") {
        reply("C2500");
        return;
    }
    if (cmd == "C34") {
        // Counted before the lookup, so the first C34 is number 1 as set_final_cid_at expects.
        decisions_++;
        auto        at  = final_cid_at_.find(decisions_);
        std::string cid = at != final_cid_at_.end() ? at->second : final_cid_;
        std::string d   = tlv("C2", unhex(script_results_)) + tlv("9F27", unhex(cid)) +
                        tlv("9F26", cryptogram(cid)) + tlv("95", unhex("0000008000")) + txn_tags();
        reply(xpi::len_reply("C34", "00", d));
        return;
    }
    if (cmd == "S20") {
        // Just the msd card is reported as contactless; with any other setting, no card included,
        // the reply is that of a swipe.
        bool rf    = card_ == xpi_card::msd;
        last_read_ = "track";
        reply("S2000" + track2() + fs + track1() + fs + fs + (rf ? "1" : "0"));
        return;
    }
    if (cmd == "S16") {
        last_read_ = "keyed";
        // A terminal that encrypts shows only the first six and last four
        // digits of the account.
        std::string acct = keyed_account_;
        // 4111111111111111 is shown as 411111******1111. An account of ten digits or fewer has
        // nothing between the first six and last four, and is sent whole.
        if (prof_.encryption == "TRA" && acct.size() > 10)
            acct = acct.substr(0, 6) + std::string(acct.size() - 10, '*') + acct.substr(acct.size() - 4);
        std::string b = "S1600" + acct + fs + keyed_exp_ + fs;
        // The expiry already ends with an FS, so this second one leaves an empty field before the
        // CVV. Without a CVV the reply ends at the first FS.
        if (!keyed_cvv_.empty())
            b += fs + keyed_cvv_;
        reply(b);
        return;
    }
    if (cmd == "Z62") {
        size_t      end  = data.find(xpi::FS);
        // Skips the byte before the account and stops at the first FS: with that FS at index 17,
        // the 16 characters from index 1 are taken. Without an FS the account is empty and the
        // answer is "712".
        std::string acct = data.size() > 1 && end != std::string::npos ? data.substr(1, end - 1) : "";
        bool        num  = !acct.empty();
        for (char c : acct)
            num = num && std::isdigit(static_cast<unsigned char>(c));
        if (!num) {
            reply("712");
            return;
        }
        // Looked at after the account check, so a bad account gives "712" whatever status is set.
        if (pin_status_ != '0') {
            reply(std::string("71") + pin_status_);
            return;
        }
        reply("710" + k_ksn + k_pinblock);
        return;
    }
    if (cmd == "S22") {
        std::string text = sig_text_.empty() ? "data:image/png;base64," + xpi::base64(xpi::png_image()) : sig_text_;
        // This request starts the signature again from its first piece; other S22 requests go on
        // from where the last one ended.
        if (data == fs + "0" + fs + "1")
            sig_sent_ = 0;
        // Rounded up so that the pieces cover the whole text: 10 characters in 3 pieces go out as
        // 4, 4 and 2.
        size_t piece = (text.size() + sig_pieces_ - 1) / sig_pieces_;
        // The limit keeps the start inside the text, as substr throws beyond its end. A request
        // after the last piece therefore gets "00" with no text.
        size_t from  = std::min(text.size(), sig_sent_ * piece);
        sig_sent_++;
        bool last = sig_sent_ >= sig_pieces_;
        reply(std::string("S22") + (last ? "00" : "04") + text.substr(from, last ? std::string::npos : piece));
        return;
    }
    if (cmd == "I02") {
        reply("I02");
        return;
    }
    if (cmd == "E06") {
        // The items follow the last card read or keyed entry, so this has to come after it. The
        // key id is the profile's, not the one that goes with the PIN block.
        reply(xpi::e07(xpi::enc_payload(e07_items()), "08", prof_.keyid));
        return;
    }
}

} // namespace sim
