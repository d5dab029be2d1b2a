// Scanner lines over a byte stream that arrives in pieces: the barcode a
// scan takes at the first piece that completes a line (or reaches 255
// bytes) is the one taken from the whole stream at once, and taking what is
// there at a quiet gap never yields more than the bytes up to the first line
// end.
//
// Input: byte 0 is the number of split points, then that many split sizes,
// then the stream.
#include "devices/drivers/barcode/qx_barcode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t              ncuts = data[0] % 16;
    size_t              at    = 1;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < ncuts && at < size; i++, at++)
        cuts.push_back(1 + data[at] % 64);
    const unsigned char *s   = data + at;
    size_t               len = size - at;

    char   whole[BARCODE_MAX_LEN + 1];
    size_t wskip = 0;
    size_t wused = barcode_line_take(s, len, false, &wskip, whole, sizeof(whole));
    check(wskip <= len && wused <= len - wskip && wused <= BARCODE_MAX_LEN + 1 && strlen(whole) <= BARCODE_MAX_LEN);

    size_t pos  = 0;
    bool   seen = false;
    for (size_t i = 0; i <= cuts.size(); i++) {
        pos = i < cuts.size() ? pos + cuts[i] : len;
        if (pos > len)
            pos = len;
        char   part[BARCODE_MAX_LEN + 1];
        size_t skip = 0;
        size_t used = barcode_line_take(s, pos, false, &skip, part, sizeof(part));
        if (used != 0 && !seen) {
            seen = true;
            check(used == wused && skip == wskip && strcmp(part, whole) == 0);
        }
        // At a quiet gap: a prefix of the line the whole stream gives.
        char forced[BARCODE_MAX_LEN + 1];
        barcode_line_take(s, pos, true, nullptr, forced, sizeof(forced));
        if (wused != 0)
            check(strlen(forced) <= strlen(whole) && strncmp(forced, whole, strlen(forced)) == 0);
        if (pos == len)
            break;
    }
    return 0;
}
