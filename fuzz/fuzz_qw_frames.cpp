// Payment-server frame reader, answer kind and key/value answer parser over
// a byte stream cut at arbitrary points: the frames found, their kinds and
// decoded answers, and where the stream turns invalid (frame limit included)
// must not depend on how the bytes were split, and the search for ETX never
// goes back over bytes it has seen.
#include "libpellorn/qw_internal.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string describe(const unsigned char *body, size_t len)
{
    std::string        out;
    QW_response_type_t kind = qw_response_kind(body, len);
    out += std::to_string((int)kind) + ":";
    if (kind != QW_RESPONSE_TYPE_KV)
        return out + std::string(reinterpret_cast<const char *>(body), len);
    M_hash_dict_t *d = qw_response_parse_kv(reinterpret_cast<const char *>(body), len);
    if (d == nullptr)
        return out + "(malformed)";
    M_hash_dict_enum_t *en = nullptr;
    const char         *k  = nullptr;
    const char         *v  = nullptr;
    M_hash_dict_enumerate(d, &en);
    while (en != nullptr && M_hash_dict_enumerate_next(d, en, &k, &v)) {
        if (k == nullptr || *k == '\0')
            std::abort(); // empty keys are never stored
        out += std::string(k) + "=" + (v ? v : "(none)") + ";";
    }
    M_hash_dict_enumerate_free(en);
    M_hash_dict_destroy(d);
    return out;
}

// Feeds the stream in pieces; returns the log of frames and the end state.
std::string run(const unsigned char *data, size_t len, const unsigned char *cuts, size_t ncuts, size_t max_len)
{
    M_parser_t *p   = M_parser_create(0);
    size_t      scanned = 0;
    std::string log;
    size_t      off = 0;
    size_t      ci  = 0;
    bool        bad = false;
    while (off < len && !bad) {
        size_t n = ncuts == 0 ? len : (size_t)(cuts[ci++ % ncuts] % 17) + 1;
        if (n > len - off)
            n = len - off;
        M_parser_append(p, data + off, n);
        off += n;
        for (;;) {
            uint64_t id = 0;
            size_t   bo = 0, bl = 0, fl = 0;
            size_t   before = scanned;
            int      rv     = qw_parse_frame(M_parser_peek(p), M_parser_len(p), max_len, &scanned, &id, &bo, &bl, &fl);
            if (scanned < before || scanned > M_parser_len(p))
                std::abort(); // the search only moves forward, within the buffer
            if (rv == 1) {
                if (scanned != M_parser_len(p) || M_parser_len(p) >= max_len)
                    std::abort();
                break;
            }
            if (rv == 2) {
                log += "invalid@" + std::to_string(off - M_parser_len(p));
                bad = true;
                break;
            }
            if (fl < 4 || fl > max_len || bo + bl + 1 != fl || fl > M_parser_len(p) || id > 9999999999999999999ULL)
                std::abort();
            scanned = 0;
            log += std::to_string(id) + "|" + describe(M_parser_peek(p) + bo, bl) + "\n";
            M_parser_consume(p, fl);
        }
    }
    if (!bad)
        log += "more:" + std::to_string(M_parser_len(p));
    M_parser_destroy(p);
    return log;
}

} // namespace

// First byte: bits 0-2 the number of cut bytes that follow, bits 3-7 the
// frame limit (0: the client's own, else 4 times the value, so that long
// frames reach it); then the cut bytes; then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t ncuts = data[0] % 8;
    size_t limit = (size_t)(data[0] >> 3) * 4;
    if (limit == 0)
        limit = QW_FRAME_MAX_LEN;
    if (size < 1 + ncuts)
        return 0;
    const unsigned char *cuts   = data + 1;
    const unsigned char *stream = data + 1 + ncuts;
    size_t               slen   = size - 1 - ncuts;
    std::string          whole  = run(stream, slen, nullptr, 0, limit);
    std::string          split  = run(stream, slen, cuts, ncuts, limit);
    if (whole != split)
        std::abort();
    return 0;
}
