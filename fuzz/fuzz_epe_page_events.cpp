// EPE page events of every form read by the confirmation, numeric input
// and menu forms: the page attribute as "page/show?path=..." percent
// encoded, plain, of another form or any bytes, values typical or random,
// a response code or none, or a body of any bytes. Whatever comes, the
// form ends with a machine status, and what it decides is one of its
// answers: yes or no, a menu index in range.
//
// Input: byte 0 the form (low 2 bits), the platform (bits 2-3), the menu
// size (bits 4-5) and a raw body (bit 6); then either the body, or an
// optional response code (byte 1: below 0x40 none) and events of two
// bytes each (page form, value; a value byte from 0xC0 announces that many
// (& 0x3F) raw bytes).
#include "fuzz/fuzz_epe_support.hpp"

#include <cstdlib>

namespace {

using namespace zorvane::epe::flow;
using fuzz_epe::reader;

const char *const k_values[] = {"Yes", "No",  "Enter", "Cancel", "Clear", "pageclosed", "1",  "2",   "3",
                                "0",   "-1",  "4",     "12a",    "",      "cancel",     "YES", " 1", "99999999999999999999"};
constexpr size_t k_nvalues = sizeof(k_values) / sizeof(k_values[0]);

const char *const k_codes[] = {"0", "1", "2", "3", "", "x"};

std::string pct(const std::string &t, bool all)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string       o;
    for (unsigned char c : t) {
        if (!all && (M_chr_isalnum(static_cast<char>(c)) || c == '.' || c == '_' || c == '-' || c == '/'))
            o += static_cast<char>(c);
        else {
            o += '%';
            o += hex[c >> 4];
            o += hex[c & 15];
        }
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    reader  in{data, size};
    uint8_t flags = in.byte();
    form    f     = static_cast<form>((flags & 3) % 3);
    size_t  items = 1 + ((flags >> 4) & 3);

    fuzz_epe::bare_dev d;
    d.data()->new_platform = (flags & 0x04) != 0;
    d.data()->model        = (flags & 0x08) != 0 ? QX_EPE_MODEL_LUXE6000 : QX_EPE_MODEL_LUXE8000;
    M_list_str_t *entries  = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < items; i++)
        M_list_str_insert(entries, "item");
    M_hash_multi_u64_insert_vp(d.dev->driver_store, QX_EPE_KEY_MENU_ENTRIES, entries,
                               [](void *x) { M_list_str_destroy(static_cast<M_list_str_t *>(x)); });

    std::string body;
    if (flags & 0x40) {
        body = in.rest();
    } else {
        const std::string own   = form_page(d.dev, f);
        const std::string other = form_page(d.dev, f == form::menu ? form::confirm : form::menu);
        body                    = "<?xml version=\"1.0\"?>\n<page-events>";
        uint8_t code            = in.byte();
        if (code >= 0x40)
            body += std::string("<response><code>") + k_codes[code % 6] + "</code></response>";
        while (in.n >= 2) {
            uint8_t     pf = in.byte();
            uint8_t     vb = in.byte();
            std::string page;
            switch (pf % 6) {
                case 0: page = pct("page/show?path=" + own, true); break;
                case 1: page = "page/show?path=" + own; break;
                case 2: page = pct(own, false); break;
                case 3: page = pct("page/show?path=" + other, true); break;
                case 4: page = in.bytes(pf >> 3); break;
                default: page = "%" + in.bytes(pf >> 5); break;
            }
            std::string val = vb < 0xC0 ? std::string(k_values[vb % k_nvalues]) : in.bytes(vb & 0x3F);
            body += "<event page=\"" + fuzz_epe::xml_escape(page) + "\">";
            body += (pf & 0x80) ? "<value>" + fuzz_epe::xml_escape(val) + "</value>" : fuzz_epe::xml_escape(val);
            body += "</event>";
        }
        body += "</page-events>\n";
    }
    d.answer(fuzz_epe::http(200, "text/xml", body));

    uint64_t next = 0;
    status_t s    = entry::page_event(d.dev, f, &next);
    if (s != NEXT && s != DONE && s != ERROR)
        abort();
    if (s == DONE && f == form::confirm) {
        const char *c = d.result("confirmed");
        if (!M_str_eq(c, "yes") && !M_str_eq(c, "no"))
            abort();
    }
    if (s == DONE && f == form::number && d.result("input") == nullptr)
        abort();
    if (s == DONE && f == form::menu) {
        uint64_t idx = 0;
        if (!M_hash_multi_u64_get_uint(d.dev->driver_store, QX_EPE_KEY_MENU_CHOICE, &idx) || idx >= items)
            abort();
    }
    if (s == NEXT && next != 5)
        abort();
    return 0;
}
