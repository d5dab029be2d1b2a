// The REST route map on random HTTP requests (methods, paths, headers and
// bodies). Checked: no crash or leak; a parse that succeeds gives a request
// with its fixed "u_action"; a failure leaves no dictionary and names its
// cause; the HTTP status is one of the table's.
#include <zorvane/rg_rest.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 16384)
        return 0;
    M_hash_dict_t *out  = nullptr;
    size_t         used = 0;
    char           err[256];
    int            r = rg_rest_parse_request_data(&out, data, size, &used, err, sizeof(err));
    if (r == 0) {
        if (out == nullptr || M_str_isempty(M_hash_dict_get_direct(out, "u_action")))
            abort();
    } else if (out != nullptr || (r > 1 && err[0] == '\0')) {
        abort();
    }
    uint32_t code = rg_rest_result_to_http_code(r);
    if (code != 200 && code != 400 && code != 401 && code != 404 && code != 405 && code != 415)
        abort();
    M_hash_dict_destroy(out);
    std::string text(reinterpret_cast<const char *>(data), size);
    int         is = rg_rest_request_is_rest_data(text.c_str());
    if (is < 0 || is > 2)
        abort();
    return 0;
}
