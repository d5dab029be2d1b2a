// Card-side scripts of the simulated Equinox terminal.
#include "sim/epe_sim_pay.hpp"

#include <cstdint>

namespace sim {

namespace {

// Builds the scripted answers that a simulated terminal gives to event polls. Card helpers fill an
// ordered list of name and value pairs, which tests can adjust with the set and unset helpers
// before it is rendered to XML and wrapped as a canned HTTP answer. Form events skip the list and
// write their XML directly. The signature encoder stands apart: it packs pen strokes into a bit
// stream and returns it as hex text.
std::string xml_escape(const std::string &t)
{
    std::string o;
    for (char c : t) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

// Percent-encodes with uppercase hex, so "page/show?path=a" becomes "page%2Fshow%3Fpath%3Da". The
// loop variable is unsigned so that bytes above 127 give valid indexes into hex.
std::string pct(const std::string &t)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string       o;
    for (unsigned char c : t) {
        if (isalnum(c) || c == '.' || c == '_' || c == '-')
            o += static_cast<char>(c);
        else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

// Values shared by the chip, tap and swipe events. The data KSN is present only when encrypted,
// next to encryption type 4.
epe_values common(bool encrypted)
{
    epe_values v = {{"response", "0"}, {"E2EEncryptionStatus", "0"}, {"E2EEncType", encrypted ? "4" : "0"}};
    if (encrypted)
        v.push_back({"DUKPTP2P.KSN", epe_card::data_ksn});
    return v;
}

} // namespace

std::string epe_event_body(const epe_values &v)
{
    std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<payment-event>\n";
    for (const auto &kv : v)
        b += "  <var id=\"" + xml_escape(kv.first) + "\">" + xml_escape(kv.second) + "</var>\n";
    return b + "</payment-event>\n";
}

epe_fault epe_payment_event(const epe_values &v)
{
    epe_fault f;
    f.match        = "payment/event";
    f.status       = 200;
    f.replace      = true;
    f.content_type = "text/xml";
    f.body         = epe_event_body(v);
    return f;
}

// Values are XML-escaped, while the page attribute needs no escaping because pct() leaves no
// markup characters in it. An empty values list gives an empty page-events element.
epe_fault epe_page_events(const std::string &page, const std::vector<std::string> &values)
{
    epe_fault f;
    f.match        = "page/event";
    f.status       = 200;
    f.replace      = true;
    f.content_type = "text/xml";
    f.body         = "<?xml version=\"1.0\"?>\n<page-events>";
    for (const auto &val : values)
        f.body += "<event page=\"" + pct("page/show?path=" + page) + "\"><value>" + xml_escape(val) +
                  "</value></event>";
    f.body += "</page-events>\n";
    return f;
}

// The code goes into the XML unescaped, so it has to be plain text such as "1".
epe_fault epe_page_code(const std::string &code)
{
    epe_fault f;
    f.match        = "page/event";
    f.status       = 200;
    f.replace      = true;
    f.content_type = "text/xml";
    f.body = "<?xml version=\"1.0\"?>\n<page-events><response><code>" + code + "</code></response></page-events>\n";
    return f;
}

// Replaces in place, which keeps the order of the list, and touches only the first entry if a key
// occurs twice.
void epe_set(epe_values &v, const std::string &key, const std::string &val)
{
    for (auto &kv : v) {
        if (kv.first == key) {
            kv.second = val;
            return;
        }
    }
    v.push_back({key, val});
}

// Removes the first match only and returns right after the erase, which invalidates the iterator.
// A missing key is no error.
void epe_unset(epe_values &v, const std::string &key)
{
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->first == key) {
            v.erase(it);
            return;
        }
    }
}

std::vector<std::string> epe_card_secrets()
{
    // The digit run after the cardholder name is the tail shared by track 1, track 2 and the clear
    // tag 57 value, so a search finds a leaked piece of any of them.
    return {epe_card::pan,       epe_card::pan_mc,   "VISA TEST/CARD", "22122011143804400000", epe_card::pin_block,
            epe_card::pin_ksn,   epe_card::data_ksn, epe_card::enc_track, epe_card::enc_57,    epe_card::t2eq};
}

epe_values epe_chip(const std::string &status, bool encrypted, bool online_pin)
{
    epe_values v = common(encrypted);
    v.push_back({"Payment.Step", "ContinueEMV"});
    v.push_back({"Emv.Status", status});
    v.push_back({"Emv.Tag.9F06", "A0000000031010"});
    v.push_back({"Emv.Tag.82", "1C00"});
    v.push_back({"Emv.Tag.95", "0080008000"});
    v.push_back({"Emv.Tag.9F26", "1122334455667788"});
    // Tag 9F27 tells the cryptogram type: 00 is a decline (AAC), 80 a request to go online (ARQC).
    v.push_back({"Emv.Tag.9F27", status == "128" ? "00" : "80"});
    v.push_back({"Emv.Tag.9F36", "0031"});
    v.push_back({"Emv.Tag.5F2D", "656E"});
    // When encrypted, the plain tags carry masked values and the ciphertext goes under
    // "Emv.Tag.Encrypted.". The mask keeps the first six and last four digits of the account:
    // 4761739001010010 becomes 4761730000000010.
    if (encrypted) {
        v.push_back({"Emv.Tag.57", epe_card::t2eq_mask});
        v.push_back({"Emv.Tag.Encrypted.57", epe_card::enc_57});
        v.push_back({"Emv.Tag.5A", "4761730000000010"});
        v.push_back({"Emv.Tag.Encrypted.5A", "77665544332211"});
    } else {
        v.push_back({"Emv.Tag.57", epe_card::t2eq});
        v.push_back({"Emv.Tag.5A", epe_card::pan});
    }
    if (online_pin) {
        v.push_back({"pinstatus", "1"});
        v.push_back({"encryptedpin", epe_card::pin_block});
        v.push_back({"ksn", epe_card::pin_ksn});
    }
    return v;
}

epe_values epe_tap(const std::string &step, const std::string &status, const std::string &eq26, bool encrypted)
{
    // Starts from a chip event without PIN values. Step and 9F06 are already in that list, so they
    // are replaced with epe_set(); a push_back would leave two entries for one key.
    epe_values v = epe_chip(status, encrypted);
    epe_set(v, "Payment.Step", step);
    epe_set(v, "Emv.Tag.9F06", "A0000000041010");
    if (!eq26.empty())
        v.push_back({"Emv.Tag.EQ26", eq26});
    return v;
}

// The good flag changes swipestatus alone; a bad swipe carries the same track values.
epe_values epe_swipe(bool good, bool encrypted)
{
    epe_values v = common(encrypted);
    v.push_back({"Payment.Step", "MSR"});
    v.push_back({"Emv.Status", "0"});
    v.push_back({"swipestatus", good ? "1" : "0"});
    if (encrypted) {
        v.push_back({"Track1Data", "B4761730000000010^VISA TEST/CARD^2212"});
        v.push_back({"Track2Data", "4761730000000010=2212"});
        v.push_back({"encTrack1Data", epe_card::enc_track});
        v.push_back({"encTrack2Data", "0A1B2C3D4E5F60718293"});
    } else {
        v.push_back({"Track1Data", epe_card::track1});
        v.push_back({"Track2Data", epe_card::track2});
    }
    return v;
}

// Only "128" yields the declined set; any other status gets response code 3030 (ASCII "00") and
// cryptogram type 40, an approval (TC).
epe_values epe_completion(const std::string &status)
{
    return {{"response", "0"},
            {"Payment.Step", "CompleteEmv"},
            {"Emv.Status", status},
            {"Emv.Tag.8A", status == "128" ? "5A31" : "3030"},
            {"Emv.Tag.9F27", status == "128" ? "00" : "40"},
            {"Emv.Tag.9F26", "8877665544332211"}};
}

epe_values epe_removed() { return {{"response", "0"}, {"Payment.Step", "RemoveCard"}}; }

epe_values epe_waiting(const std::string &step)
{
    return {{"response", "0"}, {"Payment.Step", step}, {"Emv.Status", "0"}};
}

std::string epe_sig_encode(unsigned w, unsigned h, unsigned hres, unsigned vres,
                           const std::vector<std::vector<std::pair<int, int>>> &strokes)
{
    // Ten header bytes: the length 8, then four 16-bit values, high byte first. A width of 320 is
    // written as 01 40.
    std::vector<uint8_t> out = {0x00, 0x08,
                                static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w),
                                static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
                                static_cast<uint8_t>(hres >> 8), static_cast<uint8_t>(hres),
                                static_cast<uint8_t>(vres >> 8), static_cast<uint8_t>(vres)};
    std::vector<bool> bits;
    // Appends the low n bits of v, highest bit first.
    auto put = [&](uint32_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;)
            bits.push_back(((v >> i) & 1u) != 0);
    };
    // Ten bits hold coordinates 0 to 1023 and eleven up to 2047. A decoder has to derive the same
    // widths from the header, as the stream does not state them.
    unsigned xb = w > 1024 ? 11 : 10;
    unsigned yb = h > 1024 ? 11 : 10;
    for (const auto &s : strokes) {
        if (s.empty())
            continue;
        int x = s[0].first, y = s[0].second;
        // A leading 1 marks an absolute pen-down point, a leading 0 a relative move.
        put(1, 1);
        put(static_cast<uint32_t>(x), xb);
        put(static_cast<uint32_t>(y), yb);
        for (size_t i = 1; i < s.size(); i++) {
            // Each pass covers at most what a signed 6-bit delta holds, -32 to 31, and x and y
            // track the position reached so far. Going from x = 10 to x = 80 takes moves of 31, 31
            // and 8. A repeated point emits nothing.
            while (x != s[i].first || y != s[i].second) {
                int dx = s[i].first - x, dy = s[i].second - y;
                dx     = dx > 31 ? 31 : dx < -32 ? -32 : dx;
                dy     = dy > 31 ? 31 : dy < -32 ? -32 : dy;
                put(0, 1);
                // The mask keeps the low six bits in two's complement, so -3 is stored as 0x3D.
                put(static_cast<uint32_t>(dx) & 0x3F, 6);
                put(static_cast<uint32_t>(dy) & 0x3F, 6);
                x += dx;
                y += dy;
            }
        }
    }
    // Packs the bits from the top of each byte and fills the last one with zeros. A single point
    // with 10-bit coordinates takes 1 + 10 + 10 = 21 bits, hence 3 bytes with 3 zero bits at the
    // end.
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t b = 0;
        for (size_t j = 0; j < 8; j++)
            b = static_cast<uint8_t>((b << 1) | ((i + j < bits.size() && bits[i + j]) ? 1 : 0));
        out.push_back(b);
    }
    // The padding of the last byte (under 8 bits) is too short for a point.
    static const char hex[] = "0123456789ABCDEF";
    std::string       t;
    for (uint8_t b : out) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

} // namespace sim
