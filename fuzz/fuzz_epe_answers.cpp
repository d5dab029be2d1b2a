// EPE answer reader and parser over a byte stream that arrives in pieces:
// whatever the bytes, each read ends complete, incomplete or failed, the
// pieces read to the same answers as the whole, and parsing (text, XML,
// JSON, EMV tags, page events) stays inside the bytes.
//
// Input: byte 0 picks plain answers or page events, byte 1 the split point
// (as a fraction of the rest), then the stream.
#include "devices/drivers/epe/qx_epe.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct fake {
    QX_dev_t      dev{};
    QX_epe_data_t data{};
    fake()
    {
        dev.read_parser = M_parser_create(M_PARSER_FLAG_NONE);
        dev.result_dict = M_hash_dict_create(8, 75, 0);
        dev.driver_data = &data;
    }
    ~fake()
    {
        M_parser_destroy(dev.read_parser);
        M_hash_dict_destroy(dev.result_dict);
    }
};

// Reads answers until one is incomplete; returns how many were complete.
// failed: set when a read failed.
size_t drain(fake &f, bool events, bool &failed)
{
    size_t n = 0;
    for (int guard = 0; guard < 64; guard++) {
        int r;
        if (events) {
            QX_epe_ev_response_t e = QX_epe_receive_page_events(&f.dev, false, "fuzz");
            r                      = e.result;
            QX_epe_ev_response_clean(&e);
        } else {
            QX_epe_response_t p = QX_epe_receive(&f.dev, false, "fuzz");
            r                   = p.result;
            QX_epe_response_clean(&p);
        }
        if (r == QX_EPE_RES_WAIT)
            break;
        if (r != QX_EPE_RES_DONE && r != QX_EPE_RES_ERROR)
            abort();
        if (r == QX_EPE_RES_ERROR)
            failed = true;
        n++;
        if (M_parser_len(f.dev.read_parser) == 0)
            break;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    bool   events = (data[0] & 1) != 0;
    size_t split  = (size - 2) * data[1] / 255;
    data += 2;
    size -= 2;

    fake whole;
    M_parser_append(whole.dev.read_parser, data, size);
    bool   failed  = false;
    size_t n_whole = drain(whole, events, failed);

    fake pieces;
    M_parser_append(pieces.dev.read_parser, data, split);
    size_t n_pieces = drain(pieces, events, failed);
    M_parser_append(pieces.dev.read_parser, data + split, size - split);
    n_pieces += drain(pieces, events, failed);
    // Without a failure the pieces read the answers of the whole (one more
    // at most, where the split cut a reading short). A failure drops what
    // the reader holds: the whole stream loses everything after it, the
    // pieces only the first piece's rest, so the counts then differ freely.
    if (!failed && n_pieces > n_whole + 1)
        abort();
    return 0;
}
