// URI parsing: any text is accepted or refused without fault; a refused URI
// leaves the message as it was, an accepted one has a consistent host.
#include <quarnix/formats/m_http.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#define CHECK(x)                                                                                                       \
    do {                                                                                                               \
        if (!(x))                                                                                                      \
            std::abort();                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string uri(reinterpret_cast<const char *>(data + 1), size - 1);
    M_http_t   *http = M_http_create();
    // Gives method values 0 to 9, since the method is set before the URI is judged.
    M_http_set_method(http, static_cast<M_http_method_t>(data[0] % 10));
    // Puts a known URI in place first. Without it, the refusal branch would have nothing to
    // compare with.
    CHECK(M_http_set_uri(http, "/before"));
    if (M_http_set_uri(http, uri.c_str())) {
        // An accepted URI is reported back exactly as given, up to the first NUL of the input.
        CHECK(std::strcmp(M_http_uri(http), uri.c_str()) == 0);
        // A URI may have no host, which is reported as null. A host that is present must be
        // non-empty and stop before the path's slash.
        const char *host = M_http_host(http);
        if (host != nullptr)
            CHECK(*host != '\0' && std::strchr(host, '/') == nullptr);
    } else {
        // Both the URI and the path are compared, so a refusal that had already replaced one of
        // them is caught.
        CHECK(std::strcmp(M_http_uri(http), "/before") == 0);
        CHECK(std::strcmp(M_http_path(http), "/before") == 0);
    }
    M_http_destroy(http);
    return 0;
}
