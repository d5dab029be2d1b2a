// Plain receipts with hostile texts: the fields after the first two bytes
// (separated by NUL bytes) become the line items, merchant name, notes, print
// data and custom pairs. Every line of every block stays within the width.
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <zorvane/receipt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Position is the input format: the first NUL-separated field fills the first key, so reordering
// changes what existing inputs exercise.
const char *const k_keys[] = {"line_items", "merch_name", "order_notes", "printdata", "rcpt_custom",
                              "cardholdername", "rcpt_emv_name"};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): C3 A9 counts as one, and a
// stray A9 as none.
size_t chars(const char *s, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i < len; i++)
        n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t width     = data[0] % 120;
    // The limit the check below applies: 0 becomes 40, 1 to 9 become 10, the rest stay. The
    // generator still gets the raw width.
    const size_t effective = width == 0 ? 40 : (width < 10 ? 10 : width);
    M_hash_dict_t *d = M_hash_dict_create(16, 75, 0);
    M_hash_dict_insert(d, "amount", "12.34");
    M_hash_dict_insert(d, "u_need_signature", "yes");
    const std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
    size_t            pos = 0;
    for (const char *key : k_keys) {
        // Equality passes, so a trailing NUL yields one more, empty field; an unterminated last
        // field leaves pos at size + 1 and ends the loop.
        if (pos > rest.size())
            break;
        size_t end = rest.find('\0', pos);
        if (end == std::string::npos)
            end = rest.size();
        M_hash_dict_insert(d, key, rest.substr(pos, end - pos).c_str());
        pos = end + 1;
    }
    // The choices share bits: 0x80 gives 128 % 6 = 2, 16 % 6 = 4 and 978.
    M_rcpt_config_t cfg = {{data[1] % 6, (data[1] >> 3) % 6}, 124, (data[1] & 0x80) ? 978 : 124, 1, nullptr};
    M_hash_dict_t  *out = M_rcpt_generate_plain(d, &cfg, width, "\r\n");
    M_hash_dict_enum_t *e = nullptr;
    const char         *k, *v;
    M_hash_dict_enumerate(out, &e);
    while (e != nullptr && M_hash_dict_enumerate_next(out, e, &k, &v)) {
        const char *line = v;
        // Text after the last CRLF is measured too, before the loop ends.
        for (;;) {
            const char  *br  = std::strstr(line, "\r\n");
            const size_t len = br != nullptr ? static_cast<size_t>(br - line) : std::strlen(line);
            if (chars(line, len) > effective)
                std::abort();
            if (br == nullptr)
                break;
            line = br + 2;
        }
    }
    M_hash_dict_enumerate_free(e);
    M_hash_dict_destroy(out);
    M_hash_dict_destroy(d);
    return 0;
}
