// XML reader: whatever text reads, its written form reads again, and after
// one such round writing is a fixed point. The indented form reads too.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_xml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

char *round_trip(const char *text, size_t len, size_t *out_len)
{
    M_xml_error_t err = M_XML_ERROR_SUCCESS;
    M_xml_node_t *doc = M_xml_read(text, len, 0, nullptr, &err, nullptr, nullptr);
    if (doc == nullptr)
        std::abort(); // written text must read back
    char *out = M_xml_write(doc, 0, out_len);
    M_xml_node_destroy(doc);
    if (out == nullptr)
        std::abort();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t rflags = data[0] & 0x0f;
    const uint32_t wflags = static_cast<uint32_t>(data[0] >> 4) << 4; // text/attribute encoding, indenting
    const char    *text   = reinterpret_cast<const char *>(data + 1);
    const size_t   len    = size - 1;

    size_t        consumed = 0;
    M_xml_node_t *doc      = M_xml_read(text, len, rflags, (rflags & 1) ? &consumed : nullptr, nullptr, nullptr,
                                        nullptr);
    if (doc == nullptr)
        return 0;
    if (consumed > len)
        std::abort();

    // Every writer flag combination produces something.
    size_t plen   = 0;
    char  *styled = M_xml_write(doc, wflags, &plen);
    if (styled == nullptr)
        std::abort();
    if ((wflags & (M_XML_WRITER_DONT_ENCODE_TEXT | M_XML_WRITER_DONT_ENCODE_ATTRS)) == 0) {
        M_xml_node_t *again = M_xml_read(styled, plen, 0, nullptr, nullptr, nullptr, nullptr);
        if (again == nullptr)
            std::abort();
        M_xml_node_destroy(again);
    }
    M_free(styled);

    size_t l1 = 0, l2 = 0, l3 = 0;
    char  *w1 = M_xml_write(doc, 0, &l1);
    M_xml_node_destroy(doc);
    if (w1 == nullptr)
        std::abort();
    char *w2 = round_trip(w1, l1, &l2);
    char *w3 = round_trip(w2, l2, &l3);
    if (l2 != l3 || std::memcmp(w2, w3, l2) != 0)
        std::abort();
    M_free(w1);
    M_free(w2);
    M_free(w3);
    return 0;
}
