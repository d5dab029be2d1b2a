// HTTP reading against http-parser: plain, chunked and multipart messages,
// whole and in 64-byte slices; and writing requests with the simple writer.
#include <benchmark/benchmark.h>

#include <quarnix/formats/m_http.h>
#include <quarnix/base/m_mem.h>

#include <http_parser.h>

#include <string>

namespace {

// Generates three kinds of HTTP message and times two parsers on them, then times building a
// request. Kind 0 is a request with a 512-byte body, kind 1 a chunked response, and any other kind
// a two-part multipart request. Each read benchmark makes its message before the timed loop and
// feeds it whole or in slices, with callbacks adding to a counts object passed through the
// parser's user pointer. The write benchmark is separate and shares none of this.
std::string make_message(int kind)
{
    std::string headers = "Host: payments.example.com:8443\r\nUser-Agent: terminal/4.2\r\n"
                          "Accept: application/json, text/plain;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n"
                          "Connection: keep-alive\r\nX-Request-Id: 5e1c2a1b-77f3-4e0c-9a44-2f6f1a9b0c3d\r\n";
    std::string body(512, 'a');
    switch (kind) {
        case 0:
            return "POST /v1/transactions?merchant=1234&lane=7 HTTP/1.1\r\n" + headers +
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body;
        case 1: {
            std::string msg = "HTTP/1.1 200 OK\r\n" + headers + "Transfer-Encoding: chunked\r\n\r\n";
            // Chunk sizes are hexadecimal, so 80 announces the 128 bytes that follow; the two must
            // change together. Four chunks give 512 bytes, the same payload as kind 0.
            for (int i = 0; i < 4; i++)
                msg += "80\r\n" + std::string(128, 'b') + "\r\n";
            // The zero-size chunk and the empty line after it end the message.
            return msg + "0\r\n\r\n";
        }
        default: {
            // Delimiter lines put two dashes before the boundary named in the header, and the last
            // one also has two after it. The body is assembled first because Content-Length needs
            // its final size.
            std::string mp = "--BoUnDaRy1234\r\nContent-Disposition: form-data; name=\"receipt\"\r\n"
                             "Content-Type: text/plain\r\n\r\n" + body +
                             "\r\n--BoUnDaRy1234\r\nContent-Disposition: form-data; name=\"sig\"\r\n\r\n" +
                             std::string(256, 's') + "\r\n--BoUnDaRy1234--\r\n";
            return "POST /upload HTTP/1.1\r\n" + headers +
                   "Content-Type: multipart/form-data; boundary=BoUnDaRy1234\r\nContent-Length: " +
                   std::to_string(mp.size()) + "\r\n\r\n" + mp;
        }
    }
}

// Totals run on across iterations and are never reset; they give the callbacks some work and a
// result to keep alive.
struct counts {
    size_t bytes   = 0;
    size_t headers = 0;
};

M_http_reader_callbacks_t our_callbacks()
{
    // The lambdas capture nothing, so they convert to plain function pointers and reach the
    // counters through their last argument. Body, chunk and multipart data arrive through separate
    // callbacks, and all three add to bytes.
    M_http_reader_callbacks_t c{};
    c.header = [](const char *, const char *, void *t) {
        static_cast<counts *>(t)->headers++;
        return M_HTTP_ERROR_SUCCESS;
    };
    c.body = [](const unsigned char *, size_t len, void *t) {
        static_cast<counts *>(t)->bytes += len;
        return M_HTTP_ERROR_SUCCESS;
    };
    c.chunk_data = [](const unsigned char *, size_t len, size_t, void *t) {
        static_cast<counts *>(t)->bytes += len;
        return M_HTTP_ERROR_SUCCESS;
    };
    c.multipart_data = [](const unsigned char *, size_t len, size_t, void *t) {
        static_cast<counts *>(t)->bytes += len;
        return M_HTTP_ERROR_SUCCESS;
    };
    return c;
}

void BM_quarnix_read(benchmark::State &state)
{
    std::string               msg   = make_message(static_cast<int>(state.range(0)));
    // A slice argument of 0 means the whole message in one call.
    size_t                    slice = state.range(1) == 0 ? msg.size() : static_cast<size_t>(state.range(1));
    M_http_reader_callbacks_t cbs   = our_callbacks();
    counts                    cnt;
    std::string               pending;
    pending.reserve(msg.size());
    for (auto _ : state) {
        M_http_reader_t *r   = M_http_reader_create(&cbs, 0, &cnt);
        M_http_error_t   res = M_HTTP_ERROR_MOREDATA;
        if (slice >= msg.size()) {
            res = M_http_reader_read(r, reinterpret_cast<const unsigned char *>(msg.data()), msg.size(), nullptr);
        } else {
            pending.clear();
            for (size_t off = 0; off < msg.size(); off += slice) {
                // The reader may consume less than it is given, so unread bytes stay in pending
                // and the next slice is added behind them. If 50 of 64 bytes are used, 14 remain
                // and the next call sees 78. append stops at the end of msg, so the last slice may
                // be shorter.
                pending.append(msg, off, slice);
                size_t used = 0;
                res = M_http_reader_read(r, reinterpret_cast<const unsigned char *>(pending.data()), pending.size(),
                                         &used);
                pending.erase(0, used);
            }
        }
        // Only the result of the last read counts; a sliced message is expected to report that
        // more data is needed before then.
        if (res != M_HTTP_ERROR_SUCCESS)
            state.SkipWithError("read failed");
        M_http_reader_destroy(r);
    }
    benchmark::DoNotOptimize(cnt.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// http-parser may deliver one header value in several pieces when a slice cuts it, so the header
// count can be higher for sliced input.
int hp_header(http_parser *p, const char *, size_t)
{
    static_cast<counts *>(p->data)->headers++;
    return 0;
}

// For multipart messages http-parser passes the raw body here, boundaries and part headers
// included, because it does not split parts.
int hp_body(http_parser *p, const char *, size_t len)
{
    static_cast<counts *>(p->data)->bytes += len;
    return 0;
}

int hp_done(http_parser *p)
{
    (void)p;
    return 0;
}

void BM_httpparser_read(benchmark::State &state)
{
    std::string msg   = make_message(static_cast<int>(state.range(0)));
    size_t      slice = state.range(1) == 0 ? msg.size() : static_cast<size_t>(state.range(1));
    // Kind 1 is the only response, and the parser type must match the message's start line.
    bool        resp  = state.range(0) == 1;
    http_parser_settings settings{};
    settings.on_header_value     = hp_header;
    settings.on_body             = hp_body;
    settings.on_message_complete = hp_done;
    counts      cnt;
    http_parser parser;
    for (auto _ : state) {
        // One parser struct is reused and reset for each message, whereas the quarnix benchmark
        // creates and destroys a reader every time.
        http_parser_init(&parser, resp ? HTTP_RESPONSE : HTTP_REQUEST);
        parser.data = &cnt;
        for (size_t off = 0; off < msg.size(); off += slice) {
            size_t n = std::min(slice, msg.size() - off);
            // http-parser keeps its state between calls and takes in every byte, so no pending
            // buffer is needed; a smaller count means an error.
            if (http_parser_execute(&parser, &settings, msg.data() + off, n) != n)
                state.SkipWithError("parse failed");
        }
    }
    benchmark::DoNotOptimize(cnt.bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void message_args(benchmark::internal::Benchmark *b)
{
    // The argument order must match the reads of state.range: kind first, then slice. Three kinds
    // by two slices make six runs per parser, each with the same fixed iteration count.
    b->ArgNames({"kind", "slice"});
    for (int kind : {0, 1, 2})
        for (int slice : {0, 64})
            b->Args({kind, slice});
    b->Iterations(100000);
}

BENCHMARK(BM_quarnix_read)->Apply(message_args);
BENCHMARK(BM_httpparser_read)->Apply(message_args);

void BM_quarnix_write_request(benchmark::State &state)
{
    // The extra headers are built once outside the loop, so only the writing of the request is
    // timed.
    M_hash_dict_t *hdrs = M_hash_dict_create(8, 75, M_HASH_DICT_KEYS_ORDERED | M_HASH_DICT_MULTI_VALUE);
    M_hash_dict_insert(hdrs, "Accept", "application/json");
    M_hash_dict_insert(hdrs, "X-Request-Id", "5e1c2a1b-77f3-4e0c-9a44-2f6f1a9b0c3d");
    M_hash_dict_insert(hdrs, "Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    std::string body(512, 'a');
    for (auto _ : state) {
        size_t         len = 0;
        unsigned char *out = M_http_simple_write_request(
            M_HTTP_METHOD_POST, "payments.example.com", 8443, "/v1/transactions?merchant=1234", "terminal/4.2",
            "application/json", hdrs, reinterpret_cast<const unsigned char *>(body.data()), body.size(), nullptr,
            &len);
        benchmark::DoNotOptimize(out);
        // Each call returns a new buffer that the caller must release, so the timing includes its
        // allocation and freeing.
        M_free(out);
    }
    M_hash_dict_destroy(hdrs);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_quarnix_write_request)->Iterations(100000);

} // namespace

BENCHMARK_MAIN();
