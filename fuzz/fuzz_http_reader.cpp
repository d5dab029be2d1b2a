// Incremental HTTP reader: any bytes are read without fault, and reading them
// in slices (sizes taken from the first input byte) gives the same callbacks
// and result as reading them whole.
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
    return 0;
}
