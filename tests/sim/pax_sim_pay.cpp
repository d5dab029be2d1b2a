// Simulated PAX terminal, payment side: the documented test cards, the
// chip dialogue ("A50" .. "A43"), PIN, signature pages from the terminal's
// own point encoder, card removal and the EMV archive upload ("A18"),
// reassembled, Base64-decoded and unzipped here.
#include "sim/pax_sim.hpp"

#include <cstdint>
#include <cstring>

namespace sim {

namespace pax {

// Each branch fills in only what differs from a default pax_card, and a name that matches none of
// them returns that default unchanged. The chip data is hex of tag, length and value: 5A, 08, then
// eight bytes that hold the sixteen card digits.
pax_card test_card(const std::string &name)
{
    pax_card c;
    // Visa test card 4761739001010010, expiry 12/29.
    const std::string visa_icc = "4F07A0000000031010"
                                 "5A084761739001010010"
                                 "5F2403291231"
                                 "82021C00"
                                 "9F360200A1"
                                 "9F26081122334455667788"
                                 "9F270180";
    if (name == "chip") {
        c.entry   = "4";
        c.track2  = "ENCT2:6B1F0C44A9";
        c.icc     = visa_icc;
        // A40 hands out icc2 and A42 hands out icc3. Tag 9F27 moves from 80, a request to go
        // online, to 40, an approval.
        c.icc2    = "9F26088877665544332211" "9F270180";
        c.icc3    = "9F2608A1A2A3A4A5A6A7A8" "9F270140";
    } else if (name == "tap") {
        c.entry  = "2";
        c.track2 = "ENCT2:77AA01";
        c.icc    = visa_icc + "9F3501" "22";
        c.icc2   = "9F26080102030405060708";
    } else if (name == "fallback") {
        c.entry  = "5";
        c.track1 = "ENCT1:99AB";
        c.track2 = "ENCT2:5521";
    } else if (name == "keyed") {
        c.entry  = "0";
        c.keyed  = "4761739001010010";
        c.masked = "476173******0010";
        c.cvv2   = "4829";
        c.zip    = "30301";
    } else if (name == "declined") {
        c.entry    = "4";
        c.decision = "1";
        c.icc      = visa_icc;
    } else if (name == "chipfail") {
        // Any code but "000000" makes A50 answer with this code and message and no fields.
        c.code    = "100003";
        c.message = "2-CHIP READ ERROR";
    } else if (name == "seephone") {
        c.code    = "100003";
        c.message = "Please See Phone";
    } else if (name == "emptyacct") {
        c.entry  = "4";
        c.masked = "";
        c.icc    = visa_icc;
    }
    return c;
}

// The "0,65535^" mark goes between strokes, not before the first or after the last. Strokes
// {(1,2),(3,4)} and {(5,6)} give "1,2^3,4^0,65535^5,6^~", and no strokes give "~".
std::string encode_points(const std::vector<std::vector<std::pair<int, int>>> &strokes)
{
    std::string out;
    for (size_t s = 0; s < strokes.size(); s++) {
        if (s != 0)
            out += "0,65535^";
        for (const auto &p : strokes[s])
            out += std::to_string(p.first) + "," + std::to_string(p.second) + "^";
    }
    return out + "~";
}

} // namespace pax

namespace {

int b64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Appends to out and stops at the first '='. A character outside the alphabet returns false, with
// the bytes decoded before it left in out.
bool b64_decode(const std::string &in, std::string *out)
{
    uint32_t acc  = 0;
    int      bits = 0;
    for (char c : in) {
        if (c == '=')
            break;
        int v = b64_value(c);
        if (v < 0)
            return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // Each character adds six bits and a byte leaves once eight are there. For "TWE=", T and W
        // make 12 bits, which yield 'M' and keep 4; E makes 10, which yield 'a'.
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// Little-endian, at most four bytes, and the caller must have checked that off + n lies inside s.
// Bytes 50 4B 03 04 give 0x04034b50.
uint32_t le(const std::string &s, size_t off, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(s[off + static_cast<size_t>(i)]);
    return v;
}

// Stored entries of the archive, by their local headers.
std::vector<std::pair<std::string, std::string>> unzip_stored(const std::string &zip)
{
    std::vector<std::pair<std::string, std::string>> files;
    size_t                                           off = 0;
    // The fixed 30 bytes of a header must be present before its fields are read. The first other
    // signature, such as that of the central directory, ends the walk.
    while (off + 30 <= zip.size() && le(zip, off, 4) == 0x04034b50) {
        uint32_t method = le(zip, off + 8, 2);
        uint32_t csize  = le(zip, off + 18, 4);
        uint32_t nlen   = le(zip, off + 26, 2);
        uint32_t xlen   = le(zip, off + 28, 2);
        size_t   data   = off + 30 + nlen + xlen;
        // A compressed entry, or one that runs past the end, stops the walk; the files found
        // before it are still returned.
        if (method != 0 || data + csize > zip.size())
            break;
        files.emplace_back(zip.substr(off + 30, nlen), zip.substr(data, csize));
        off = data + csize;
    }
    return files;
}

} // namespace

void pax_terminal::set_card(const pax_card &card)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    card_ = card;
}

// Queued cards are used once each, in order, and go ahead of the card from set_card.
void pax_terminal::queue_card(const pax_card &card)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    next_cards_.push_back(card);
}

void pax_terminal::set_signature(const std::string &points)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    signature_ = points;
}

void pax_terminal::set_sig_page(size_t bytes)
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    sig_page_ = bytes;
}

std::vector<pax_terminal::load_chunk> pax_terminal::load_chunks()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return chunks_;
}

std::string pax_terminal::load_archive()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return archive_;
}

std::vector<std::pair<std::string, std::string>> pax_terminal::load_files()
{
    std::lock_guard<std::recursive_mutex> g(mu_);
    return files_;
}

// True means the command belongs to the payment side and r holds its answer, errors included;
// false leaves it to the caller.
bool pax_terminal::payment_reply(const pax::parsed_request &req, scripted *r)
{
    const auto &f  = req.fields;
    // A field the request lacks reads as empty, which strtoull below turns into 0.
    auto        at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    if (req.command == "A50") {
        pax_card c = card_;
        // A queued card serves this one reply; the A28, A40 and A42 answers read card_.
        if (!next_cards_.empty()) {
            c = next_cards_.front();
            next_cards_.pop_front();
        }
        r->code    = c.code;
        r->message = c.message;
        if (c.code != "000000")
            return true;
        std::string extra = c.expiry + pax::US + "" + pax::US + c.service + pax::US + c.cvv2 + pax::US + c.zip;
        // Fields are found by position, so the empty strings must stay: masked is at index 5, the
        // decision at 11, icc at 14 and the joined extra at 17.
        r->fields = {c.entry, c.track1, c.track2, "", c.keyed, c.masked, "", "", c.eid, "", "", c.decision, "",
                     c.pinflag, c.icc, "", "", extra};
        return true;
    }
    if (req.command == "A28") {
        r->fields = {card_.pinblock, card_.ksn};
        return true;
    }
    if (req.command == "A40") {
        r->fields = {"2", "", "0", "", "", card_.icc2};
        return true;
    }
    if (req.command == "A42") {
        r->fields = {at(0) == "1" ? "1" : "0", card_.icc3};
        return true;
    }
    if (req.command == "A44")
        return true;
    if (req.command == "A08") {
        size_t      off  = static_cast<size_t>(std::strtoull(at(0).c_str(), nullptr, 10));
        // With 250 bytes and a page of 100, offsets 0, 100 and 200 return 100, 100 and 50 bytes;
        // offset 250 returns an empty part. The total size goes along each time.
        std::string part = off < signature_.size() ? signature_.substr(off, sig_page_) : std::string();
        r->fields        = {std::to_string(signature_.size()), std::to_string(part.size())};
        r->tail          = part;
        return true;
    }
    if (req.command == "A18") {
        std::string bytes;
        uint64_t    off = std::strtoull(at(0).c_str(), nullptr, 10);
        // Offset 0 begins a new upload, so whatever an earlier one left is dropped first.
        if (off == 0) {
            archive_.clear();
            chunks_.clear();
            files_.clear();
        }
        // Offsets count decoded bytes: after a first chunk of 300 bytes the next must say 300. A
        // gap, a repeat or bad Base64 is refused before anything is appended.
        if (!b64_decode(at(1), &bytes) || off != archive_.size()) {
            r->code    = "100001";
            r->message = "BAD CHUNK";
            return true;
        }
        chunks_.push_back({archive_.size(), bytes.size(), at(2)});
        archive_ += bytes;
        // Only a third field of "0" marks the last chunk; until then files_ stays empty.
        if (at(2) == "0")
            files_ = unzip_stored(archive_);
        return true;
    }
    return false;
}

} // namespace sim
