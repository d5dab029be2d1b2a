// Parser operations driven by the input: typed reads, scans, marks, splits and
// reads into destinations, on an owned parser fed in pieces and on a borrowed
// parser over the same bytes. Both must behave identically, and every count
// must add up.
//
// Input: byte 0 = number of operations (each op uses 2 bytes after that),
// then the data.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_parser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool isdig(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Runs one operation; returns a trace of what it saw.
std::string op(M_parser_t *p, uint8_t code, uint8_t arg)
{
    std::string t;
    size_t      before = M_parser_len(p);
    size_t      off    = M_parser_current_offset(p);
    char        buf[32];
    int64_t     i      = 0;
    uint64_t    u      = 0;
    switch (code % 24) {
    case 0: t = std::to_string(M_parser_read_int(p, M_PARSER_INTEGER_ASCII, arg % 12, 10, &i)) + std::to_string(i); break;
    case 1: t = std::to_string(M_parser_read_uint(p, M_PARSER_INTEGER_ASCII, arg % 12, 16, &u)) + std::to_string(u); break;
    case 2: t = std::to_string(M_parser_read_int(p, static_cast<M_parser_integer_type_t>(1 + arg % 2), arg % 10, 0, &i)) + std::to_string(i); break;
    case 3: t = std::to_string(M_parser_read_uint_bcd(p, arg % 12, &u)) + std::to_string(u); break;
    case 4: {
        M_decimal_t d{};
        t = std::to_string(M_parser_read_decimal(p, arg % 10, arg & 1, &d)) + std::to_string(d.number);
        break;
    }
    case 5: t = std::to_string(M_parser_consume(p, arg % 8)); break;
    case 6: t = std::to_string(M_parser_consume_whitespace(p, arg % 4)); break;
    case 7: t = std::to_string(M_parser_consume_eol(p)); break;
    case 8: {
        bool found = false;
        t          = std::to_string(M_parser_consume_str_boundary(p, (arg & 1) ? "\r\n" : "ab", arg & 2, &found)) + std::to_string(found);
        break;
    }
    case 9: t = std::to_string(M_parser_consume_str_charset(p, "0123456789")); break;
    case 10: M_parser_mark(p); break;
    case 11: t = std::to_string(M_parser_mark_rewind(p)); break;
    case 12: M_parser_mark_clear(p); break;
    case 13: t = std::to_string(M_parser_read_str_until(p, ";", arg & 1, buf, arg % sizeof(buf))); break;
    case 14: {
        char *s = M_parser_read_strdup_predicate_max(p, isdig, arg % 5);
        t       = s != nullptr ? s : "-";
        M_free(s);
        break;
    }
    case 15: {
        M_buf_t *b = M_buf_create();
        t          = std::to_string(M_parser_read_buf_not_charset(p, b, reinterpret_cast<const unsigned char *>(",\n"), 2));
        M_buf_cancel(b);
        break;
    }
    case 16: {
        M_parser_t *np = M_parser_read_parser_until(p, reinterpret_cast<const unsigned char *>("|"), 1, arg & 1);
        t              = std::to_string(M_parser_len(np));
        M_parser_destroy(np);
        break;
    }
    case 17: {
        char *s = M_parser_read_strdup_mark(p);
        t       = s != nullptr ? s : "-";
        M_free(s);
        break;
    }
    case 18: t = std::to_string(M_parser_truncate_whitespace(p, arg % 4)); break;
    case 19: t = std::to_string(M_parser_truncate_str_until(p, ",", arg & 1)); break;
    case 20: t = std::to_string(M_parser_compare_str(p, "AB", arg % 3, arg & 4)); break;
    case 21: {
        char *s = M_parser_read_strdup_hex(p, arg % 4);
        t       = s != nullptr ? s : "-";
        M_free(s);
        break;
    }
    case 22: {
        M_parser_t *msg = nullptr;
        t               = std::to_string(M_parser_read_stxetxlrc_message(p, &msg, arg % 4));
        M_parser_destroy(msg);
        break;
    }
    default: {
        unsigned char b[16];
        t = std::to_string(M_parser_read_bytes_max(p, arg % 20, b, sizeof(b)));
        break;
    }
    }
    // Truncation is the only way to lose bytes without consuming them.
    size_t after = M_parser_len(p);
    size_t noff  = M_parser_current_offset(p);
    if (code % 24 != 18 && code % 24 != 19)
        check(before + off == after + noff);
    return t + "/" + std::to_string(after) + "/" + std::to_string(noff);
}

// Every byte before the earliest mark (or current) of an owned parser is dead
// and must have been overwritten.
void check_wiped(const M_parser_t *p)
{
    size_t live = p->m_pos;
    if (p->m_mark_user >= 0 && static_cast<size_t>(p->m_mark_user) < live)
        live = static_cast<size_t>(p->m_mark_user);
    for (size_t i = 0; i < live; i++)
        check(p->m_data[i] == 0xFF);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t nops = data[0] % 40;
    if (size < 1 + 2 * nops)
        nops = (size - 1) / 2;
    const uint8_t *ops  = data + 1;
    const uint8_t *body = data + 1 + 2 * nops;
    size_t         len  = size - 1 - 2 * nops;

    M_parser_t *owned = M_parser_create(M_PARSER_FLAG_TRACKLINES);
    // Feed the owned parser in two appends to exercise growth and compaction.
    M_parser_append(owned, body, len / 2);
    M_parser_consume(owned, 0);
    M_parser_append(owned, body + len / 2, len - len / 2);
    M_parser_t *borrowed = M_parser_create_const(body, len, M_PARSER_FLAG_TRACKLINES);

    for (size_t i = 0; i < nops; i++) {
        std::string a = op(owned, ops[2 * i], ops[2 * i + 1]);
        std::string b = op(borrowed, ops[2 * i], ops[2 * i + 1]);
        check(a == b);
        check_wiped(owned);
        check(M_parser_current_line(owned) == M_parser_current_line(borrowed));
        check(M_parser_current_column(owned) == M_parser_current_column(borrowed));
        check(M_parser_len(owned) == 0 || std::memcmp(M_parser_peek(owned), M_parser_peek(borrowed), M_parser_len(owned)) == 0);
    }

    size_t cnt = 0;
    auto **sec = M_parser_split(owned, ',', data[0] % 4, data[0] & 0x30, &cnt);
    M_parser_split_free(sec, cnt);
    M_parser_destroy(owned);
    M_parser_destroy(borrowed);
    return 0;
}
