// STX/ETX/LRC frame reader: feeding the stream in pieces split at arbitrary
// points must give the same frames, results and leftover as feeding it whole.
//
// Input: byte 0 = flags, byte 1 = number of split points, then that many split
// sizes (1-16 bytes each), then the stream.
#include <quarnix/base/m_parser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Event {
    int         rc;
    std::string msg;
};

// Reads every complete frame; a byte that cannot start a frame is skipped.
void drain(M_parser_t *p, uint32_t flags, std::vector<Event> &out)
{
    for (;;) {
        size_t      before = M_parser_len(p);
        M_parser_t *msg    = nullptr;
        auto        rc     = M_parser_read_stxetxlrc_message(p, &msg, flags);
        // Consumed bytes of the owned parser have been overwritten.
        for (size_t i = 0; i < p->m_pos; i++) {
            if (p->m_data[i] != 0xFF)
                std::abort();
        }
        if (rc == M_PARSER_FRAME_ERROR_SUCCESS || rc == M_PARSER_FRAME_ERROR_LRC_CALC_FAILED) {
            if (msg == nullptr || M_parser_len(p) >= before)
                std::abort();
            out.push_back({rc, std::string(reinterpret_cast<const char *>(M_parser_peek(msg)), M_parser_len(msg))});
            M_parser_destroy(msg);
            continue;
        }
        if (msg != nullptr || M_parser_len(p) != before)
            std::abort(); // other results change nothing
        if (rc == M_PARSER_FRAME_ERROR_NO_STX) {
            M_parser_consume(p, 1);
            out.push_back({rc, {}});
            continue;
        }
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t flags  = data[0] & 3;
    size_t   nsplit = data[1] % 32;
    size_t   off    = 2;
    std::vector<size_t> splits;
    for (size_t i = 0; i < nsplit && off < size; i++)
        splits.push_back(data[off++] % 16 + 1);
    const uint8_t *stream = data + off;
    size_t         len    = size - off;

    std::vector<Event> whole;
    M_parser_t        *p = M_parser_create(0);
    M_parser_append(p, stream, len);
    drain(p, flags, whole);
    size_t left_whole = M_parser_len(p);
    M_parser_destroy(p);

    std::vector<Event> pieces;
    p          = M_parser_create(0);
    size_t pos = 0;
    size_t k   = 0;
    while (pos < len) {
        size_t n = k < splits.size() ? splits[k++] : len - pos;
        n        = n > len - pos ? len - pos : n;
        M_parser_append(p, stream + pos, n);
        pos += n;
        drain(p, flags, pieces);
    }
    size_t left_pieces = M_parser_len(p);
    M_parser_destroy(p);

    if (left_whole != left_pieces || whole.size() != pieces.size())
        std::abort();
    for (size_t i = 0; i < whole.size(); i++) {
        if (whole[i].rc != pieces[i].rc || whole[i].msg != pieces[i].msg)
            std::abort();
    }

    return 0;
}
