// EPE driver core: private data, state clearing, the HTTP request writer
// and response reader, answer parsing, the status-code table, the failure
// report and the text helpers.
#include "devices/drivers/epe/qx_epe.h"
#include "devices/lib/qx_dev_int.hpp"
#include "quarnix/base/hash/m_hashtable_int.hpp"
#include "devices/drivers/epe/qx_epe_answer.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>
#include <quarnix/text.h>
#include <zorvane/qx_names.h>
#include <zorvane/tlv.h>
#include <zorvane/qz_mask.h>

#include <cstdarg>
#include <cstring>

namespace {

// Runs HTTP exchanges with the terminal one at a time: a send function builds a request and queues
// it, and a receive function later takes the answer from the device's read parser and turns it
// into key/value pairs, EMV tags, page events or a raw body. The response_pending flag ties the
// two halves together: an accepted send sets it, a finished read clears it, and a send that finds
// it set drains the old answer first. Receiving gives WAIT until the answer is whole and can
// simply be called again. Failures are stored on the device as a result code and an error text,
// and the remaining helpers prepare texts, paths and status meanings for the flows.
constexpr uint32_t k_ci_dict  = M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED;
constexpr uint32_t k_xml_read = M_XML_READER_IGNORE_COMMENTS | M_XML_READER_TAG_CASECMP;

// Keys compare without regard to case and hold one value, so a later "Response" replaces an
// earlier "response".
M_hash_dict_t *ci_dict(size_t size = 16) { return M_hash_dict_create(size, 75, k_ci_dict); }

// A timer not made yet counts as not running.
bool timer_running(M_event_timer_t *t) { return t != nullptr && M_event_timer_get_status(t); }

// ---- response reading ----

// The head of the message waiting in the parser announces more than we take,
// or the head itself runs on without end: either never becomes an answer we
// accept. Returns the failure text or NULL.
const char *oversize(const M_parser_t *parser, char *buf, size_t buf_len)
{
    // The parser is only peeked at, never consumed, so this check can be repeated each time more
    // bytes arrive.
    const unsigned char *p   = M_parser_peek(parser);
    size_t               len = M_parser_len(parser);
    size_t               end = 0;
    if (!M_mem_mempos(p, len, "\r\n\r\n", 4, &end)) {
        // Without the blank line the head is still growing. Up to the limit that just means
        // waiting; above it, no further bytes could make the head acceptable.
        if (len > QX_EPE_MAX_HEAD) {
            M_snprintf(buf, buf_len, "response head longer than %u bytes", QX_EPE_MAX_HEAD);
            return buf;
        }
        return nullptr;
    }
    // Content-Length in the head, compared without regard to case.
    static const char name[] = "\ncontent-length:";
    // The leading newline ties the match to the start of a header line, so "X-Content-Length:"
    // does not count. The first header is found too, since the status line ends in a newline.
    const size_t      nlen   = sizeof(name) - 1;
    // Stopping at end keeps the search inside the head; a body that happens to contain the same
    // words is not looked at.
    for (size_t i = 0; i + nlen <= end; i++) {
        size_t j = 0;
        while (j < nlen && M_chr_tolower(static_cast<char>(p[i + j])) == name[j])
            j++;
        if (j != nlen)
            continue;
        size_t k = i + nlen;
        while (k < end && (p[k] == ' ' || p[k] == '\t'))
            k++;
        uint64_t v = 0;
        bool     any = false;
        while (k < end && p[k] >= '0' && p[k] <= '9') {
            any = true;
            // Checked before each multiplication, so v stops growing just past the limit and a
            // very long run of digits cannot wrap it round to a small number.
            if (v > QX_EPE_MAX_BODY)
                break;
            v = v * 10 + static_cast<uint64_t>(p[k] - '0');
            k++;
        }
        // A length within the limit does not end the search: a later Content-Length line in the
        // same head is tested as well.
        if (any && v > QX_EPE_MAX_BODY) {
            M_snprintf(buf, buf_len, "Content-Length above %u bytes", QX_EPE_MAX_BODY);
            return buf;
        }
    }
    return nullptr;
}

// An answer taken from the handle's read parser: by the HTTP reader (msg), or
// read straight when it is plainly formed (msg NULL; its bytes stay in the
// parser until answer_done).
struct answer {
    // Which of the two forms is in use is decided by this pointer alone: not NULL means the HTTP
    // reader owns the texts and the body, NULL means they are in s.
    M_http_simple_read_t         *msg;
    int32_t                       status;
    // Apart from used, which read_message zeroes, these fields hold nothing meaningful until
    // read_straight has returned true.
    zorvane::epe::straight_answer s;
};

// The text belongs to the answer, so it must be used before answer_done.
const char *answer_reason(const answer &a)
{
    return a.msg != nullptr ? M_http_simple_read_reason_phrase(a.msg) : a.s.reason;
}

const char *answer_content_type(const answer &a)
{
    if (a.msg != nullptr)
        return M_http_simple_read_content_type(a.msg);
    // An empty text becomes NULL, so that an absent type looks absent whichever way the answer was
    // read.
    return a.s.ctype[0] != '\0' ? a.s.ctype : nullptr;
}

// The body is borrowed. For a straight answer it points into the read parser, so it has to be
// parsed or copied before answer_done consumes those bytes.
const unsigned char *answer_body(const answer &a, size_t *len)
{
    if (a.msg != nullptr)
        return M_http_simple_read_body(a.msg, len);
    *len = a.s.body_len;
    return a.s.body;
}

// Must follow the last use of the reason, type or body. It may be called after WAIT or ERROR and
// more than once: with msg NULL and used 0 it does nothing.
void answer_done(QX_dev_t *dev, answer &a)
{
    if (a.msg != nullptr)
        M_http_simple_read_destroy(a.msg);
    else if (a.s.used > 0)
        M_parser_consume(dev->read_parser, a.s.used);
    a.msg    = nullptr;
    a.s.used = 0;
}

// Tells the connection whether part of an answer is in and its rest to come.
void mark_partial(QX_dev_t *dev, bool partial)
{
    // The lock keeps dev->io from being changed between the test and the call.
    M_thread_mutex_lock(dev->io_lock);
    if (dev->io != nullptr)
        QX_persistent_set_answer_partial(dev->io, partial);
    M_thread_mutex_unlock(dev->io_lock);
}

// Reads one answer from the handle's read parser. On a complete answer *a
// holds it (the caller ends it with answer_done) and the result is DONE;
// WAIT while it is still arriving; ERROR after reporting the failure.
int read_message(QX_dev_t *dev, const char *desc, answer *a)
{
    // Set before any return, so the caller can pass the answer to answer_done and read its status
    // whatever the result.
    a->msg    = nullptr;
    a->status = 0;
    a->s.used = 0;
    QX_epe_data_t *d = QX_epe_data(dev);
    if (dev->read_parser == nullptr)
        return QX_EPE_RES_WAIT;
    bool close = false;
    // The quick way is tried first. False only means "not plain, or not all here", so the HTTP
    // reader below gets the same untouched bytes and decides which.
    if (zorvane::epe::read_straight(M_parser_peek(dev->read_parser), M_parser_len(dev->read_parser), a->s)) {
        if (d != nullptr)
            d->response_pending = 0;
        a->status = static_cast<int32_t>(a->s.status);
        close     = a->s.close;
    } else {
        // The length is required because without it the end of an answer on a connection that
        // stays open could not be told. The body is kept as sent and decoded later by content
        // type.
        M_http_error_t err = M_http_simple_read_parser(
            &a->msg, dev->read_parser, M_HTTP_SIMPLE_READ_LEN_REQUIRED | M_HTTP_SIMPLE_READ_NODECODE_BODY);
        if (err == M_HTTP_ERROR_MOREDATA) {
            // More data is an acceptable reply only while the answer can still fit the limits;
            // otherwise the caller would wait until its time-out for something that will be
            // refused anyway.
            char        buf[96];
            const char *big = oversize(dev->read_parser, buf, sizeof(buf));
            if (big == nullptr) {
                // An empty parser means the answer has not begun, which is not the same as a
                // partial one.
                mark_partial(dev, M_parser_len(dev->read_parser) != 0);
                return QX_EPE_RES_WAIT;
            }
            // The bytes can never make an answer: drop them, fail the read.
            QX_epe_drop_exchange(dev);
            QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: http error: %s", desc, big);
            return QX_EPE_RES_ERROR;
        }
        // Cleared for a malformed answer too: the request has had its reply, and the next send
        // must not wait for another.
        if (d != nullptr)
            d->response_pending = 0;
        if (err != M_HTTP_ERROR_SUCCESS && err != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) {
            M_http_simple_read_destroy(a->msg);
            a->msg = nullptr;
            // Nor can these: where the next answer would begin is unknown.
            QX_epe_drop_exchange(dev);
            QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: http error: %s", desc,
                             M_http_errcode_to_str(err));
            return QX_EPE_RES_ERROR;
        }
        a->status  = static_cast<int32_t>(M_http_simple_read_status_code(a->msg));
        // The header comes as an allocated copy, so it is freed once compared.
        char *conn = M_http_simple_read_header(a->msg, "Connection");
        close      = M_str_caseeq_start(conn, "close");
        M_free(conn);
    }
    mark_partial(dev, false);
    if (d != nullptr) {
        M_thread_mutex_lock(dev->io_lock);
        // Recorded for each finished answer, so the flag speaks of this exchange and not of an
        // earlier one.
        d->answer_went_again = dev->io != nullptr && QX_persistent_request_went_again(dev->io) ? 1 : 0;
        M_thread_mutex_unlock(dev->io_lock);
    }
    // The terminal has said it will close, so the connection is marked as gone now rather than
    // when a later request fails on it. The answer itself stays valid.
    if (close && dev->io != nullptr)
        QX_persistent_set_disconnected(dev->io);
    return QX_EPE_RES_DONE;
}

} // namespace

// Gives up the exchange under way: no answer is awaited, the received bytes are thrown away and
// the connection is marked disconnected. All three belong together, because a late remainder on
// the same connection would otherwise be read as the start of the next answer.
void QX_epe_drop_exchange(QX_dev_t *dev)
{
    if (dev == nullptr)
        return;
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d != nullptr)
        d->response_pending = 0;
    if (dev->read_parser != nullptr)
        M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
    M_thread_mutex_lock(dev->io_lock);
    if (dev->io != nullptr)
        QX_persistent_set_disconnected(dev->io);
    M_thread_mutex_unlock(dev->io_lock);
}

namespace {

// WAIT leaves the timer running, so one time-out covers the whole arrival of an answer however
// many reads it takes.
void finish_read(QX_dev_t *dev, bool stop_timer, int result)
{
    if (stop_timer && (result == QX_EPE_RES_DONE || result == QX_EPE_RES_ERROR))
        QX_dev_stop_timeout(dev);
}

// ---- answer parsing ----

// size_hint: the number of pairs expected, for the table made with the first.
void add_pair(QX_dev_t *dev, QX_epe_response_t *out, const char *key, const char *val, size_t size_hint = 0)
{
    // Empty values are not stored, so for whoever reads the table a key sent empty and a key not
    // sent are the same.
    if (M_str_isempty(key) || M_str_isempty(val))
        return;
    // The table is made with the first real pair, so values stays NULL for an answer without any.
    // A hint of 30 gives 30 + 10 + 1 = 41 places; 12 or fewer give 16.
    if (out->values == nullptr)
        out->values = ci_dict(size_hint > 12 ? size_hint + size_hint / 3 + 1 : 16);
    M_hash_dict_insert(out->values, key, val);
    static const char pfx[] = "Emv.Tag.";
    // EMV tags are stored twice, under their full key in values and decoded in tags. Encrypted
    // ones stay in values only, as the rest of their key is not a tag number.
    if (!M_str_caseeq_start(key, pfx) || M_str_caseeq_start(key, "Emv.Tag.Encrypted."))
        return;
    // For "Emv.Tag.9F12" this leaves "9F12".
    const char *tag = key + sizeof(pfx) - 1;
    if (*tag == '\0')
        return;
    if (out->tags == nullptr)
        out->tags = M_tlv_create_empty();
    char err[128] = {0};
    bool ok;
    // These tags are the application label, the preferred name and the cardholder name. They
    // arrive as readable text, so they must not go through the insert for binary values.
    if (M_str_caseeq(tag, "50") || M_str_caseeq(tag, "9F12") || M_str_caseeq(tag, "5F20"))
        ok = M_tlv_tag_insert_ascii(out->tags, tag, val, err, sizeof(err));
    else if (M_tlv_tag_type(tag) == M_TLV_TAG_TYPE_CN)
        ok = M_tlv_tag_insert_cnumber(out->tags, tag, val, err, sizeof(err));
    else
        ok = M_tlv_tag_insert_binary(out->tags, tag, val, err, sizeof(err));
    // Key and reason only: the value may be card data.
    if (!ok && !M_str_caseeq_start(tag, "EQ"))
        QX_dev_log(dev, QX_LOG_DEBUG, "emv skip: %s, because: %s", key, err);
}

// Flattens nested objects into dotted keys, so that {"Emv":{"Tag":{"50":"X"}}} becomes
// "Emv.Tag.50" and reaches add_pair in the same form as a key from XML or text. The prefix is NULL
// at the top, which keeps a leading dot out.
void walk_json(QX_dev_t *dev, QX_epe_response_t *out, const M_json_node_t *obj, const char *prefix, int depth)
{
    M_list_str_t *keys = M_json_object_keys(obj);
    size_t        n    = M_list_str_len(keys);
    for (size_t i = 0; i < n; i++) {
        const char    *k = M_list_str_at(keys, i);
        M_json_node_t *v = M_json_object_value(obj, k);
        char          *path;
        if (prefix == nullptr) {
            path = M_strdup(k);
        } else {
            M_buf_t *b = M_buf_create();
            M_buf_add_str(b, prefix);
            M_buf_add_byte(b, '.');
            M_buf_add_str(b, k);
            path = M_buf_finish_str(b, nullptr);
        }
        switch (M_json_node_type(v)) {
            case M_JSON_TYPE_OBJECT:
                // Bounds the recursion: the top object has depth 0, objects down to depth 4 are
                // walked, and anything nested deeper is left out without an error.
                if (depth < 4)
                    walk_json(dev, out, v, path, depth + 1);
                break;
            case M_JSON_TYPE_ARRAY:
            // Arrays have no key for their items in this flat form, so they are passed over.
            case M_JSON_TYPE_UNKNOWN:
                break;
            default: {
                char *val = M_json_get_value_dup(v);
                add_pair(dev, out, path, val);
                M_free(val);
                break;
            }
        }
        M_free(path);
    }
    M_list_str_destroy(keys);
}

// Takes pairs from elements with an id attribute first, then fills in "response" and
// "responseText" from elements of those names if no id supplied them. The order matters: a value
// given by id wins.
void parse_xml(QX_dev_t *dev, QX_epe_response_t *out, M_xml_node_t *doc)
{
    size_t         n     = 0;
    M_xml_node_t **nodes = M_xml_xpath(doc, "//*[@id]", 0, &n);
    for (size_t i = 0; i < n; i++) {
        M_xml_node_t *e    = nodes[i];
        const char   *text = nullptr;
        // Only the first text child counts; an element without one gives NULL, which add_pair
        // ignores.
        for (size_t c = 0; c < M_xml_node_num_children(e); c++) {
            M_xml_node_t *ch = M_xml_node_child(e, c);
            if (M_xml_node_type(ch) == M_XML_NODE_TYPE_TEXT) {
                text = M_xml_node_text(ch);
                break;
            }
        }
        add_pair(dev, out, M_xml_node_attribute(e, "id"), text);
    }
    // Frees the array of matches only. The nodes belong to the document, which is still searched
    // below.
    M_free(nodes);
    // values is still NULL when no element gave a pair, so it is tested before the lookup.
    if (out->values == nullptr || M_hash_dict_get_direct(out->values, "response") == nullptr)
        add_pair(dev, out, "response", M_xml_xpath_text_first(doc, "//response/text()"));
    if (out->values == nullptr || M_hash_dict_get_direct(out->values, "responseText") == nullptr)
        add_pair(dev, out, "responseText", M_xml_xpath_text_first(doc, "//responseText/text()"));
}

// [s, s + n) cut at a NUL and trimmed, as text in buf (buf_len bytes) or,
// when it does not fit, in a new block left in *heap.
// Spaces as M_chr_isspace has them.
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char *trimmed_piece(char *buf, size_t buf_len, const char *s, size_t n, char **heap)
{
    // Cutting at a NUL makes the piece equal to what string functions will see of it later.
    const void *nul   = M_mem_chr(s, 0, n);
    size_t      end   = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - s) : n;
    size_t      start = 0;
    while (start < end && is_space(s[start]))
        start++;
    while (end > start && is_space(s[end - 1]))
        end--;
    size_t len = end - start;
    char  *d   = buf;
    // The NUL needs a place as well: with a 128-byte buffer 127 characters fit and 128 go to the
    // heap. The caller frees *heap, which stays NULL otherwise.
    if (len >= buf_len) {
        *heap = static_cast<char *>(M_malloc(len + 1));
        d     = *heap;
    }
    M_mem_copy(d, s + start, len);
    d[len] = '\0';
    return d;
}

void parse_text(QX_dev_t *dev, QX_epe_response_t *out, const M_parser_t *body)
{
    const char *p   = reinterpret_cast<const char *>(M_parser_peek(body));
    size_t      len = M_parser_len(body);
    size_t      eq  = 0;
    if (len == 0)
        return;
    // A body with no "=", or one that begins with it, is not a list of pairs. It is stored whole
    // under "response", so a bare "OK" can be looked up like any other answer.
    if (!M_mem_mempos(p, len, "=", 1, &eq) || eq == 0) {
        char *all = M_strdup_max(p, len);
        add_pair(dev, out, "response", all);
        M_free(all);
        return;
    }
    // Lines of key "=" value; a value runs to its "\n".
    // The table is sized for the lines, up to a bound: a body of bare line
    // breaks must not buy a huge table.
    size_t lines = M_mem_count(p, len, '\n');
    // This limits only the starting size of the table; lines beyond 512 are still read.
    if (lines > 512)
        lines = 512;
    size_t pos   = 0;
    while (pos < len) {
        const void *lf = M_mem_chr(p + pos, '\n', len - pos);
        if (lf == nullptr)
            break;
        size_t      nl = static_cast<size_t>(static_cast<const char *>(lf) - (p + pos));
        // The search stays within the line and finds the first "=", so "a=b=c" gives key "a" and
        // value "b=c". A line without one is skipped.
        const void *sep = M_mem_chr(p + pos, '=', nl);
        if (sep != nullptr) {
            size_t      e        = static_cast<size_t>(static_cast<const char *>(sep) - (p + pos));
            char        kbuf[128];
            char        vbuf[256];
            char       *kheap    = nullptr;
            char       *vheap    = nullptr;
            const char *key      = trimmed_piece(kbuf, sizeof(kbuf), p + pos, e, &kheap);
            // Trimming also removes the "\r" of a line that ends in "\r\n". Values of up to 255
            // characters stay on the stack.
            const char *val      = trimmed_piece(vbuf, sizeof(vbuf), p + pos + e + 1, nl - e - 1, &vheap);
            add_pair(dev, out, key, val, lines);
            M_free(kheap);
            M_free(vheap);
            // The value may be card data: no copy is left behind (M_free
            // wipes a block).
            if (vheap == nullptr)
                M_mem_set(vbuf, 0, M_str_len(vbuf));
        }
        pos += nl + 1;
    }
}

// ---- texts ----

bool word_end(char c) { return c == '\0' || M_chr_isspace(c) || M_chr_ispunct(c); }

// Declared separately to carry the format attribute, which GCC does not accept on a definition.
// The 0 says that the arguments come as a va_list and cannot be checked here.
void log_vp(QX_dev_t *dev, QX_result_t result, const char *fmt, va_list ap) M_PRINTF(3, 0);
void log_vp(QX_dev_t *dev, QX_result_t result, const char *fmt, va_list ap)
{
    if (dev == nullptr)
        return;
    // The result is set even when there is no text, while an empty text leaves the error text
    // already on the device in place.
    dev->result = result;
    char   *text = nullptr;
    if (fmt != nullptr)
        M_vasprintf(&text, fmt, ap);
    if (!M_str_isempty(text)) {
        QX_dev_set_error(dev, text);
        QX_dev_log(dev, QX_LOG_INFO, "EPE error message: %s", text);
    }
    M_free(text);
}

// Ends the running operation when the overall time is up. The result and error text are filled in
// only where no earlier failure left its own, so the first cause is the one reported.
void overall_cb(M_event_t *, M_event_type_t type, M_io_t *, void *arg)
{
    if (type != M_EVENT_TYPE_OTHER)
        return;
    auto          *dev = static_cast<QX_dev_t *>(arg);
    QX_epe_data_t *d   = QX_epe_data(dev);
    // Halted at once so that the timer does not fire again while the operation winds down.
    if (d != nullptr)
        zorvane::qx::timer_halt(d->overall_timer);
    QX_dev_log(dev, QX_LOG_INFO, "TIME OUT!");
    // SUCCESS is replaced as well: it comes from a finished step, while the operation as a whole
    // has run out of time.
    if (dev->result == QX_RESULT_NONE || dev->result == QX_RESULT_SUCCESS)
        dev->result = QX_RESULT_TIMEOUT;
    // When the link was expected to drop, the operation ends through its done callback and neither
    // a cancel nor a "timeout" text is set.
    if (dev->disconnect_expected) {
        QX_call_done_cb(dev);
        return;
    }
    QX_cancel_sm(dev);
    if (dev->result_dict == nullptr || M_str_isempty(M_hash_dict_get_direct(dev->result_dict, "error")))
        QX_dev_set_error(dev, "timeout");
}

} // namespace

extern "C" {

// ---- content types, data ----

const char *QX_epe_content_type_to_string(int32_t type)
{
    switch (type) {
        case QX_EPE_CONTENT_TEXT:
            return "text/plain";
        case QX_EPE_CONTENT_XML:
            return "text/xml";
        case QX_EPE_CONTENT_JSON:
            return "application/json";
        case QX_EPE_CONTENT_BINARY:
            return "application/octet-stream";
        default:
            return "unknown";
    }
}

// Not an exact inverse of the function above: both JSON names and both XML names are accepted,
// while only one of each is ever written. A missing type means text, and an unknown one means
// binary, which the receiver keeps as plain bytes just like text.
int32_t QX_epe_content_type_from_string(const char *text)
{
    if (M_str_caseeq(text, "application/json") || M_str_caseeq(text, "text/json"))
        return QX_EPE_CONTENT_JSON;
    if (M_str_caseeq(text, "application/xml") || M_str_caseeq(text, "text/xml"))
        return QX_EPE_CONTENT_XML;
    if (M_str_isempty(text) || M_str_caseeq(text, "text/plain"))
        return QX_EPE_CONTENT_TEXT;
    return QX_EPE_CONTENT_BINARY;
}

// Zeroed memory is the valid starting state: no headers, no timers, no answer pending.
QX_epe_data_t *QX_epe_data_create(void) { return static_cast<QX_epe_data_t *>(M_malloc_zero(sizeof(QX_epe_data_t))); }

// The timers are dropped before the memory goes, since their callbacks could otherwise run for a
// device whose data is freed.
void QX_epe_data_destroy(QX_epe_data_t *data)
{
    if (data == nullptr)
        return;
    M_hash_dict_destroy(data->headers);
    zorvane::qx::timer_drop(&data->overall_timer);
    zorvane::qx::timer_drop(&data->pole_update_timer);
    zorvane::qx::timer_drop(&data->pole_show_timer);
    M_free(data);
}

QX_epe_data_t *QX_epe_data(QX_dev_t *dev)
{
    return dev == nullptr ? nullptr : static_cast<QX_epe_data_t *>(dev->driver_data);
}

// Moves the timers to a given event loop. A timer belongs to the loop it was made on, so the old
// ones are dropped; without a loop nothing is touched. Only the overall timer is made anew here.
void QX_epe_reinit_timers(QX_dev_t *dev, M_event_t *loop)
{
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d == nullptr || loop == nullptr)
        return;
    zorvane::qx::timer_drop(&d->overall_timer);
    d->overall_timer = M_event_timer_add(loop, overall_cb, dev);
    // The pole timers get their callbacks from the driver table.
    zorvane::qx::timer_drop(&d->pole_update_timer);
    zorvane::qx::timer_drop(&d->pole_show_timer);
}

void QX_epe_clear_state(QX_dev_t *dev, bool all)
{
    if (dev == nullptr)
        return;
    QX_dev_log(dev, QX_LOG_DEBUG, "Clearing epe state data: %s", all ? "All" : "Partial");
    if (dev->driver_store != nullptr) {
        // A partial clear begins at key 14, so whatever is stored under keys 1 to 13 survives it.
        // A new key's number therefore decides whether its value outlives a partial clear.
        for (uint64_t k = all ? 1 : 14; k <= 35; k++)
            M_hash_multi_u64_remove(dev->driver_store, k, true);
    }
    QX_op_delay_reset(dev);
    // The step time-out and the overall timer both stop here, so an operation that goes on after a
    // clear has to start them again.
    QX_dev_stop_timeout(dev);
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d != nullptr)
        zorvane::qx::timer_halt(d->overall_timer);
}

// ---- sending ----

unsigned char *QX_epe_build_request(QX_dev_t *dev, M_http_method_t method, const char *path, int32_t content_type,
                                    const unsigned char *data, size_t len, size_t *out_len)
{
    // Set first, so that an early return of NULL also reports a length of 0.
    if (out_len != nullptr)
        *out_len = 0;
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d == nullptr || M_str_isempty(path))
        return nullptr;
    // The header table is kept from request to request, so headers put there by others go out with
    // each one.
    if (d->headers == nullptr)
        d->headers = ci_dict();
    // "/cgi-bin/" + path, on the stack unless the path is long.
    static constexpr char k_cgi[] = "/cgi-bin/";
    const size_t          plen    = M_str_len(path);
    // A path that already has the prefix gets 0 here and the first copy below does nothing, so
    // "payment/event" and "/cgi-bin/payment/event" lead to the same request.
    const size_t          pfx     = M_str_caseeq_start(path, k_cgi) ? 0 : sizeof(k_cgi) - 1;
    char                  small[512];
    char                 *heap = nullptr;
    char                 *u    = small;
    // Nine prefix bytes and the NUL leave room for a path of 502 characters on the stack.
    if (pfx + plen >= sizeof(small)) {
        heap = static_cast<char *>(M_malloc(pfx + plen + 1));
        u    = heap;
    }
    std::memcpy(u, k_cgi, pfx);
    // The extra byte is the path's own NUL, which ends the joined text.
    std::memcpy(u + pfx, path, plen + 1);
    const char *ctype = QX_epe_content_type_to_string(content_type);
    const auto *table = reinterpret_cast<const M_hashtable *>(d->headers);
    auto        seen  = quarnix::hash::hashtable_get_version(table);
    // The lookup and comparison of Content-Type are skipped while the table's identity, its change
    // count and the type are those of the last request. Any outside change to the table shows in
    // the version and brings the check back.
    if (seen.id != d->headers_id || seen.changes != d->headers_changes || content_type != d->headers_ctype) {
        const char *now = M_hash_dict_get_direct(d->headers, "Content-Type");
        if (now == nullptr || !M_str_eq(now, ctype))
            M_hash_dict_insert(d->headers, "Content-Type", ctype);
        // Read again because the insert may have changed the version; keeping the one from before
        // would make the next request check needlessly.
        seen               = quarnix::hash::hashtable_get_version(table);
        d->headers_id      = seen.id;
        d->headers_changes = seen.changes;
        d->headers_ctype   = content_type;
    }
    unsigned char *req = M_http_simple_write_request(method, nullptr, 0, u, QX_get_product_desc(), ctype,
                                                     d->headers, data, len, nullptr, out_len);
    M_free(heap);
    return req;
}

namespace {

// Requests the terminal may take twice with nothing changed: those that only
// read its state; those that set, store or delete a state of their own
// whole (form variables, a file, the clock, the package staging area); and
// the cancel, which the flows send whether or not a payment runs. Only
// these go out again when the terminal closed the connection as they went
// out. A request that starts, completes or ends a payment, asks the
// cardholder for anything or shows a form, a print, a package load or
// install and a restart never does: the terminal may have taken it.
bool repeatable_request(M_http_method_t method, const char *path)
{
    struct entry {
        M_http_method_t method;
        const char     *path;
    };
    static const entry k_repeatable[] = {
        {M_HTTP_METHOD_GET, "payment/event"},     {M_HTTP_METHOD_GET, "page/event"},
        {M_HTTP_METHOD_GET, "platform/sysinfo"},  {M_HTTP_METHOD_GET, "platform/key"},
        {M_HTTP_METHOD_GET, "platform/date/get"}, {M_HTTP_METHOD_GET, "file/get"},
        {M_HTTP_METHOD_GET, "variable/delete"},   {M_HTTP_METHOD_POST, "variable/set"},
        {M_HTTP_METHOD_POST, "file/put"},         {M_HTTP_METHOD_GET, "platform/date/set"},
        {M_HTTP_METHOD_GET, "package/clear"},     {M_HTTP_METHOD_GET, "payment/clear"},
    };
    if (path == nullptr)
        return false;
    // Skips the 9 characters of "/cgi-bin/", as the table holds paths without it.
    if (M_str_caseeq_start(path, "/cgi-bin/"))
        path += 9;
    size_t      len = M_str_len(path);
    const char *q   = M_str_chr(path, '?');
    // The query does not take part: "file/get?path=x" is compared as "file/get".
    if (q != nullptr)
        len = static_cast<size_t>(q - path);
    for (const entry &e : k_repeatable) {
        // The equal length rules out longer paths that merely begin alike. The method counts too,
        // so a POST to "payment/event" is not repeatable.
        if (e.method == method && M_str_len(e.path) == len && M_str_caseeq_max(path, e.path, len))
            return true;
    }
    return false;
}

} // namespace

// The single way out for all requests. DONE means the request was queued, not that it was
// answered; WAIT means nothing was sent because an older answer is still due, and the same call
// has to be made again; ERROR has been reported already.
int QX_epe_send_raw(QX_dev_t *dev, M_http_method_t method, const char *path, int32_t content_type,
                    const unsigned char *data, size_t len, uint64_t timeout_ms, const char *desc)
{
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d == nullptr || method == M_HTTP_METHOD_UNKNOWN || M_str_isempty(path)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to send %s: invalid function parameters", desc);
        return QX_EPE_RES_ERROR;
    }
    // Answers carry nothing that names their request, so they are matched by order alone. Sending
    // before the old answer is gone would hand it to the new request.
    if (d->response_pending) {
        // The answer of an abandoned request (a poll cut short by a cancel
        // or a time-out) is thrown away whatever its HTTP status: a 408 of a
        // payment poll must not fail the request that follows it.
        answer stale;
        int    r = read_message(dev, "response to previous write", &stale);
        // Needed for each outcome: a stale answer that was read straight still has its bytes in
        // the parser, and they would be taken for the next answer.
        answer_done(dev, stale);
        finish_read(dev, false, r);
        if (r == QX_EPE_RES_WAIT) {
            // Started only if none is running. Each repeated call would otherwise begin the time
            // anew, and the wait would never end.
            if (timeout_ms > 0 && !timer_running(dev->timeout_timer))
                QX_dev_start_timeout(dev, timeout_ms);
            QX_dev_log(dev, QX_LOG_DEBUG, "Waiting to receive response from prev write, before we can send %s",
                       desc);
            return QX_EPE_RES_WAIT;
        }
        d->response_pending = 0;
        // The failure is already on the device, and the new request is not sent.
        if (r == QX_EPE_RES_ERROR)
            return r;
        QX_dev_log(dev, QX_LOG_DEBUG, "Discarded hanging response from previous write");
    }
    size_t         rlen = 0;
    unsigned char *req  = QX_epe_build_request(dev, method, path, content_type, data, len, &rlen);
    if (req == nullptr || rlen == 0) {
        M_free(req);
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to send %s: error while constructing HTTP request", desc);
        return QX_EPE_RES_ERROR;
    }
    M_thread_mutex_lock(dev->io_lock);
    // Set before the request is queued, so that the connection does not handle it under the
    // setting of the one before.
    if (dev->io != nullptr)
        QX_persistent_set_repeatable(dev->io, repeatable_request(method, path));
    M_thread_mutex_unlock(dev->io_lock);
    bool ok = QX_messaging_add_message(dev, req, rlen);
    M_free(req);
    if (!ok) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to send %s: the connection refused the request", desc);
        return QX_EPE_RES_ERROR;
    }
    // Set only once the request is accepted. After a refusal no answer will come, and the next
    // send would wait for it in vain.
    d->response_pending = 1;
    // A time-out of 0 leaves a timer that is already running as it is.
    if (timeout_ms > 0)
        QX_dev_start_timeout(dev, timeout_ms);
    return QX_EPE_RES_DONE;
}

// Takes over the query table and destroys it whatever the outcome, so the caller must not use it
// again. This can be done before sending because the joined text no longer needs it.
int QX_epe_send_get(QX_dev_t *dev, const char *path, M_hash_dict_t *query, uint64_t timeout_ms, const char *desc)
{
    char *full = M_http_generate_query_string(path, query);
    M_hash_dict_destroy(query);
    int r = QX_epe_send_raw(dev, M_HTTP_METHOD_GET, full != nullptr ? full : path, QX_EPE_CONTENT_TEXT, nullptr, 0,
                            timeout_ms, desc);
    M_free(full);
    return r;
}

// Builds the "variable" document with one "set" element for each entry. Either table may be NULL.
// Both are only read, and the returned text is the caller's to free.
char *QX_epe_build_variables(const M_hash_dict_t *variables, const M_hash_dict_t *emv_tags, size_t *out_len)
{
    M_xml_node_t *doc  = M_xml_create_doc();
    M_xml_create_xml_declaration("UTF-8", doc);
    M_xml_node_t *root = M_xml_create_element("variable", doc);
    // A NULL value is written as an empty element, not left out, so the variable is still named in
    // the request.
    auto add = [&](const char *id, const char *val) {
        M_xml_node_t *s = M_xml_create_element_with_text("set", val != nullptr ? val : "", 0, root);
        M_xml_node_insert_attribute(s, "id", id, 0, true);
    };
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    if (variables != nullptr) {
        M_hash_dict_enumerate(variables, &e);
        while (M_hash_dict_enumerate_next(variables, e, &k, &v))
            add(k, v);
        M_hash_dict_enumerate_free(e);
    }
    if (emv_tags != nullptr) {
        M_hash_dict_enumerate(emv_tags, &e);
        while (M_hash_dict_enumerate_next(emv_tags, e, &k, &v)) {
            char *id = nullptr;
            // Puts back the prefix that add_pair strips from answers: tag "9F12" goes out as
            // "Emv.Tag.9F12".
            M_asprintf(&id, "Emv.Tag.%s", k);
            add(id, v);
            M_free(id);
        }
        M_hash_dict_enumerate_free(e);
    }
    char *out = M_xml_write(doc, M_XML_WRITER_PRETTYPRINT_SPACE, out_len);
    M_xml_node_destroy(doc);
    return out;
}

// Takes over both tables on every path, including the early return for a missing device; otherwise
// they would leak there.
int QX_epe_send_post(QX_dev_t *dev, const char *path, M_hash_dict_t *variables, M_hash_dict_t *emv_tags,
                     uint64_t timeout_ms, const char *desc)
{
    if (dev == nullptr) {
        M_hash_dict_destroy(variables);
        M_hash_dict_destroy(emv_tags);
        return QX_EPE_RES_ERROR;
    }
    size_t len  = 0;
    char  *body = QX_epe_build_variables(variables, emv_tags, &len);
    M_hash_dict_destroy(variables);
    M_hash_dict_destroy(emv_tags);
    int r = QX_epe_send_raw(dev, M_HTTP_METHOD_POST, path, QX_EPE_CONTENT_XML,
                            reinterpret_cast<const unsigned char *>(body), len, timeout_ms, desc);
    M_free(body);
    return r;
}

// The target path goes into the query, where it is encoded, and the data becomes the body
// unchanged. The data stays the caller's, unlike the buffer given to QX_epe_send_file_put.
int QX_epe_send_file_put_raw(QX_dev_t *dev, const char *path, const unsigned char *data, size_t len,
                             uint64_t timeout_ms, const char *desc)
{
    if (M_str_isempty(path)) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to send %s: invalid function parameters", desc);
        return QX_EPE_RES_ERROR;
    }
    M_hash_dict_t *q = M_hash_dict_create(4, 75, M_HASH_DICT_KEYS_ORDERED);
    M_hash_dict_insert(q, "path", path);
    char *full = M_http_generate_query_string("file/put", q);
    M_hash_dict_destroy(q);
    int r = QX_epe_send_raw(dev, M_HTTP_METHOD_POST, full, QX_EPE_CONTENT_BINARY, data, len, timeout_ms, desc);
    M_free(full);
    return r;
}

int QX_epe_send_file_put(QX_dev_t *dev, const char *path, M_buf_t *buf, uint64_t timeout_ms, const char *desc)
{
    int r = QX_epe_send_file_put_raw(dev, path, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)),
                                     M_buf_len(buf), timeout_ms, desc);
    // The buffer is used up on failure and on WAIT as well, so a caller that must send again needs
    // a new one.
    M_buf_cancel(buf);
    return r;
}

// ---- receiving ----

QX_epe_raw_response_t QX_epe_receive_raw(QX_dev_t *dev, bool stop_timer, const char *desc)
{
    // Starts out zeroed, so the body pointers are NULL on each return that has no body.
    QX_epe_raw_response_t r{};
    r.result = QX_EPE_RES_ERROR;
    if (dev == nullptr)
        return r;
    answer msg;
    r.result = read_message(dev, desc, &msg);
    r.status = msg.status;
    if (r.result != QX_EPE_RES_DONE) {
        finish_read(dev, stop_timer, r.result);
        return r;
    }
    const char *ct   = answer_content_type(msg);
    // A value that begins with "charset" holds a parameter but no media type, so it is treated
    // like a missing type.
    r.content_type   = (M_str_isempty(ct) || M_str_caseeq_start(ct, "charset")) ? QX_EPE_CONTENT_TEXT
                                                                                  : QX_epe_content_type_from_string(ct);
    uint32_t code = static_cast<uint32_t>(r.status);
    // 404 and 408 are let through as DONE with their status, because for some requests they are
    // ordinary replies the caller has to judge: 408, for one, can answer a payment poll.
    if ((code >= 500 && code <= 599) || (code >= 400 && code <= 499 && code != 404 && code != 408)) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: http error: (%u) %s", desc, code,
                         answer_reason(msg));
        answer_done(dev, msg);
        r.result = QX_EPE_RES_ERROR;
        finish_read(dev, stop_timer, r.result);
        return r;
    }
    size_t               blen = 0;
    const unsigned char *body = answer_body(msg, &blen);
    // An empty body still gives DONE, with nothing in r.body, so users of the raw response must
    // test the pointer as well as the result.
    if (blen > 0) {
        if (r.content_type == QX_EPE_CONTENT_XML) {
            M_xml_error_t xe = M_XML_ERROR_SUCCESS;
            r.body.xml = M_xml_read(reinterpret_cast<const char *>(body), blen, k_xml_read, nullptr, &xe, nullptr,
                                    nullptr);
            // The exchange itself was complete, so a body that does not parse is an error of this
            // answer only. Its bytes are still consumed below and the connection is kept.
            if (r.body.xml == nullptr) {
                QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: xml error: %s", desc,
                                 M_xml_errcode_to_str(xe));
                r.result = QX_EPE_RES_ERROR;
            }
        } else if (r.content_type == QX_EPE_CONTENT_JSON) {
            M_json_error_t je = M_JSON_ERROR_SUCCESS;
            r.body.json = M_json_read(reinterpret_cast<const char *>(body), blen, M_JSON_READER_NONE, nullptr, &je,
                                      nullptr, nullptr);
            if (r.body.json == nullptr) {
                QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: json error: %s", desc,
                                 M_json_errcode_to_str(je));
                r.result = QX_EPE_RES_ERROR;
            }
        } else {
            size_t skip = 0;
            // Drops a UTF-8 byte order mark, which would otherwise become part of the first key.
            // The six-byte form is the same mark after being encoded to UTF-8 a second time.
            if (blen > 3 && M_mem_eq(body, "\xEF\xBB\xBF", 3))
                skip = 3;
            else if (blen > 6 && M_mem_eq(body, "\xC3\xAF\xC2\xBB\xC2\xBF", 6))
                skip = 6;
            r.body.text = M_parser_create(M_PARSER_FLAG_NONE);
            // The body is copied here because answer_done below releases the bytes it came from.
            M_parser_append(r.body.text, body + skip, blen - skip);
        }
    }
    answer_done(dev, msg);
    finish_read(dev, stop_timer, r.result);
    return r;
}

// For requests where only success matters. Unlike QX_epe_receive_raw it treats each status from
// 400 to 599 as a failure, so 404 and 408 end as ERROR here.
int QX_epe_receive_discard(QX_dev_t *dev, bool stop_timer, const char *desc)
{
    if (dev == nullptr)
        return QX_EPE_RES_ERROR;
    answer  msg;
    int     r      = read_message(dev, desc, &msg);
    int32_t status = msg.status;
    if (r == QX_EPE_RES_DONE && status >= 400 && status <= 599) {
        QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to receive %s: http error: (%u) %s", desc,
                         static_cast<unsigned>(status), answer_reason(msg));
        r = QX_EPE_RES_ERROR;
    }
    // Comes after the report, which still uses the reason text held by the answer.
    answer_done(dev, msg);
    finish_read(dev, stop_timer, r);
    return r;
}

// Adds pairs to out and leaves its result and status alone. A response that is not DONE adds
// nothing, and raw still has to be cleaned by its owner.
void QX_epe_parse_raw(QX_dev_t *dev, const QX_epe_raw_response_t *raw, QX_epe_response_t *out)
{
    if (raw == nullptr || out == nullptr || raw->result != QX_EPE_RES_DONE)
        return;
    switch (raw->content_type) {
        case QX_EPE_CONTENT_XML:
            if (raw->body.xml != nullptr)
                parse_xml(dev, out, raw->body.xml);
            break;
        case QX_EPE_CONTENT_JSON:
            // Only a top-level object has keys to walk; a bare value or an array gives no pairs.
            if (raw->body.json != nullptr && M_json_node_type(raw->body.json) == M_JSON_TYPE_OBJECT)
                walk_json(dev, out, raw->body.json, nullptr, 0);
            break;
        default:
            if (raw->body.text != nullptr)
                parse_text(dev, out, raw->body.text);
            break;
    }
}

QX_epe_response_t QX_epe_receive(QX_dev_t *dev, bool stop_timer, const char *desc)
{
    QX_epe_response_t     out{};
    QX_epe_raw_response_t raw = QX_epe_receive_raw(dev, stop_timer, desc);
    out.result                = raw.result;
    out.status                = raw.status;
    QX_epe_parse_raw(dev, &raw, &out);
    // The pairs are copies, so the raw body can go before they are handed out. The caller ends the
    // result with QX_epe_response_clean.
    QX_epe_raw_response_clean(&raw);
    return out;
}

bool QX_epe_parse_page_events(M_xml_node_t *doc, M_hash_dict_t **events)
{
    *events = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    size_t         n     = 0;
    M_xml_node_t **codes = M_xml_xpath(doc, "//response/code", 0, &n);
    for (size_t i = 0; i < n; i++) {
        const char *t = M_xml_xpath_text_first(codes[i], "text()");
        // Codes share the key "response". The table keeps several values for a key, so a second
        // code does not replace the first.
        if (!M_str_isempty(t))
            M_hash_dict_insert(*events, "response", t);
    }
    M_free(codes);
    M_xml_node_t **evs = M_xml_xpath(doc, "//event[@page]", 0, &n);
    bool           ok  = true;
    for (size_t i = 0; i < n && ok; i++) {
        char *page = nullptr;
        if (M_textcodec_decode(&page, M_xml_node_attribute(evs[i], "page"), M_TEXTCODEC_EHANDLER_FAIL,
                               M_TEXTCODEC_PERCENT_URL) != M_TEXTCODEC_ERROR_SUCCESS) {
            M_free(page);
            ok = false;
            // One page name that cannot be decoded fails the whole answer. The events gathered so
            // far stay in *events, which the caller must destroy in either case.
            break;
        }
        const char *path = page;
        const char *cut  = M_str_str(page, "page/show?path=");
        // Only what follows the marker is the page: "page/show?path=a.html" gives "a.html". A name
        // without the marker is used whole.
        if (cut != nullptr)
            path = cut + M_str_len("page/show?path=");
        const char   *val   = nullptr;
        // Only the first child is looked at: its own text if it is a text node, otherwise the
        // first text found directly in that element.
        M_xml_node_t *first = M_xml_node_num_children(evs[i]) > 0 ? M_xml_node_child(evs[i], 0) : nullptr;
        if (first != nullptr)
            val = M_xml_node_type(first) == M_XML_NODE_TYPE_TEXT ? M_xml_node_text(first)
                                                                 : M_xml_xpath_text_first(first, "text()");
        if (!M_str_isempty(path) && !M_str_isempty(val))
            M_hash_dict_insert(*events, path, val);
        M_free(page);
    }
    M_free(evs);
    return ok;
}

QX_epe_ev_response_t QX_epe_receive_page_events(QX_dev_t *dev, bool stop_timer, const char *desc)
{
    QX_epe_ev_response_t  out{};
    QX_epe_raw_response_t raw = QX_epe_receive_raw(dev, stop_timer, desc);
    out.result                = raw.result;
    out.status                = raw.status;
    // An answer that is not XML, or has no body, stays DONE with events left NULL.
    if (raw.result == QX_EPE_RES_DONE && raw.content_type == QX_EPE_CONTENT_XML && raw.body.xml != nullptr) {
        if (!QX_epe_parse_page_events(raw.body.xml, &out.events)) {
            QX_epe_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to decode query string");
            out.result = QX_EPE_RES_ERROR;
        }
    }
    QX_epe_raw_response_clean(&raw);
    return out;
}

// The content type selects how the body is freed, so it must not be changed after the body was
// made. The pointer is cleared afterwards, which makes a second call harmless.
void QX_epe_raw_response_clean(QX_epe_raw_response_t *r)
{
    if (r == nullptr)
        return;
    if (r->content_type == QX_EPE_CONTENT_XML)
        M_xml_node_destroy(r->body.xml);
    else if (r->content_type == QX_EPE_CONTENT_JSON)
        M_json_node_destroy(r->body.json);
    else
        M_parser_destroy(r->body.text);
    r->body.text = nullptr;
}

// Frees the tables but leaves result and status readable.
void QX_epe_response_clean(QX_epe_response_t *r)
{
    if (r == nullptr)
        return;
    M_hash_dict_destroy(r->values);
    M_hash_dict_destroy(r->tags);
    r->values = nullptr;
    r->tags   = nullptr;
}

void QX_epe_ev_response_clean(QX_epe_ev_response_t *r)
{
    if (r == nullptr)
        return;
    M_hash_dict_destroy(r->events);
    r->events = nullptr;
}

// Turns the file kept in the driver store into an XML document that the caller owns. On NULL the
// reason is in the error buffer. The checks run from name to data, length and type, so that each
// later message can name the file.
M_xml_node_t *QX_epe_bin_to_xml(QX_dev_t *dev, char *error, size_t error_len)
{
    if (error == nullptr || error_len == 0) {
        QX_epe_log_error(dev, QX_RESULT_INVALIDUSE, "missing internal error buffer");
        return nullptr;
    }
    // Cleared first, so an old text cannot be mistaken for a failure of this call.
    error[0] = '\0';
    if (dev == nullptr || dev->driver_store == nullptr) {
        M_snprintf(error, error_len, "missing file");
        return nullptr;
    }
    const char *name = nullptr;
    if (!M_hash_multi_u64_get_str(dev->driver_store, QX_EPE_KEY_FILE_PATH, &name) || M_str_isempty(name)) {
        M_snprintf(error, error_len, "missing file");
        return nullptr;
    }
    const uint8_t *data  = nullptr;
    size_t         dlen  = 0;
    uint64_t       len   = 0;
    int64_t        ctype = 0;
    if (!M_hash_multi_u64_get_bin(dev->driver_store, QX_EPE_KEY_FILE_DATA, &data, &dlen) || data == nullptr) {
        M_snprintf(error, error_len, "file data missing (file: %s)", name);
        return nullptr;
    }
    if (!M_hash_multi_u64_get_uint(dev->driver_store, QX_EPE_KEY_FILE_LEN, &len) || len == 0) {
        M_snprintf(error, error_len, "file data length missing (file: %s)", name);
        return nullptr;
    }
    if (!M_hash_multi_u64_get_int(dev->driver_store, QX_EPE_KEY_FILE_CTYPE, &ctype)) {
        M_snprintf(error, error_len, "file data content type missing (file: %s)", name);
        return nullptr;
    }
    // The file must have been stored as binary; whether it is really XML is decided below by its
    // first bytes.
    if (ctype != QX_EPE_CONTENT_BINARY) {
        M_snprintf(error, error_len, "invalid content type of %s (file: %s)",
                   QX_epe_content_type_to_string(static_cast<int32_t>(ctype)), name);
        return nullptr;
    }
    // The length is stored apart from the data, so it is cut to what is really there before
    // anything is read.
    if (len > dlen)
        len = dlen;
    // More than 5 bytes are required, so the comparison stays inside the data and something
    // follows the marker.
    if (len > 5 && M_str_caseeq_max(reinterpret_cast<const char *>(data), "<?xml", 5)) {
        M_xml_error_t xe  = M_XML_ERROR_SUCCESS;
        M_xml_node_t *doc = M_xml_read(reinterpret_cast<const char *>(data), static_cast<size_t>(len), k_xml_read,
                                       nullptr, &xe, nullptr, nullptr);
        if (doc == nullptr)
            M_snprintf(error, error_len, "failed to parse XML doc (%s) (file: %s)", M_xml_errcode_to_str(xe), name);
        return doc;
    }
    M_snprintf(error, error_len, "file is not XML (file: %s)", name);
    return nullptr;
}

// ---- reports ----

void QX_epe_log_error(QX_dev_t *dev, QX_result_t result, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vp(dev, result, fmt, ap);
    va_end(ap);
}

void QX_epe_log_tags(QX_dev_t *dev, uint32_t level, const char *title, const M_hash_dict_t *tlv)
{
    QX_dev_log(dev, level, "%s", title != nullptr ? title : "");
    if (tlv == nullptr)
        return;
    M_hash_dict_enum_t *e = nullptr;
    const char         *k = nullptr;
    const char         *v = nullptr;
    M_hash_dict_enumerate(tlv, &e);
    while (M_hash_dict_enumerate_next(tlv, e, &k, &v)) {
        // The values are hex digits, two to a byte, so "9F0206" is logged with a length of 3.
        size_t   bytes = M_str_len(v) / 2;
        uint64_t tag   = 0;
        M_str_to_uint64_ex(k, M_str_len(k), 16, &tag, nullptr);
        if (M_tlv_tag_masked(static_cast<uint32_t>(tag))) {
            M_buf_t *b = M_buf_create();
            // The replacement is made from the length alone, so the value of a masked tag does not
            // reach the log.
            QZ_mask_add_hidden(b, M_str_len(v));
            char *hidden = M_buf_finish_str(b, nullptr);
            QX_dev_log(dev, level, "  %s (len=%d): %s", k, static_cast<int>(bytes), hidden);
            M_free(hidden);
        } else {
            QX_dev_log(dev, level, "  %s (len=%d): %s", k, static_cast<int>(bytes), v);
        }
    }
    M_hash_dict_enumerate_free(e);
}

// Turns a status from the terminal into a fixed English text and a result code. *code is set on
// every path, first to a fallback chosen by the step and then to something more exact if the
// status allows it. The returned text is static and must not be freed.
const char *QX_epe_stat_to_msg(const char *status, QX_result_t *code, QX_dev_t *dev, const char *step)
{
    bool cless = M_str_caseeq(step, "CLEMV") || M_str_caseeq(step, "CLMSD") || M_str_caseeq(step, "MOBILE CLESS");
    QX_result_t fallback = QX_RESULT_GENERICFAIL;
    if (M_str_caseeq(step, "StartEMV") || M_str_caseeq(step, "ContinueEMV"))
        fallback = QX_RESULT_FAILURE_ICC;
    else if (cless)
        fallback = QX_RESULT_FAILURE_CLESS;

    QX_result_t dummy = QX_RESULT_NONE;
    // A caller that wants only the text may pass NULL; the lines below can then write without
    // testing.
    if (code == nullptr)
        code = &dummy;
    *code = fallback;
    if (M_str_isempty(status))
        return "status code was missing";
    if (!M_str_isnum(status))
        return "status code was invalid (not an integer)";
    uint64_t v = 0;
    // Digits alone can still be too large for 64 bits, so a failed conversion counts as an unknown
    // status.
    if (M_str_to_uint64_ex(status, M_str_len(status), 10, &v, nullptr) != M_STR_INT_SUCCESS)
        return "unrecognized error code";

    struct row {
        uint64_t    status;
        const char *text;
        QX_result_t code; // NONE: not decisive
    };
    // From 128 on the numbers are sums: 128 declined, 129 approved, 130 go online, plus 4 for
    // "advice required" and 8 for "bad data returned". So 142 is 130 + 4 + 8. Going online counts
    // as SUCCESS, because the card step itself worked.
    static constexpr row rows[] = {
        {0, "success", QX_RESULT_SUCCESS},
        {1, "generic error", QX_RESULT_NONE},
        {10, "card blocked", QX_RESULT_CARDAPPBLOCKED},
        {24, "no matching AID", QX_RESULT_UNSUPPORTEDCARD},
        {25, "bad insert / premature removal", QX_RESULT_NONE},
        {31, "selected app blocked", QX_RESULT_CARDAPPBLOCKED},
        {66, "EMV_CONF.XML or EMV_CAPK.XML formatted incorrectly or corrupted", QX_RESULT_DEVICENOTLOADED},
        {80, "invalid EMV or encryption configuration", QX_RESULT_DEVICE_ERROR},
        {81, "card removed prematurely", QX_RESULT_CARDREMOVED},
        {82, "bad ATR", QX_RESULT_NONE},
        {83, "tried to run EMV step out-of-order", QX_RESULT_NONE},
        {84, "TIMEOUT", QX_RESULT_TIMEOUT},
        {88, "P2P encryption failed", QX_RESULT_DEVICE_ERROR},
        {89, "missing/bad parameter", QX_RESULT_NONE},
        {128, "card declined (AAC)", QX_RESULT_CARDDECLINE},
        {129, "card approved (TC)", QX_RESULT_SUCCESS},
        {130, "go online (ARQC)", QX_RESULT_SUCCESS},
        {132, "card declined / advice required (AAC)", QX_RESULT_CARDDECLINE},
        {133, "card approved / advice required (TC)", QX_RESULT_SUCCESS},
        {134, "go online / advice required (ARQC)", QX_RESULT_SUCCESS},
        {136, "card declined / bad data returned (AAC)", QX_RESULT_CARDDECLINE},
        {137, "card approved / bad data returned (TC)", QX_RESULT_SUCCESS},
        {138, "go online / bad data returned (ARQC)", QX_RESULT_SUCCESS},
        {140, "card declined / advice required / bad data returned (AAC)", QX_RESULT_CARDDECLINE},
        {141, "card approved / advice required / bad data returned (TC)", QX_RESULT_SUCCESS},
        {142, "go online / advice required / bad data returned (ARQC)", QX_RESULT_SUCCESS},
    };
    // Kept out of the table because its meaning depends on the step: a tap that is refused is a
    // contactless failure, not an unsupported card.
    if (v == 11) {
        if (cless) {
            *code = QX_RESULT_FAILURE_CLESS;
            return "non-EMV card not allowed for tap";
        }
        *code = QX_RESULT_UNSUPPORTEDCARD;
        return "unsupported card";
    }
    // Also depends on more than the number: with key_slot1 set on the device this status is taken
    // as a cancel, otherwise as a missing PIN key.
    if (v == 85) {
        QX_epe_data_t *d = QX_epe_data(dev);
        if (d != nullptr && d->key_slot1) {
            *code = QX_RESULT_CANCEL;
            return "CANCELLED";
        }
        *code = QX_RESULT_DEVICE_ERROR;
        return "No PIN key loaded in device";
    }
    for (const row &r : rows) {
        if (r.status == v) {
            // NONE keeps the fallback, so status 82 during "StartEMV" reports "bad ATR" with
            // QX_RESULT_FAILURE_ICC.
            if (r.code != QX_RESULT_NONE)
                *code = r.code;
            return r.text;
        }
    }
    return "unrecognized error code";
}

// ---- texts ----

char *QX_epe_trim_lines_max(const char *text)
{
    if (M_str_isempty(text))
        return nullptr;
    M_buf_t *b = M_buf_create();
    for (const char *p = text; *p != '\0'; p++) {
        // Only a "\r" directly before "\n" is dropped; the "\n" is added in the next round, and a
        // lone "\r" is kept.
        if (p[0] == '\r' && p[1] == '\n')
            continue;
        M_buf_add_byte(b, static_cast<unsigned char>(*p));
    }
    char  *all   = M_buf_finish_str(b, nullptr);
    // Counts one line more than there are newlines, so a text that ends in a newline has an empty
    // last line, which takes one of the six places.
    size_t lines = 1;
    for (const char *p = all; *p != '\0'; p++)
        lines += *p == '\n' ? 1 : 0;
    const char *start = all;
    // Keeps the last six lines: with 8 lines it steps over 2. That many newlines are known to
    // exist, so M_str_chr does not return NULL here.
    for (size_t skip = lines > 6 ? lines - 6 : 0; skip > 0; skip--)
        start = M_str_chr(start, '\n') + 1;
    char *out = M_strdup(start);
    M_free(all);
    return out;
}

// Makes a quoted title in mixed case: "PAYMENT ok" becomes "Payment OK" with the double quotes as
// part of the text. An empty input gives NULL, otherwise the caller frees the result.
char *QX_epe_strdup_nice(const char *text)
{
    if (M_str_isempty(text))
        return nullptr;
    char  *s   = M_strdup(text);
    size_t len = M_str_len(s);
    bool   start = true;
    for (size_t i = 0; i < len; i++) {
        if (M_chr_isspace(s[i])) {
            start = true;
            continue;
        }
        s[i]  = start ? M_chr_toupper(s[i]) : M_chr_tolower(s[i]);
        start = false;
    }
    // Abbreviations that the loop above has turned into "Ebt" or "Pin" and that are to stand in
    // capitals.
    static const char *const upper[] = {"EBT", "OK", "SVP", "PF", "POS", "PIN", "NIP"};
    for (size_t i = 0; i < len; i++) {
        // Only the start of a word is compared, so letters inside a longer word are left alone.
        if (i > 0 && !M_chr_isspace(s[i - 1]))
            continue;
        for (const char *w : upper) {
            size_t wl = M_str_len(w);
            // The word must also end there: "pin" and "pin," become capitals, while "pins" stays
            // "Pins". At the end of the text s[i + wl] is the closing NUL.
            if (i + wl <= len && M_str_caseeq_start(s + i, w) && word_end(s[i + wl])) {
                for (size_t j = 0; j < wl; j++)
                    s[i + j] = w[j];
            }
        }
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_byte(b, '"');
    M_buf_add_str(b, s);
    M_buf_add_byte(b, '"');
    M_free(s);
    return M_buf_finish_str(b, nullptr);
}

// Fills the title and the amount for a form. The values carry their own double quotes, as the form
// variables are quoted strings.
void QX_epe_set_type_and_amount_strings(M_hash_dict_t *variables, QX_dev_t *dev)
{
    if (variables == nullptr || dev == nullptr || dev->driver_store == nullptr)
        return;
    uint64_t type   = 0;
    uint64_t amount = 0;
    // A missing entry leaves the 0 set above, which means "not known" for both.
    M_hash_multi_u64_get_uint(dev->driver_store, QX_EPE_KEY_TRANTYPE, &type);
    M_hash_multi_u64_get_uint(dev->driver_store, QX_EPE_KEY_AMOUNT, &amount);
    if (type != 0) {
        char *nice = QX_epe_strdup_nice(QX_trantype_to_str(QX_dev_get_current_language(dev), static_cast<int>(type)));
        QX_epe_set_if_not_empty(variables, "form.Title", nice);
        M_free(nice);
    }
    char buf[64];
    // The amount is in cents: 1205 gives "$12.05" and 5 gives "$0.05", both inside double quotes.
    if (amount != 0)
        M_snprintf(buf, sizeof(buf), "\"$%llu.%02llu\"", static_cast<unsigned long long>(amount / 100),
                   static_cast<unsigned long long>(amount % 100));
    else
        M_snprintf(buf, sizeof(buf), "\" \"");
    // Written for a zero amount too, as a quoted space, so that an amount put there earlier does
    // not remain.
    M_hash_dict_insert(variables, "dollarAmount", buf);
}

// An empty value removes the key instead of being skipped, so a reused table does not keep an
// older value.
void QX_epe_set_if_not_empty(M_hash_dict_t *dict, const char *key, const char *value)
{
    if (dict == nullptr || key == nullptr)
        return;
    if (M_str_isempty(value))
        M_hash_dict_remove(dict, key);
    else
        M_hash_dict_insert(dict, key, value);
}

bool QX_epe_can_pretty_pole(QX_dev_t *dev)
{
    QX_epe_data_t *d = QX_epe_data(dev);
    if (d == nullptr)
        return false;
    // True from version 1.20 on: 1.19 fails, 1.20 and 2.0 pass.
    return d->app_ver[0] >= 2 || (d->app_ver[0] == 1 && d->app_ver[1] >= 20);
}

// A mode that is neither development nor production gives the bare model name.
const char *QX_epe_model_to_str(const QX_epe_data_t *data)
{
    if (data == nullptr)
        return "Unknown";
    bool dev  = data->mode == QX_EPE_MODE_DEVELOPMENT;
    bool prod = data->mode == QX_EPE_MODE_PRODUCTION;
    switch (data->model) {
        case QX_EPE_MODEL_LUXE6000:
            return dev ? "LUXE6000 (dev)" : prod ? "LUXE6000 (prod)" : "LUXE6000";
        case QX_EPE_MODEL_LUXE8000:
            return dev ? "LUXE8000 (dev)" : prod ? "LUXE8000 (prod)" : "LUXE8000";
        default:
            return "Unknown";
    }
}

// A double quote would end the quoted string a form variable is made of, so a text that contains
// one is reported.
bool QX_epe_text_unsafe(const char *text) { return text != nullptr && M_str_chr(text, '"') != nullptr; }

// Refuses names that could leave the upload directory: absolute ones, ones with a backslash, and
// ones with ".." as a path element. An empty name is refused as well.
bool QX_epe_upload_name_unsafe(const char *name)
{
    if (M_str_isempty(name))
        return true;
    if (name[0] == '/' || M_str_chr(name, '\\') != nullptr)
        return true;
    // ".." as a whole path element.
    for (const char *p = name; (p = M_str_str(p, "..")) != nullptr; p += 2) {
        // Both sides have to be element borders: "a/../b" is refused, while "a..b" and "..." pass.
        // The test for the start comes first, so p[-1] is not read before the name.
        bool at_start = p == name || p[-1] == '/';
        bool at_end   = p[2] == '\0' || p[2] == '/';
        if (at_start && at_end)
            return true;
    }
    return false;
}

// Chooses the directory by platform first and model second, so new_platform overrides the model.
// The caller frees the path.
char *QX_epe_build_path(QX_dev_t *dev, const char *name)
{
    QX_epe_data_t *d   = QX_epe_data(dev);
    const char    *dir = "Stock/files/";
    if (d != nullptr && d->new_platform)
        dir = "pinpad/files/";
    else if (d != nullptr && d->model == QX_EPE_MODEL_LUXE6000)
        dir = "Stock62/files/";
    char *out = nullptr;
    // Compared without regard to case but written in the fixed spelling, so "welcome.PNG" still
    // yields "Welcome.png". The two white list files go to "pinpad/files/" whatever directory was
    // chosen.
    if (M_str_caseeq(name, "Welcome.png"))
        M_asprintf(&out, "%sWelcome.png", dir);
    else if (M_str_caseeq(name, "WhiteList.xml"))
        M_asprintf(&out, "pinpad/files/WhiteList.xml");
    else if (M_str_caseeq(name, "WhiteList.xml.sig"))
        M_asprintf(&out, "pinpad/files/WhiteList.xml.sig");
    else
        M_asprintf(&out, "%s%s", dir, name != nullptr ? name : "");
    return out;
}

// Gives the request path that sets the terminal's clock, in UTC, or NULL for a time of 0 or less.
// The caller frees it.
char *QX_epe_datetime_path(int64_t epoch_s)
{
    if (epoch_s <= 0)
        return nullptr;
    M_time_tm_t tm{};
    M_time_togm(static_cast<M_time_t>(epoch_s), &tm);
    char *out = nullptr;
    // The "%%20" prints as "%20", the encoded space between date and time: 86400 gives
    // "date=1970-01-02%2000:00:00".
    M_asprintf(&out, "platform/date/set?date=%04lld-%02lld-%02lld%%20%02lld:%02lld:%02lld",
               static_cast<long long>(tm.year), static_cast<long long>(tm.month), static_cast<long long>(tm.day),
               static_cast<long long>(tm.hour), static_cast<long long>(tm.min), static_cast<long long>(tm.sec));
    return out;
}

} // extern "C"
