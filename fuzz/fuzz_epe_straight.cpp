// The EPE driver's straight answer reader against the HTTP reader: an answer
// it takes must read the same through the HTTP reader (status, reason,
// content type, Connection, body, length).
//
// Input: the bytes of the answer (and whatever follows it).
#include "devices/drivers/epe/qx_epe_answer.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zorvane::epe::straight_answer a{};
    if (!zorvane::epe::read_straight(data, size, a))
        return 0;
    if (a.used > size || a.body < data || a.body + a.body_len > data + a.used)
        abort();
    M_http_simple_read_t *m    = nullptr;
    size_t                used = 0;
    M_http_error_t        res  = M_http_simple_read(&m, data, size,
                                                    M_HTTP_SIMPLE_READ_LEN_REQUIRED | M_HTTP_SIMPLE_READ_NODECODE_BODY,
                                                    &used);
    if (res != M_HTTP_ERROR_SUCCESS && res != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE)
        abort();
    size_t      blen = 0;
    const auto *body = M_http_simple_read_body(m, &blen);
    const char *ct   = M_http_simple_read_content_type(m);
    char       *conn = M_http_simple_read_header(m, "Connection");
    bool        same = used == a.used && M_http_simple_read_status_code(m) == a.status &&
                M_str_eq(M_http_simple_read_reason_phrase(m), a.reason) &&
                (ct == nullptr ? a.ctype[0] == '\0' : M_str_eq(ct, a.ctype)) &&
                M_str_caseeq_start(conn, "close") == a.close && blen == a.body_len &&
                (blen == 0 || std::memcmp(body, a.body, blen) == 0);
    M_free(conn);
    M_http_simple_read_destroy(m);
    if (!same)
        abort();
    return 0;
}
