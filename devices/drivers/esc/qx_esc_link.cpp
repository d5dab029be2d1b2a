// Receipt printer driver: the command writer, the reply time-out and the
// reply readers (framed replies, single status bytes, Star status messages,
// the Star barcode reply).
#include "devices/drivers/esc/qx_esc_int.hpp"

#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base.h>

#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstring>

namespace {

// First occurrence of pat in buf[from, len), or len.
size_t find(const unsigned char *buf, size_t len, size_t from, const unsigned char *pat, size_t plen)
{
    if (plen == 0 || len < plen)
        return len;
    for (size_t i = from; i + plen <= len; i++) {
        if (buf[i] == pat[0] && M_mem_eq(buf + i, pat, plen))
            return i;
    }
    return len;
}

// Last occurrence of pat in buf[from, len), or len.
size_t rfind(const unsigned char *buf, size_t len, size_t from, const unsigned char *pat, size_t plen)
{
    if (plen == 0 || len < plen || len - plen < from)
        return len;
    for (size_t i = len - plen + 1; i-- > from;) {
        if (buf[i] == pat[0] && M_mem_eq(buf + i, pat, plen))
            return i;
    }
    return len;
}

// Length of a Star status message by its first header byte, 0 for none.
size_t star_status_len(unsigned char b)
{
    if (b == 0x0F)
        return 7;
    if (b >= 0x21 && b <= 0x2F && (b & 1) != 0)
        return static_cast<size_t>(8 + (b - 0x21) / 2);
    return 0;
}

// Index of the first byte whose masked bits read W, -1 for none. Eight
// bytes at a time: a byte matches when (byte & M) ^ W is zero, and the
// lowest zero byte of a word is found exactly by the borrow trick.
template <unsigned char M, unsigned char W> long status_scan(const unsigned char *buf, size_t len)
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t mask = ones * M;
    constexpr uint64_t want = ones * W;
    constexpr uint64_t high = ones * 0x80;
    size_t             i    = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, buf + i, 8);
        uint64_t t    = (w & mask) ^ want;
        uint64_t flag = (t - ones) & ~t & high;
        if (flag != 0) {
            // Little-endian: the lowest flag is the first match.
            if constexpr (std::endian::native == std::endian::little)
                return static_cast<long>(i + static_cast<size_t>(std::countr_zero(flag)) / 8);
            break;
        }
    }
    for (; i < len; i++) {
        if ((buf[i] & M) == W)
            return static_cast<long>(i);
    }
    return -1;
}

const unsigned char k_barcode_hdr[] = {0x1B, 0x1D, 0x42, 0x32};

// An identifying reply (Epson "_", Seiko STX, printable text, NUL) sent
// again lands among status answers; its text may hold bytes that look like
// an Epson status byte. The end (past the NUL) of a whole one starting at
// i, 0 for none.
size_t ident_reply_end(const unsigned char *buf, size_t len, size_t i, unsigned char head)
{
    if (i >= len || buf[i] != head)
        return 0;
    for (size_t k = i + 1; k < len; k++) {
        if (buf[k] == 0)
            return k + 1;
        if (buf[k] < 0x20 || buf[k] > 0x7E)
            return 0;
    }
    return 0;
}

// Start of an identifying reply still coming at the end of buf (header and
// printable text so far), len for none.
size_t ident_reply_tail(const unsigned char *buf, size_t len, unsigned char head)
{
    for (size_t i = len; i-- > 0;) {
        if (buf[i] == head)
            return i;
        if (buf[i] < 0x20 || buf[i] > 0x7E)
            return len;
    }
    return len;
}

unsigned char ident_head(int32_t family) { return family == ESC_FAMILY_EPSON ? 0x5F : 0x02; }

} // namespace

extern "C" {

esc_read_t esc_frame_find(const unsigned char *buf, size_t len, const unsigned char *header, size_t header_len,
                          const unsigned char *footer, size_t footer_len, size_t min_len, size_t *data_off,
                          size_t *data_len)
{
    if (buf == nullptr || len == 0)
        return ESC_READ_WAIT;
    size_t start = 0;
    if (header != nullptr && header_len > 0) {
        size_t h = find(buf, len, 0, header, header_len);
        if (h == len)
            return ESC_READ_WAIT;
        start = h + header_len;
    }
    size_t end = len;
    if (footer != nullptr && footer_len > 0) {
        // Only a footer after the header ends the reply: one that came
        // before it (a stray NUL, the tail of an earlier answer) does not.
        end = rfind(buf, len, start, footer, footer_len);
        if (end == len)
            return ESC_READ_WAIT;
    }
    if (min_len > 0 && end - start < min_len)
        return ESC_READ_WAIT;
    if (data_off != nullptr)
        *data_off = start;
    if (data_len != nullptr)
        *data_len = end - start;
    return ESC_READ_DONE;
}

long esc_status_byte_find(int32_t family, const unsigned char *buf, size_t len)
{
    if (buf == nullptr)
        return -1;
    if (family == ESC_FAMILY_EPSON)
        return status_scan<0x93, 0x12>(buf, len);
    if (family == ESC_FAMILY_SEIKO)
        return status_scan<0xF0, 0xA0>(buf, len);
    return -1;
}

size_t star_line_status_find(const unsigned char *buf, size_t len, size_t *start)
{
    if (buf == nullptr || len < 7)
        return 0;
    long found = status_scan<0x91, 0x01>(buf, len);
    if (found < 0)
        return 0;
    auto h = static_cast<size_t>(found);
    size_t slen = star_status_len(buf[h]);
    if (slen == 0 || len - h < slen)
        return 0;
    for (size_t i = 2; i < slen; i++) {
        if ((buf[h + i] & 0x91) != 0)
            return 0;
    }
    if (start != nullptr)
        *start = h;
    return slen;
}

esc_barcode_t esc_barcode_reply(const unsigned char *buf, size_t len, char *out, size_t out_size)
{
    if (out != nullptr && out_size > 0)
        out[0] = '\0';
    if (buf == nullptr)
        return ESC_BARCODE_WAIT;
    size_t h = find(buf, len, 0, k_barcode_hdr, sizeof(k_barcode_hdr));
    if (h == len || len - h < sizeof(k_barcode_hdr) + 2)
        return ESC_BARCODE_WAIT;
    const unsigned char *p     = buf + h + sizeof(k_barcode_hdr);
    size_t               count = static_cast<size_t>(p[0]) | (static_cast<size_t>(p[1]) << 8);
    if (count == 0)
        return ESC_BARCODE_EMPTY;
    p += 2;
    size_t avail = len - h - sizeof(k_barcode_hdr) - 2;
    if (avail < count)
        return ESC_BARCODE_WAIT;
    // The text lies inside the reply's own count: what follows belongs to
    // the next reply.
    size_t n = 0;
    while (n < count && n < 255 && p[n] != '\r' && p[n] != '\n')
        n++;
    if (out != nullptr && out_size > 0) {
        if (n >= out_size)
            n = out_size - 1;
        M_mem_copy(out, p, n);
        out[n] = '\0';
    }
    return ESC_BARCODE_READ;
}

} // extern "C"

void esc_error(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    if (dev == nullptr)
        return;
    if (code != QX_RESULT_NONE)
        dev->result = code;
    if (M_str_isempty(fmt))
        return;
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (text[0] == '\0')
        return;
    QX_dev_set_error(dev, text);
    QX_dev_log(dev, QX_LOG_INFO, "error message: %s", text);
}

void esc_consume(QX_dev_t *dev, size_t n) { M_parser_consume(dev->read_parser, n); }

void esc_drop_stale(QX_dev_t *dev, const char *descr)
{
    esc_data_t          *p    = esc_priv(dev);
    const unsigned char *buf  = M_parser_peek(dev->read_parser);
    size_t               len  = M_parser_len(dev->read_parser);
    size_t               drop = len;
    if (p != nullptr && (p->family == ESC_FAMILY_EPSON || p->family == ESC_FAMILY_SEIKO))
        drop = ident_reply_tail(buf, len, ident_head(p->family));
    if (drop == 0)
        return;
    esc_consume(dev, drop);
    QX_dev_log(dev, QX_LOG_DEBUG, "%s: dropped %zu bytes that came before it", descr, drop);
}

bool esc_settling(QX_dev_t *dev, uint64_t quiet_ms, bool *capped)
{
    if (capped != nullptr)
        *capped = false;
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return false;
    // Bytes that came since the last look: the line is not quiet yet,
    // whatever they are (the rest of a reply sent again, a byte at a time,
    // may hold bytes that look like a status byte; the answer follows it).
    const size_t  mark = M_parser_len(dev->read_parser);
    const int64_t now  = quarnix::io::mono_us();
    if (!p->settling) {
        // The first reply to this request: the reply time-out starts again
        // from here, so that a reply that came late still gets its quiet.
        p->settling        = 1;
        p->settle_first_us = now;
        p->settle_mark     = mark;
        p->settle_from_us  = now;
        esc_start_timer(dev);
    } else if (mark != p->settle_mark) {
        p->settle_mark    = mark;
        p->settle_from_us = now;
    } else if (p->settle_from_us + static_cast<int64_t>(quiet_ms) * 1000 <= now) {
        return false;
    }
    // A line that is never quiet still ends the reply.
    const int64_t cap_left = p->settle_first_us + static_cast<int64_t>(ESC_REPLY_CAP_MS) * 1000 - now;
    if (cap_left <= 0) {
        if (capped != nullptr)
            *capped = true;
        return false;
    }
    int64_t left = p->settle_from_us + static_cast<int64_t>(quiet_ms) * 1000 - now;
    if (left > cap_left)
        left = cap_left;
    QX_op_delay_reset(dev);
    QX_op_delay(dev, static_cast<uint64_t>((left + 999) / 1000));
    return true;
}

void esc_mark_stray(QX_dev_t *dev, bool several)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr || p->stray)
        return;
    const int64_t late = dev->conn_type == QX_CONN_BLUETOOTH ? ESC_REPLY_LATE_BLUETOOTH_MS : ESC_REPLY_LATE_MS;
    if (!several && (p->settling || quarnix::io::mono_us() - p->sent_at_us <= late * 1000))
        return;
    p->stray = 1;
    QX_dev_log(dev, QX_LOG_INFO, "Printer sends replies unasked (%s): each reply is let settle for %d ms",
               several ? "more than one for a request" : "a reply late", ESC_REPLY_SETTLE_MS);
}

bool esc_capped_first(QX_dev_t *dev)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return false;
    const int64_t late = dev->conn_type == QX_CONN_BLUETOOTH ? ESC_REPLY_LATE_BLUETOOTH_MS : ESC_REPLY_LATE_MS;
    if (p->settle_first_us - p->sent_at_us <= late * 1000) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Line never quiet: the first reply, come at once, is taken");
        return true;
    }
    // Nothing tells which reply answers the request: the last stands in,
    // and the check asks again.
    p->check_unsure = 1;
    QX_dev_log(dev, QX_LOG_INFO, "Line never quiet and the replies differ: the status check asks again");
    return false;
}

void esc_settled(QX_dev_t *dev)
{
    if (esc_data_t *p = esc_priv(dev); p != nullptr)
        p->settling = 0;
    QX_op_delay_reset(dev);
}

void esc_start_timer(QX_dev_t *dev)
{
    QX_dev_start_timeout(dev, dev->conn_type == QX_CONN_BLUETOOTH ? ESC_REPLY_TIMEOUT_BLUETOOTH_MS
                                                                  : ESC_REPLY_TIMEOUT_MS);
}

void esc_stop_timer(QX_dev_t *dev) { QX_dev_stop_timeout(dev); }

esc_status_t esc_send_cmd(QX_dev_t *dev, const unsigned char *bytes, size_t len, const char *descr)
{
    if (bytes == nullptr || len == 0) {
        esc_error(dev, QX_RESULT_INVALIDUSE, "Empty buffer sent to write operation");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    if (!QX_dev_add_write(dev, bytes, len, nullptr)) {
        esc_error(dev, QX_RESULT_GENERICFAIL, "%s failed", M_str_isempty(descr) ? "Write operation" : descr);
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    esc_start_timer(dev);
    if (esc_data_t *p = esc_priv(dev); p != nullptr) {
        p->settling   = 0;
        p->sent_at_us = quarnix::io::mono_us();
    }
    QX_dev_log(dev, QX_LOG_INFO, "Sent %zu bytes to device", len);
    return M_STATE_MACHINE_STATUS_NEXT;
}

esc_status_t esc_send_buf(QX_dev_t *dev, M_buf_t *buf, const char *descr)
{
    if (M_buf_len(buf) == 0) {
        M_buf_cancel(buf);
        esc_error(dev, QX_RESULT_INVALIDUSE, "%s: Empty buf object sent to op", descr != nullptr ? descr : "");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    esc_status_t st = esc_send_cmd(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf),
                                   descr);
    M_buf_cancel(buf);
    return st;
}

esc_status_t esc_read_discard(QX_dev_t *dev)
{
    esc_consume(dev, M_parser_len(dev->read_parser));
    esc_stop_timer(dev);
    return M_STATE_MACHINE_STATUS_NEXT;
}

esc_status_t esc_read_msg(QX_dev_t *dev, char *out, size_t out_size, size_t min_len, const unsigned char *header,
                          size_t header_len, const unsigned char *footer, size_t footer_len)
{
    const unsigned char *buf = M_parser_peek(dev->read_parser);
    size_t               len = M_parser_len(dev->read_parser);
    if (len == 0)
        return M_STATE_MACHINE_STATUS_WAIT;
    size_t off = 0, dlen = 0;
    if (footer == nullptr || footer_len == 0) {
        if (esc_frame_find(buf, len, header, header_len, footer, footer_len, min_len, &off, &dlen) != ESC_READ_DONE)
            return M_STATE_MACHINE_STATUS_WAIT;
    } else {
        // The answer is the last whole reply once the line is quiet: replies
        // in front of it are older (an earlier answer sent again, a stale
        // one), and one begun behind it is still coming, the answer with
        // it. Each reply runs from its header to the first footer after it.
        bool   found   = false;
        size_t pos     = 0;
        int    replies = 0;
        for (;;) {
            size_t h = header != nullptr && header_len > 0 ? find(buf, len, pos, header, header_len) : pos;
            if (h == len)
                break;
            size_t f = find(buf, len, h + header_len, footer, footer_len);
            if (f == len)
                return M_STATE_MACHINE_STATUS_WAIT;
            found = true;
            replies++;
            off   = h + header_len;
            dlen  = f - off;
            pos   = f + footer_len;
            if (header == nullptr || header_len == 0)
                break;
        }
        if (!found || dlen < min_len)
            return M_STATE_MACHINE_STATUS_WAIT;
        // The text of the last answer again is likely its copy, come after
        // this request went out with the answer still to follow: it is
        // taken only after a longer quiet. More than one reply for one
        // request: the printer sends replies unasked, and from now on each
        // reply is let settle.
        esc_data_t  *p    = esc_priv(dev);
        const size_t plen = p != nullptr ? M_str_len(p->last_frame) : 0;
        const bool   copy = plen != 0 && plen == dlen && M_mem_eq(buf + off, p->last_frame, dlen);
        esc_mark_stray(dev, replies > 1);
        const bool slow = p != nullptr && p->stray;
        if (esc_settling(dev, copy ? ESC_REPEAT_HOLD_MS : slow ? ESC_REPLY_SETTLE_MS : ESC_REPLY_GAP_MS, nullptr))
            return M_STATE_MACHINE_STATUS_WAIT;
        esc_settled(dev);
        if (p != nullptr) {
            p->last_frame[0] = '\0';
            if (dlen < sizeof(p->last_frame) && M_mem_chr(buf + off, 0, dlen) == nullptr) {
                M_mem_copy(p->last_frame, buf + off, dlen);
                p->last_frame[dlen] = '\0';
            }
        }
    }
    if (out != nullptr && out_size > 0) {
        out[0] = '\0';
        if (dlen < out_size) {
            M_mem_copy(out, buf + off, dlen);
            out[dlen] = '\0';
        }
    }
    esc_consume(dev, len);
    esc_stop_timer(dev);
    return M_STATE_MACHINE_STATUS_NEXT;
}

esc_status_t esc_read_info(QX_dev_t *dev, const char *key, const char *item)
{
    esc_data_t *p = esc_priv(dev);
    static const unsigned char k_epson_hdr[] = {0x5F};
    static const unsigned char k_other_hdr[] = {0x02};
    static const unsigned char k_ftr[]       = {0x00};
    char          text[64];
    bool          epson = p != nullptr && p->family == ESC_FAMILY_EPSON;
    esc_status_t  st    = esc_read_msg(dev, text, sizeof(text), 0, epson ? k_epson_hdr : k_other_hdr, 1, k_ftr, 1);
    if (st != M_STATE_MACHINE_STATUS_NEXT)
        return st;
    if (text[0] == '\0') {
        QX_dev_log(dev, QX_LOG_DEBUG, "No %s returned from device", item);
    } else {
        M_hash_dict_remove(dev->info, key);
        M_hash_dict_insert(dev->info, key, text);
        QX_dev_log(dev, QX_LOG_DEBUG, "Printer %s: %s", key, text);
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

bool star_line_has_status(QX_dev_t *dev, size_t *len)
{
    size_t n = star_line_status_find(M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser), nullptr);
    if (len != nullptr)
        *len = n;
    return n != 0;
}

namespace {

struct status_name {
    const char *name;
    const char *descr;
};
constexpr status_name k_status[] = {
    {"paper_jam", "Paper jam"}, {"paper_out", "Paper out"}, {"cover_open", "Cover open"},
    {"paper_low", "Paper low"}, {"printing", "Printing"},   {"offline", "Offline"},
    {"idle", "Idle"},           {"na", "Not available"},
};
constexpr int k_nstatus = static_cast<int>(sizeof(k_status) / sizeof(k_status[0]));

// Priority: 0 highest; k_nstatus for absent or unknown.
int priority(const char *name)
{
    for (int i = 0; name != nullptr && i < k_nstatus; i++) {
        if (M_str_eq(name, k_status[i].name))
            return i;
    }
    return k_nstatus;
}

} // namespace

void esc_set_status(QX_dev_t *dev, const char *name)
{
    int np = priority(name);
    if (np == k_nstatus)
        return;
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    int cp = priority(M_hash_dict_get_direct(dev->result_dict, "printer"));
    if (np < cp) {
        M_hash_dict_remove(dev->result_dict, "printer");
        M_hash_dict_insert(dev->result_dict, "printer", name);
        QX_dev_log(dev, QX_LOG_DEBUG, "Changing printer status: %s", k_status[np].descr);
    } else if (np == cp) {
        QX_dev_log(dev, QX_LOG_DEBUG, "Same printer status: %s", k_status[np].descr);
    } else {
        QX_dev_log(dev, QX_LOG_DEBUG, "Lower priority printer status: %s", k_status[np].descr);
    }
}

void esc_set_drawer(QX_dev_t *dev, const char *state)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_remove(dev->result_dict, "cashdrawer");
    M_hash_dict_insert(dev->result_dict, "cashdrawer", state);
}

esc_status_t esc_read_status(QX_dev_t *dev, unsigned char *out, const char *item)
{
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr || (p->family != ESC_FAMILY_EPSON && p->family != ESC_FAMILY_SEIKO)) {
        esc_error(dev, QX_RESULT_INVALIDUSE, "Invalid call to %s", "esc_read_status");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    size_t len = M_parser_len(dev->read_parser);
    if (len == 0)
        return M_STATE_MACHINE_STATUS_WAIT;
    // Byte by byte: a status byte is one whose fixed bits match, any other
    // byte is noise. A lone status byte, the line quiet a few byte times
    // behind it, is the answer. More than one for one request (a stale
    // status in front of the answer, an earlier answer sent again with it)
    // means a printer that sends status unasked: from then on each reply is
    // let settle, and of the status bytes that came until the line was quiet
    // the last is the answer (one in front of it is stale, one behind it a
    // copy of it). A line that is never quiet ends the reply after
    // ESC_REPLY_CAP_MS: the first status byte is the answer then when it
    // came at once after the request (what came behind it may be stray);
    // otherwise nothing tells which answers it, and the check asks again.
    // A whole identifying reply sent again is no status, whatever its text
    // holds; one not (yet) ended with its NUL hides nothing (a stray header
    // byte in front of a status byte).
    const unsigned char *buf   = M_parser_peek(dev->read_parser);
    const unsigned char  head  = ident_head(p->family);
    long                 at    = -1;
    long                 first = -1;
    bool                 agree = true; // one status byte so far
    bool                 differ = false;
    for (size_t i = 0; i < len; i++) {
        if (size_t end = ident_reply_end(buf, len, i, head); end != 0) {
            i = end - 1;
            continue;
        }
        if (esc_status_byte_find(p->family, buf + i, 1) == 0) {
            if (first < 0)
                first = static_cast<long>(i);
            else
                agree = false;
            differ = differ || buf[i] != buf[first];
            at     = static_cast<long>(i);
        }
    }
    if (at < 0) {
        // An identifying reply still coming stays, to be known whole.
        esc_consume(dev, ident_reply_tail(buf, len, head));
        // Bytes without the status byte: it may still come in the next
        // read (the outcome does not hang on how the reply is cut into
        // reads). The failure stands if the reply time-out ends the wait.
        if (!p->status_missing) {
            const char *err = dev->result_dict != nullptr ? M_hash_dict_get_direct(dev->result_dict, "error") : nullptr;
            p->status_missing       = 1;
            p->status_before_result = dev->result;
            M_free(p->status_before_error);
            p->status_before_error = err != nullptr ? M_strdup(err) : nullptr;
        }
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to receive %s", item);
        return M_STATE_MACHINE_STATUS_WAIT;
    }
    esc_mark_stray(dev, !agree);
    bool capped = false;
    if (esc_settling(dev, p->stray ? ESC_REPLY_SETTLE_MS : ESC_REPLY_GAP_MS, &capped))
        return M_STATE_MACHINE_STATUS_WAIT;
    esc_settled(dev);
    if (capped && differ && esc_capped_first(dev))
        at = first;
    if (!p->stray)
        p->check_fast = 1;
    if (out != nullptr)
        *out = buf[at];
    esc_consume(dev, len);
    esc_stop_timer(dev);
    if (p->status_missing) {
        dev->result = p->status_before_result;
        if (dev->result_dict != nullptr) {
            if (p->status_before_error != nullptr)
                M_hash_dict_insert(dev->result_dict, "error", p->status_before_error);
            else
                M_hash_dict_remove(dev->result_dict, "error");
        }
        p->status_missing = 0;
        M_free(p->status_before_error);
        p->status_before_error = nullptr;
    }
    return M_STATE_MACHINE_STATUS_NEXT;
}

esc_status_t star_line_read_status(QX_dev_t *dev, unsigned char *buf, size_t *len)
{
    if (buf == nullptr || len == nullptr) {
        esc_error(dev, QX_RESULT_INVALIDUSE, "Invalid buffer passed to status reader");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    const unsigned char *in    = M_parser_peek(dev->read_parser);
    size_t               have  = M_parser_len(dev->read_parser);
    // The answer is the last whole status message. The scan goes past
    // bytes that only look like the start of one (the tail of an earlier
    // answer, a copy of one, noise); several whole ones buffered are the
    // printer's answers coming together, the last its present state, the
    // ones before it older news.
    size_t start = 0;
    size_t n     = 0;
    size_t tail  = 0; // a message begun after the last whole one
    size_t start0 = 0, n0 = 0; // the first whole one
    bool   agree  = true; // one whole message so far
    bool   differ = false;
    for (size_t i = 0; i < have;) {
        size_t at   = 0;
        size_t more = star_line_status_find(in + i, have - i, &at);
        if (more != 0) {
            start = i + at;
            n     = more;
            i     = start + more;
            if (n0 == 0) {
                start0 = start;
                n0     = n;
            } else {
                agree  = false;
                differ = differ || n != n0 || !M_mem_eq(in + start, in + start0, n);
            }
            continue;
        }
        // No whole message from i: one may be on its way at the next byte
        // that can begin one, or the scan stopped at a false start.
        long h = -1;
        for (size_t k = i; k < have && h < 0; k++) {
            if ((in[k] & 0x91) == 0x01 && star_status_len(in[k]) != 0)
                h = static_cast<long>(k);
        }
        if (h < 0)
            break;
        size_t hs = static_cast<size_t>(h);
        size_t sl = star_status_len(in[hs]);
        bool   ok = true;
        for (size_t k = hs + 2; k < have && k < hs + sl; k++)
            ok = ok && (in[k] & 0x91) == 0;
        if (ok && have - hs < sl) {
            tail = have - hs;
            break;
        }
        if (ok && hs > i) {
            // A whole one behind bytes the scan stopped at (a byte that
            // only looks like a header: the text of an identifying reply
            // sent again).
            i = hs;
            continue;
        }
        i = hs + 1;
    }
    if (n == 0)
        return M_STATE_MACHINE_STATUS_WAIT;
    // As for status bytes: a lone message is the answer once the line is
    // quiet a few byte times; more than one for one request means a printer
    // that sends status unasked, and each reply is let settle from then on.
    esc_data_t *p = esc_priv(dev);
    if (p == nullptr)
        return M_STATE_MACHINE_STATUS_WAIT;
    esc_mark_stray(dev, !agree);
    bool capped = false;
    if (esc_settling(dev, p->stray ? ESC_REPLY_SETTLE_MS : ESC_REPLY_GAP_MS, &capped))
        return M_STATE_MACHINE_STATUS_WAIT;
    // A message begun behind the last whole one is waited for while the
    // line is not never quiet.
    if (tail != 0 && !capped)
        return M_STATE_MACHINE_STATUS_WAIT;
    esc_settled(dev);
    if (capped && differ && esc_capped_first(dev)) {
        start = start0;
        n     = n0;
    }
    if (!p->stray)
        p->check_fast = 1;
    esc_consume(dev, start);
    if (!M_parser_read_bytes(dev->read_parser, n, buf)) {
        esc_error(dev, QX_RESULT_DEVICE_ERROR, "Printer status request failed: error reading out status message");
        return M_STATE_MACHINE_STATUS_ERROR_STATE;
    }
    *len = n;
    esc_consume(dev, M_parser_len(dev->read_parser));
    esc_stop_timer(dev);
    return M_STATE_MACHINE_STATUS_NEXT;
}

bool esc_pause(QX_dev_t *dev, uint64_t ms)
{
    bool was_active = dev->delay_active != 0;
    bool expired    = dev->delay_expired != 0;
    if (QX_op_delay(dev, ms))
        return true;
    if (was_active && expired)
        return false;
    // Cut short by a read: the full pause again.
    return QX_op_delay(dev, ms);
}
