// Records every callback of the incremental HTTP reader as text, joining
// consecutive data pieces, so that reads of the same bytes in different
// slices can be compared.
#ifndef TESTS_QUARNIX_FORMATS_HTTP_HTTP_RECORDER_HPP
#define TESTS_QUARNIX_FORMATS_HTTP_HTTP_RECORDER_HPP

#include <quarnix/formats/m_http.h>

#include <algorithm>
#include <string>
#include <vector>

namespace http_test {

// Passed to the reader as its thunk, so it must outlive the reader. Events are kept in the order
// of the calls, and equality of two lists means equal callbacks apart from how data was cut up.
struct recorder {
    std::vector<std::string> events;

    // Joins a piece to the last event only if kind and index agree. Body pieces "ab" and "cd" in a
    // row give one "body(-1)=abcd"; any other event between them starts a new entry. Data without
    // an index uses -1.
    void data(const char *kind, const unsigned char *d, size_t len, long idx)
    {
        std::string head = std::string(kind) + "(" + std::to_string(idx) + ")=";
        // A search from position 0 backwards tests for a prefix only. The closing bracket and
        // equals sign in the head keep index 1 from matching index 11.
        if (!events.empty() && events.back().rfind(head, 0) == 0) {
            // The length is given, so zero bytes within the data are kept.
            events.back().append(reinterpret_cast<const char *>(d), len);
            return;
        }
        events.push_back(head + std::string(reinterpret_cast<const char *>(d), len));
    }
    // Adds a separate entry each time, so a callback made twice by mistake shows as a difference.
    void ev(std::string s) { events.push_back(std::move(s)); }

    static recorder *me(void *t) { return static_cast<recorder *>(t); }
    // A null pointer becomes a visible word, which keeps it apart from an empty string and avoids
    // building std::string from null.
    static std::string s(const char *p) { return p != nullptr ? p : "<null>"; }

    // The lambdas capture nothing, as they must to become plain function pointers, and reach the
    // recorder through the thunk. Each returns success, so a reading that stops does so because of
    // the reader and not because of a callback.
    static M_http_reader_callbacks_t callbacks()
    {
        M_http_reader_callbacks_t c{};
        // The enums are written as numbers, so an expected start event must use the numeric values
        // of type, version and method.
        c.start = [](M_http_message_type_t type, M_http_version_t version, M_http_method_t method, const char *uri,
                     uint32_t code, const char *reason, void *t) {
            me(t)->ev("start " + std::to_string(type) + " " + std::to_string(version) + " " +
                      std::to_string(method) + " " + s(uri) + " " + std::to_string(code) + " " + s(reason));
            return M_HTTP_ERROR_SUCCESS;
        };
        // The full form and the single form of a header get different labels, so a test can tell
        // which callback ran and in what order.
        c.header_full = [](const char *k, const char *v, void *t) {
            me(t)->ev("header_full " + s(k) + ": " + s(v));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.header = [](const char *k, const char *v, void *t) {
            me(t)->ev("header " + s(k) + ": " + s(v));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.header_done = [](M_http_data_format_t f, void *t) {
            me(t)->ev("header_done " + std::to_string(f));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.body = [](const unsigned char *d, size_t l, void *t) {
            me(t)->data("body", d, l, -1);
            return M_HTTP_ERROR_SUCCESS;
        };
        c.body_done = [](void *t) {
            me(t)->ev("body_done");
            return M_HTTP_ERROR_SUCCESS;
        };
        c.chunk_extensions = [](const char *k, const char *v, size_t i, void *t) {
            me(t)->ev("chunk_ext(" + std::to_string(i) + ") " + s(k) + "=" + s(v));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.chunk_extensions_done = [](size_t i, void *t) {
            me(t)->ev("chunk_ext_done(" + std::to_string(i) + ")");
            return M_HTTP_ERROR_SUCCESS;
        };
        // The chunk index goes into the head, so data of neighbouring chunks is not joined even
        // with no event between them.
        c.chunk_data = [](const unsigned char *d, size_t l, size_t i, void *t) {
            me(t)->data("chunk", d, l, static_cast<long>(i));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.chunk_data_done = [](size_t i, void *t) {
            me(t)->ev("chunk_done(" + std::to_string(i) + ")");
            return M_HTTP_ERROR_SUCCESS;
        };
        c.chunk_data_finished = [](void *t) {
            me(t)->ev("chunks_finished");
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_preamble = [](const unsigned char *d, size_t l, void *t) {
            me(t)->data("preamble", d, l, -1);
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_preamble_done = [](void *t) {
            me(t)->ev("preamble_done");
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_header_full = [](const char *k, const char *v, size_t i, void *t) {
            me(t)->ev("part_header_full(" + std::to_string(i) + ") " + s(k) + ": " + s(v));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_header = [](const char *k, const char *v, size_t i, void *t) {
            me(t)->ev("part_header(" + std::to_string(i) + ") " + s(k) + ": " + s(v));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_header_done = [](size_t i, void *t) {
            me(t)->ev("part_header_done(" + std::to_string(i) + ")");
            return M_HTTP_ERROR_SUCCESS;
        };
        // As with chunks, the part index keeps the data of different parts in separate entries.
        c.multipart_data = [](const unsigned char *d, size_t l, size_t i, void *t) {
            me(t)->data("part", d, l, static_cast<long>(i));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_data_done = [](size_t i, void *t) {
            me(t)->ev("part_done(" + std::to_string(i) + ")");
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_data_finished = [](void *t) {
            me(t)->ev("parts_finished");
            return M_HTTP_ERROR_SUCCESS;
        };
        // The member's spelling differs from the recorded label; expected events must say
        // "epilogue".
        c.multipart_epilouge = [](const unsigned char *d, size_t l, void *t) {
            me(t)->data("epilogue", d, l, -1);
            return M_HTTP_ERROR_SUCCESS;
        };
        c.multipart_epilouge_done = [](void *t) {
            me(t)->ev("epilogue_done");
            return M_HTTP_ERROR_SUCCESS;
        };
        c.trailer_full = [](const char *k, const char *v, void *t) {
            me(t)->ev("trailer_full " + s(k) + ": " + s(v));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.trailer = [](const char *k, const char *v, void *t) {
            me(t)->ev("trailer " + s(k) + ": " + s(v));
            return M_HTTP_ERROR_SUCCESS;
        };
        c.trailer_done = [](void *t) {
            me(t)->ev("trailer_done");
            return M_HTTP_ERROR_SUCCESS;
        };
        return c;
    }
};

// Holds copies, so it stays valid after the reader and the recorder are gone. The result code is
// that of the last read.
struct feed_result {
    M_http_error_t           res;
    std::vector<std::string> events;
    size_t                   used; /* bytes consumed in total */
};

// Feeds msg to a new reader in slices of at most `slice` bytes (0: whole),
// offering unused bytes again with the next slice, as a network caller does.
inline feed_result feed(const std::string &msg, size_t slice, uint32_t flags = 0)
{
    recorder                  rec;
    // Declared along with the recorder before the reader is made, so both are still there when the
    // reader is destroyed.
    M_http_reader_callbacks_t cbs = recorder::callbacks();
    M_http_reader_t          *r   = M_http_reader_create(&cbs, flags, &rec);
    // An empty message leaves the slice at 0, but the loop then does not run: the result is
    // MOREDATA with no events and nothing used.
    if (slice == 0)
        slice = msg.size();
    std::string    pending;
    size_t         off  = 0;
    size_t         used = 0;
    M_http_error_t res  = M_HTTP_ERROR_MOREDATA;
    while (off < msg.size()) {
        size_t n = std::min(slice, msg.size() - off);
        // Bytes the reader left are placed before the new slice. With slices of 4, a read that
        // takes 3 leaves 1, and the next read is offered 5.
        pending.append(msg, off, n);
        off += n;
        size_t got = 0;
        res        = M_http_reader_read(r, reinterpret_cast<const unsigned char *>(pending.data()), pending.size(),
                                        &got);
        // Counts only what the reader took; bytes still pending at the end are left out, so the
        // total can be smaller than the message.
        used += got;
        pending.erase(0, got);
        // These two results ask for more input. Any other one, plain success included, ends the
        // feeding, and the rest of the message is not offered.
        if (res != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE && res != M_HTTP_ERROR_MOREDATA)
            break;
    }
    M_http_reader_destroy(r);
    return {res, rec.events, used};
}

} // namespace http_test

#endif
