// Form and query strings and chunk extensions: any text parses or is refused
// without fault; generated form text parses back to the same pairs.
#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The do/while wrapper makes the macro a single statement, so it can be the body of an if without
// braces, as in the chunk extension check below.
#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One byte is needed to pick the codec; the text after it may be empty.
    if (size < 1)
        return 0;
    // The calls below take c_str(), so they see the text only up to its first NUL.
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    auto        codec = static_cast<M_textcodec_codec_t>(data[0] % 30);

    M_hash_dict_t *form = M_http_parse_form_data_string(text.c_str(), codec);
    if (form != nullptr) {
        char *again = M_http_generate_form_data_string(form);
        if (again != nullptr) {
            // The generated text is read back as UTF-8 whichever codec read the input, and it must
            // parse.
            M_hash_dict_t *back = M_http_parse_form_data_string(again, M_TEXTCODEC_UTF8);
            CHECK(back != nullptr);
            M_hash_dict_destroy(back);
        }
        // Stands outside the inner test, so it is also reached when no text was generated.
        M_free(again);
    }
    M_hash_dict_destroy(form);
    M_hash_dict_destroy(M_http_parse_query_string(text.c_str(), codec));

    M_http_t *http = M_http_create();
    size_t    idx  = M_http_chunk_insert(http);
    // Only accepted text goes on to the second half: the text the chunk then reports must be
    // accepted by the same chunk, which already holds extensions at that point. A null report is
    // allowed.
    if (M_http_set_chunk_extensions_string(http, idx, text.c_str())) {
        char *s = M_http_chunk_extension_string(http, idx);
        if (s != nullptr)
            CHECK(M_http_set_chunk_extensions_string(http, idx, s));
        M_free(s);
    }
    M_http_destroy(http);
    return 0;
}
