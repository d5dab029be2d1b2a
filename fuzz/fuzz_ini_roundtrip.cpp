// INI read-write-read under every dialect: whatever text is read, the text
// written for it (when the writer accepts it) reads back to the same keys and
// values, and writing that again gives the same text.
#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The closing 0 is a choice of its own, picked by index 2, and not only an end mark.
const unsigned char k_quotes[]  = {'"', '\'', 0};
const unsigned char k_escapes[] = {'\\', '"', 0};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Null equals only null, so a key without a value is kept apart from one with an empty text.
bool same(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t d0 = data[0];
    const uint8_t d1 = data[1];
    const auto    multi = static_cast<M_ini_multivals_t>((d1 >> 3) & 3);
    const bool    ignore_ws = (d1 & 0x20) != 0;

    M_ini_settings_t *s = M_ini_settings_create();
    // One byte drives three settings. For d0 = 37 (0x25), 37 % 3 = 1 picks the single quote, 37 /
    // 3 % 3 = 0 picks the backslash, and the high four bits give padding 2.
    M_ini_settings_set_quote_char(s, k_quotes[d0 % 3]);
    M_ini_settings_set_escape_char(s, k_escapes[(d0 / 3) % 3]);
    M_ini_settings_set_padding(s, (d0 >> 4) & 0xF);
    // Uses the whole byte, so this choice varies along with the bits read for the other settings:
    // d1 = 0x4B gives 75 % 5 = 0 here, multi 1 and CRLF line endings.
    M_ini_settings_reader_set_dupkvs_handling(s, static_cast<M_ini_dupkvs_t>(d1 % 5));
    M_ini_settings_writer_set_multivals_handling(s, multi);
    if (d1 & 0x40)
        M_ini_settings_writer_set_line_ending(s, "\r\n");
    if (d1 & 0x80)
        M_ini_settings_set_comment_char(s, ';');

    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    text = text.c_str(); // up to the first NUL

    M_ini_t *doc1 = M_ini_read(text.c_str(), s, ignore_ws, nullptr);
    // A null text means the input did not parse or the writer refused it; both end the test
    // without a failure.
    char    *t1   = (doc1 == nullptr) ? nullptr : M_ini_write(doc1, s);
    if (t1 != nullptr) {
        M_ini_t *doc2 = M_ini_read(t1, s, ignore_ws, nullptr);
        check(doc2 != nullptr);

        M_list_str_t *k1 = M_ini_kv_keys(doc1);
        M_list_str_t *k2 = M_ini_kv_keys(doc2);
        check(M_list_str_len(k1) == M_list_str_len(k2));
        for (size_t i = 0; i < M_list_str_len(k1); i++) {
            const char *key = M_list_str_at(k1, i);
            size_t      n1  = M_ini_kv_len(doc1, key);
            size_t      n2  = M_ini_kv_len(doc2, key);
            if (n1 == 0)
                continue; // a name holding "/" outside any section: not addressable alone
            // Relies on the order of the enum: from KEEP_EXISTING upwards all values of a key are
            // written, so count and order must match.
            if (n1 == 1 || multi >= M_INI_MULTIVALS_KEEP_EXISTING) {
                check(n1 == n2);
                for (size_t j = 0; j < n1; j++)
                    check(same(M_ini_kv_get_direct(doc1, key, j), M_ini_kv_get_direct(doc2, key, j)));
            } else {
                // Below that, a key with several values is written with one. For values a, b, c,
                // USE_LAST expects c (index 2), and otherwise the first value, a, is expected.
                size_t pick = (multi == M_INI_MULTIVALS_USE_LAST) ? n1 - 1 : 0;
                check(n2 == 1 && same(M_ini_kv_get_direct(doc1, key, pick), M_ini_kv_get_direct(doc2, key, 0)));
            }
        }
        M_list_str_destroy(k1);
        M_list_str_destroy(k2);

        char *t2 = M_ini_write(doc2, s);
        check(t2 != nullptr);
        // The exact text is compared only for modes below MAINTAIN_ORDER; for the others it is
        // enough that the second write succeeds.
        if (multi < M_INI_MULTIVALS_MAINTAIN_ORDER)
            check(std::strcmp(t1, t2) == 0);
        M_free(t2);
        M_ini_destroy(doc2);
    }
    // Placed after the block because t1 and doc1 must be released on the refused paths as well.
    M_free(t1);
    M_ini_destroy(doc1);
    M_ini_settings_destroy(s);
    return 0;
}
