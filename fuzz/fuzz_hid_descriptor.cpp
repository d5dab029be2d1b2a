// HID report-descriptor parsers: any bytes are walked without reading past
// the end, and the sizes found stay within the cap.
#include <quarnix/io/m_io_hid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* An exact-size copy lets the sanitizer see any read past the end. */
    std::vector<unsigned char> desc(data, data + size);
    const unsigned char       *p = desc.empty() ? reinterpret_cast<const unsigned char *>("") : desc.data();
    bool                       ids = hid_uses_report_descriptors(p, desc.size());
    size_t                     in  = 0;
    size_t                     out = 0;
    bool                       ok  = hid_get_max_report_sizes(p, desc.size(), &in, &out);
    CHECK(in <= 65536 && out <= 65536);
    /* A descriptor that parses whole and declares report ids has a Report ID byte. */
    if (ok && ids)
        CHECK(std::memchr(p, 0x85, desc.size()) != nullptr);
    return 0;
}
