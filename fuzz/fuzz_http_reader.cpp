// Incremental HTTP reader: any bytes are read without fault, reading them in
// slices (sizes taken from the first input byte) gives the same callbacks and
// result as reading them whole, and no CR or LF ever reaches a callback as
// part of a start line, header, trailer, part header or chunk extension.
#include <quarnix/formats/m_http.h>

#include "tests/quarnix/formats/http/http_recorder.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t    flags = data[0] & 0x3;
    size_t      slice = 1 + (data[1] % 64);
    std::string msg(reinterpret_cast<const char *>(data + 2), size - 2);

    http_test::feed_result whole = http_test::feed(msg, 0, flags);
    http_test::feed_result parts = http_test::feed(msg, slice, flags);
    CHECK(whole.res == parts.res);
    CHECK(whole.events == parts.events);
    CHECK(whole.used == parts.used);
    for (const std::string &e : whole.events) {
        bool line = e.rfind("start ", 0) == 0 || e.rfind("header", 0) == 0 || e.rfind("trailer", 0) == 0 ||
                    e.rfind("part_header", 0) == 0 || e.rfind("chunk_ext", 0) == 0;
        if (line)
            CHECK(e.find_first_of("\r\n") == std::string::npos);
    }
    return 0;
}
