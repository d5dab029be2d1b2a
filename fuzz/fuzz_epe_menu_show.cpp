// The EPE terminal's answer to showing the menu form, any body of any
// content type: only an empty body or a single digit other than "1" lets
// the menu go on; anything else fails with the error set.
//
// Input: byte 0 the content type (low 2 bits: none, text/plain, text/xml,
// application/json) and the HTTP status (bit 2: 404), then the body.
#include "fuzz/fuzz_epe_support.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace zorvane::epe::flow;
    if (size < 1 || size > 4096)
        return 0;
    fuzz_epe::reader in{data, size};
    uint8_t          flags = in.byte();
    static const char *const k_types[] = {"", "text/plain", "text/xml", "application/json"};
    const char      *ctype = k_types[flags & 3];
    std::string      body  = in.rest();

    fuzz_epe::bare_dev d;
    d.answer(fuzz_epe::http((flags & 4) != 0 ? 404 : 200, ctype, body));
    status_t s = entry::menu_shown(d.dev);
    if (s != NEXT && s != ERROR)
        abort();
    // The text a plain answer carries, without a byte-order mark.
    std::string t = body;
    if (t.size() > 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0)
        t.erase(0, 3);
    else if (t.size() > 6 && t.compare(0, 6, "\xC3\xAF\xC2\xBB\xC2\xBF") == 0)
        t.erase(0, 6);
    bool plain = (flags & 3) <= 1;
    bool go_on = plain && (t.empty() || (t.size() == 1 && t[0] >= '0' && t[0] <= '9' && t[0] != '1'));
    if ((s == NEXT) != go_on)
        abort();
    if (s == ERROR && M_str_isempty(d.result("error")))
        abort();
    return 0;
}
