// Reading a plainly formed EPE answer straight from its bytes.
#include "devices/drivers/epe/qx_epe_answer.hpp"
#include "devices/drivers/epe/qx_epe.h"

#include "quarnix/formats/http/m_http_int.hpp"

#include <quarnix/base.h>

#include <cstring>

namespace {

// Reads a plainly formed HTTP answer in one forward pass: the status line, then header lines up to
// the blank line, then a check that the whole body is in. The small predicates decide whether a
// name or value is plain enough, and read_straight walks offsets over the caller's bytes with
// them. The first doubtful byte ends the pass with false, which covers both an odd answer and an
// incomplete one. The output struct is filled after the last check, and its body points into the
// caller's buffer, so those bytes must outlive it.
inline bool ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII case-insensitive equality with a lower-case literal.
inline bool name_eq(const unsigned char *s, size_t len, const char *lit, size_t lit_len)
{
    // Equal lengths are required first, which also keeps lit[i] within the literal in the loop.
    if (len != lit_len)
        return false;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = s[i];
        if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != lit[i])
            return false;
    }
    return true;
}

// A value (from its first byte to its last that is not a space) of visible
// ASCII and inner spaces only; with strict, only letters, digits and
// "-/+." (a token or a bare media type).
bool plain_value(const unsigned char *v, size_t len, bool strict)
{
    // The empty test comes first because v[len - 1] would read before the value.
    if (len == 0 || v[len - 1] == ' ')
        return false;
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = v[i];
        // The strict set has no ';', ',' or space, so a parameter or a list fails. The loose range
        // 0x20 to 0x7E refuses tabs and bytes above ASCII.
        if (strict ? !(ascii_alnum(c) || c == '-' || c == '/' || c == '+' || c == '.') : (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

// A list value whose every item is there (the HTTP reader refuses an empty
// one).
bool list_items_present(const unsigned char *v, size_t len)
{
    bool item = false;
    for (size_t i = 0; i < len; i++) {
        if (v[i] == ',') {
            // A comma needs an item before it: "a, b" passes, while "a,,b" and ",a" stop here.
            // "a," fails at the final return, where item is false again.
            if (!item)
                return false;
            item = false;
        } else if (v[i] != ' ') {
            item = true;
        }
    }
    return item;
}

} // namespace

namespace zorvane::epe {

bool read_straight(const unsigned char *p, size_t len, straight_answer &a)
{
    static constexpr size_t k_head_max = 4096;
    // 17 bytes are the 13 up to the reason plus two line ends, so the fixed reads up to p[12] stay
    // in bounds.
    if (len < 17 || std::memcmp(p, "HTTP/1.1 ", 9) != 0)
        return false;
    for (size_t i = 9; i < 12; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
    }
    const uint32_t code = static_cast<uint32_t>((p[9] - '0') * 100 + (p[10] - '0') * 10 + (p[11] - '0'));
    // 204 and 304 carry no body, so the length rules below do not fit them.
    if (code < 200 || code > 599 || code == 204 || code == 304 || p[12] != ' ')
        return false;
    // Only the head is bound to 4096 bytes; the body may run past scan.
    const size_t scan = len < k_head_max ? len : k_head_max;
    size_t       eol  = 13;
    while (eol + 1 < scan && !(p[eol] == '\r' && p[eol + 1] == '\n'))
        eol++;
    // For "HTTP/1.1 200 OK" eol is 15 and the reason is 2 bytes long. A reason must be under 128
    // bytes to leave room for its NUL.
    if (eol + 1 >= scan || eol == 13 || eol - 13 >= sizeof(a.reason) || !plain_value(p + 13, eol - 13, false) ||
        p[13] == ' ')
        return false;
    const size_t reason_at  = 13;
    const size_t reason_len = eol - 13;

    bool        have_len  = false;
    bool        have_conn = false;
    bool        close     = false;
    bool        have_ct   = false;
    uint64_t    body_len  = 0;
    size_t      ct_at     = 0;
    size_t      ct_len    = 0;
    size_t      pos       = eol + 2;
    size_t      lines     = 0;
    while (true) {
        if (pos + 1 >= scan)
            return false;
        if (p[pos] == '\r' && p[pos + 1] == '\n') {
            pos += 2;
            break;
        }
        if (++lines > 32)
            return false;
        size_t e = pos;
        while (e + 1 < scan && !(p[e] == '\r' && p[e + 1] == '\n'))
            e++;
        if (e + 1 >= scan)
            return false;
        size_t colon = pos;
        while (colon < e && (ascii_alnum(p[colon]) || p[colon] == '-'))
            colon++;
        if (colon == pos || colon == e || p[colon] != ':')
            return false;
        const unsigned char *name = p + pos;
        const size_t         nlen = colon - pos;
        size_t               v    = colon + 1;
        while (v < e && (p[v] == ' ' || p[v] == '\t'))
            v++;
        const unsigned char *val  = p + v;
        const size_t         vlen = e - v;
        if (name_eq(name, nlen, "content-length", 14)) {
            // A second length is refused, and at most 8 digits keep the sum below 100,000,000, so
            // it cannot overflow.
            if (have_len || vlen > 8)
                return false;
            for (size_t i = 0; i < vlen; i++) {
                if (val[i] < '0' || val[i] > '9')
                    return false;
            }
            if (vlen == 0)
                return false;
            for (size_t i = 0; i < vlen; i++)
                body_len = body_len * 10 + static_cast<uint64_t>(val[i] - '0');
            have_len = true;
        } else if (name_eq(name, nlen, "content-type", 12)) {
            if (have_ct || !plain_value(val, vlen, true) || vlen >= sizeof(a.ctype))
                return false;
            // A boundary parameter's name or a multipart type would make
            // the reader look for parts.
            for (size_t i = 0; i + 8 <= vlen; i++) {
                if (name_eq(val + i, 8, "boundary", 8))
                    return false;
            }
            if (vlen >= 10 && name_eq(val, 10, "multipart/", 10))
                return false;
            have_ct = true;
            ct_at   = v;
            ct_len  = vlen;
        } else if (name_eq(name, nlen, "connection", 10)) {
            if (have_conn || !plain_value(val, vlen, true))
                return false;
            have_conn = true;
            // A prefix match, the same test read_message makes on answers from the HTTP reader.
            close     = vlen >= 5 && name_eq(val, 5, "close", 5);
        } else if (name_eq(name, nlen, "transfer-encoding", 17)) {
            return false;
        } else {
            if (!plain_value(val, vlen, false))
                return false;
            // The lookup below takes a NUL-terminated name, hence the copy and the limit of 63
            // bytes.
            char n[64];
            if (nlen >= sizeof(n))
                return false;
            std::memcpy(n, name, nlen);
            n[nlen] = '\0';
            if (std::memchr(val, ',', vlen) != nullptr && !quarnix::http::header_is_single_value(n) &&
                !list_items_present(val, vlen))
                return false;
        }
        pos = e + 2;
    }
    // pos never passes scan, and scan never passes len, so the subtraction cannot wrap. A body
    // still arriving also ends here.
    if (!have_len || body_len > QX_EPE_MAX_BODY || len - pos < body_len)
        return false;

    a.status   = code;
    a.used     = pos + static_cast<size_t>(body_len);
    a.body     = p + pos;
    a.body_len = static_cast<size_t>(body_len);
    a.close    = close;
    std::memcpy(a.reason, p + reason_at, reason_len);
    a.reason[reason_len] = '\0';
    // Without a Content-Type ct_len is 0, so nothing is copied and the text becomes empty.
    std::memcpy(a.ctype, p + ct_at, ct_len);
    a.ctype[ct_len] = '\0';
    return true;
}


} // namespace zorvane::epe
