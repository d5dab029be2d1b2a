// PROXY protocol header parser, versions 1 and 2: feeding the bytes in pieces
// split at arbitrary points must give the same result, addresses, ports and
// leftover as feeding them whole, and an accepted header must carry literals
// of the family it names.
//
// Input: byte 0 = accepted versions (low two bits), byte 1 = number of split
// points, then that many split sizes (1-16 bytes each), then the stream.
#include "quarnix/io/m_io_proxy_protocol_int.hpp"

#include <quarnix/io/m_io_net.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace quarnix::io::proxy;

struct outcome {
    int         result;
    parse_state st;
    std::string rest;
};

outcome run(uint32_t versions, const uint8_t *data, size_t len, const std::vector<size_t> &splits)
{
    outcome o;
    parse_reset(&o.st, versions);
    M_parser_t *p   = M_parser_create(0);
    size_t      off = 0;
    size_t      i   = 0;
    o.result        = PARSE_WAIT;
    while (off < len && o.result == PARSE_WAIT) {
        size_t n = i < splits.size() ? splits[i++] : len - off;
        if (n > len - off)
            n = len - off;
        M_parser_append(p, data + off, n);
        off += n;
        o.result = parse(&o.st, p);
    }
    if (off < len)
        M_parser_append(p, data + off, len - off);
    if (o.result == PARSE_DONE)
        o.rest.assign(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
    M_parser_destroy(p);
    return o;
}

void check_literal(const char *text, size_t want_len)
{
    unsigned char bin[16];
    size_t        blen = 0;
    if (!M_io_net_ipaddr_to_bin(bin, sizeof(bin), text, &blen) || blen != want_len)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t            versions = data[0] & 3;
    size_t              nsplit   = data[1] % 32;
    std::vector<size_t> splits;
    size_t              pos = 2;
    for (size_t i = 0; i < nsplit && pos < size; i++, pos++)
        splits.push_back(1 + data[pos] % 16);
    const uint8_t *stream = data + pos;
    size_t         len    = size - pos;

    outcome whole = run(versions, stream, len, {});
    outcome split = run(versions, stream, len, splits);
    if (whole.result != split.result || std::strcmp(whole.st.errmsg, split.st.errmsg) != 0 ||
        std::strcmp(whole.st.src, split.st.src) != 0 || std::strcmp(whole.st.dst, split.st.dst) != 0 ||
        whole.st.sport != split.st.sport || whole.st.dport != split.st.dport || whole.st.family != split.st.family ||
        whole.st.local != split.st.local || whole.rest != split.rest)
        std::abort();
    if ((whole.result == PARSE_ERROR) != (whole.st.errmsg[0] != '\0'))
        std::abort();
    if (whole.result == PARSE_DONE && !whole.st.local) {
        if (whole.st.family != 2 && whole.st.family != 3)
            std::abort();
        size_t want = whole.st.family == 2 ? 4 : 16;
        check_literal(whole.st.src, want);
        check_literal(whole.st.dst, want);
        if (whole.st.sport == 0 || whole.st.dport == 0)
            std::abort();
    }
    return 0;
}
