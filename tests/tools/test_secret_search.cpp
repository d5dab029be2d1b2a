// The secret search the log tests rely on finds a secret in every form a
// log or dump could give it, and not in its masked form.
#include "support/secret_search.hpp"

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_mem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using secret_search::forms_found;

// Sixteen digits, an even count, so the number packs two to a byte into exactly eight bytes with
// no filler.
const std::string k_pan  = "4017779900112238";
const std::string k_name = "E2E/CHIP CARD";

// A dump as the device log writes it: every line of the message after the
// log prefix.
std::string logged_dump(const std::string &bytes)
{
    // The dump comes back as an allocated string the caller owns; it is copied into text and
    // released with M_free before the loop starts.
    char       *d = M_str_hexdump(0, 0, "\t", reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    std::string out;
    std::string text = d;
    M_free(d);
    size_t at = 0;
    // A last line without a newline runs to the end of the text, and at then passes the size, so
    // the loop ends without adding an empty line.
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out += "2026-01-01T00:00:00 [IO]     [Dev 0x1]: " + text.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return out;
}

bool has(const std::vector<std::string> &forms, const std::string &form)
{
    for (const auto &f : forms)
        if (f == form)
            return true;
    return false;
}

TEST(SecretSearch, FindsEveryForm)
{
    // The explicit length is needed because the fifth byte is zero: built from the bare literal,
    // the string would stop after 4017 7799.
    const std::string bcd("\x40\x17\x77\x99\x00\x11\x22\x38", 8);
    // Each row pairs a text with the one form it must yield. The ten bytes ahead of the number in
    // the dump rows shift it off the start of a dump line, and base64 has three rows because the
    // encoded text changes with the secret's offset modulo three.
    const struct {
        const char *name;
        std::string text;
        std::string secret;
        const char *form;
    } cases[] = {
        {"contiguous", "x account=" + k_pan + " y", k_pan, "contiguous"},
        {"split over log lines", "t [INFO] [Dev 0x1]: a 4017779\nt [INFO] [Dev 0x1]: 900112238 b\n", k_pan,
         "split across lines"},
        {"hex", "data=34303137373739393030313132323338", k_pan, "hex"},
        {"spaced hex", "34 30 31 37 37 37 39 39 30 30 31 31 32 32 33 38", k_pan, "hex"},
        {"in a dump, split over its lines", logged_dump("0123456789" + k_pan + "^" + k_name + "^"), k_pan, "hex dump"},
        {"name in a dump", logged_dump("0123456789" + k_pan + "^" + k_name + "^"), k_name, "hex dump"},
        {"packed in a dump", logged_dump("\x57\x10" + bcd + "\xD2\x81"), k_pan, "packed in a hex dump"},
        {"packed bytes", "SQLite\x01" + bcd, k_pan, "packed bytes"},
        {"base64 at 0", "v=" + std::string("NDAxNzc3OTkwMDExMjIzOA=="), k_pan, "base64"},
        {"base64 at 1", "v=" + std::string("eDQwMTc3Nzk5MDAxMTIyMzg="), k_pan, "base64"},
        {"base64 at 2", "v=" + std::string("eHg0MDE3Nzc5OTAwMTEyMjM4"), k_pan, "base64"},
    };
    // Only the named form has to be among the results, so a text that also matches in another form
    // still passes.
    for (const auto &c : cases)
        EXPECT_TRUE(has(forms_found(c.text, c.secret), c.form)) << c.name;
}

TEST(SecretSearch, MaskedFormsAreNoHits)
{
    // Here the result must be empty: the first six and last four digits around the stars may not
    // count as a hit in any form, plain or dumped.
    for (const std::string &text :
         {std::string("account=401777******2238"), logged_dump("401777" + std::string(6, '*') + "2238"),
          std::string("5A - Application PAN - 401777******2238")})
        EXPECT_TRUE(forms_found(text, k_pan).empty()) << text;
}

} // namespace
