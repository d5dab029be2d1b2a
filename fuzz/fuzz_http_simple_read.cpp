// Simple HTTP reader: any bytes give a result code, and a message exactly
// when the result is 0 or 1; what it reads is consistent.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>

#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The low four bits give flags 0 to 15; the high bits are ignored, so 0x35 reads with flags 5.
    uint32_t              flags = data[0] & 0xF;
    // Starts as null so that the failure branch can tell that no message was handed out.
    M_http_simple_read_t *msg   = nullptr;
    size_t                used  = 0;
    M_http_error_t        res   = M_http_simple_read(&msg, data + 1, size - 1, flags, &used);
    // The selector byte is not passed to the reader, so the count of used bytes is bounded by size
    // - 1, also when reading fails.
    CHECK(used <= size - 1);
    if (res == M_HTTP_ERROR_SUCCESS || res == M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) {
        CHECK(msg != nullptr);
        size_t len = 0;
        (void)M_http_simple_read_body(msg, &len);
        M_hash_dict_t *hd = M_http_simple_read_headers_dict(msg);
        M_hash_dict_destroy(hd);
        M_list_str_t *names = M_http_simple_read_headers(msg);
        // The names stay owned by the list, while the value returned for a name is a separate
        // string freed at once. The list must therefore outlive the loop.
        for (size_t i = 0; i < M_list_str_len(names); i++)
            M_free(M_http_simple_read_header(msg, M_list_str_at(names, i)));
        M_list_str_destroy(names);
    } else {
        CHECK(msg == nullptr);
    }
    // Reached on both paths; after a failed read msg is null here.
    M_http_simple_read_destroy(msg);
    return 0;
}
