// JSON reader and writer: whatever text reads, its compact text reads back to
// the same compact text (from the second generation on when bad bytes are
// replaced), and its pretty-printed text reads back to it too.
// The first byte chooses reader and writer flags.
#include <quarnix/base/m_mem.h>
#include <quarnix/formats/m_json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

char *write(const M_json_node_t *n, uint32_t flags)
{
    return M_json_write(n, flags, nullptr);
}

M_json_node_t *read(const char *s)
{
    return M_json_read(s, std::strlen(s), 0, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t rflags = data[0] & 0x1F;
    // Writer: bare numbers, raw UTF-8 and replacement vary; pretty-printing is added below.
    const uint32_t wflags = ((data[0] >> 5) & 1 ? M_JSON_WRITER_DONT_ENCODE_UNICODE : 0) |
                            ((data[0] >> 6) & 1 ? M_JSON_WRITER_REPLACE_BAD_CHARS : 0) |
                            ((data[0] >> 7) & 1 ? M_JSON_WRITER_NUMBERS_BARE : 0);
    M_json_error_t err  = M_JSON_ERROR_SUCCESS;
    size_t         line = 0, col = 0;
    M_json_node_t *doc = M_json_read(reinterpret_cast<const char *>(data + 1), size - 1, rflags, nullptr, &err,
                                     &line, &col);
    if (doc == nullptr) {
        if (err == M_JSON_ERROR_SUCCESS || line == 0 || col == 0)
            std::abort();
        return 0;
    }
    char *compact = write(doc, wflags);
    if (compact == nullptr) {
        // Only text that is not UTF-8 may be refused.
        if (wflags & M_JSON_WRITER_REPLACE_BAD_CHARS)
            std::abort();
        M_json_node_destroy(doc);
        return 0;
    }
    M_json_node_t *again = read(compact);
    if (again == nullptr)
        std::abort();
    char *compact2 = write(again, wflags);
    // Replacing bad bytes may make two keys equal, which reading merges: the
    // text is stable from the second generation on, and at once otherwise.
    if (compact2 == nullptr || (!(wflags & M_JSON_WRITER_REPLACE_BAD_CHARS) && std::strcmp(compact, compact2) != 0))
        std::abort();
    M_json_node_t *third    = read(compact2);
    char          *compact3 = write(third, wflags);
    if (compact3 == nullptr || std::strcmp(compact2, compact3) != 0)
        std::abort();
    M_free(compact3);
    M_json_node_destroy(third);

    for (uint32_t pretty : {uint32_t(M_JSON_WRITER_PRETTYPRINT_SPACE),
                            uint32_t(M_JSON_WRITER_PRETTYPRINT_TAB | M_JSON_WRITER_PRETTYPRINT_WINLINEENDING)}) {
        char          *p    = write(again, wflags | pretty);
        M_json_node_t *back = p != nullptr ? read(p) : nullptr;
        char          *c3   = write(back, wflags);
        if (c3 == nullptr || std::strcmp(compact2, c3) != 0)
            std::abort();
        M_free(c3);
        M_json_node_destroy(back);
        M_free(p);
    }
    M_free(compact2);
    M_json_node_destroy(again);
    M_free(compact);
    M_json_node_destroy(doc);
    return 0;
}
