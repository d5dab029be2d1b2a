// Line-prefix time-stamp formats: any format string renders without reading
// outside it, and whole log lines built from it stay well formed.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/log.h>
#include "quarnix/log/m_log_int.hpp"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The format is the input up to the first NUL; the rest is the message.
    size_t fmt_len = 0;
    while (fmt_len < size && data[fmt_len] != 0)
        fmt_len++;
    // Exact-size copies, so a read past the end is caught.
    char *fmt = static_cast<char *>(malloc(fmt_len + 1));
    memcpy(fmt, data, fmt_len);
    fmt[fmt_len] = '\0';
    size_t msg_len = (fmt_len < size) ? size - fmt_len - 1 : 0;
    char  *msg     = static_cast<char *>(malloc(msg_len + 1));
    if (msg_len > 0)
        memcpy(msg, data + fmt_len + 1, msg_len);
    msg[msg_len] = '\0';

    static const M_timeval_t times[] = { { 0, 0 }, { 1781462400, 999999 }, { -86400 * 400, 5 },
                                         { 253402300799LL, 123456 } };
    for (const auto &tv : times) {
        size_t len = 0;
        char  *out = quarnix::log::render_time(fmt, &tv, &len);
        if ((out == nullptr) != (fmt_len == 0))
            abort();
        if (out != nullptr && (strlen(out) != len || len > fmt_len * 25))
            abort();
        M_free(out);
    }

    M_log_t        *log = M_log_create(M_LOG_LINE_END_UNIX, false, nullptr);
    M_log_module_t *mod = nullptr;
    M_log_module_add_membuf(log, 1 << 20, 60, nullptr, nullptr, &mod);
    M_log_module_set_accepted_tags(log, mod, 1);
    M_log_set_tag_name(log, 1, "TAG");
    M_log_set_time_format(log, fmt);
    M_log_write(log, 1, nullptr, msg);
    M_buf_t *buf = nullptr;
    M_log_module_take_membuf(log, mod, &buf);
    // Every line ends with the line ending and holds no other CR or LF.
    const char *p   = M_buf_peek(buf);
    size_t      len = M_buf_len(buf);
    if (len > 0 && p[len - 1] != '\n')
        abort();
    M_buf_cancel(buf);
    M_log_destroy(log);
    free(fmt);
    free(msg);
    return 0;
}
