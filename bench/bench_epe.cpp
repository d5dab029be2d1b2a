// EPE driver codecs against minimal hand-written codecs of the same bytes:
//  - HTTP request writing (a GET with the driver's headers);
//  - HTTP answer reading and parsing (a 200 with a text body of key=value
//    lines) against a hand reader that finds the head, the status and
//    Content-Length and splits the lines;
//  - EPEMUX framing of a 4 KiB message at a peer size of 1 KiB, ACK by ACK;
//  - tar reading of an archive of 16 files of 1 KiB;
//  - XML and JSON answer parsing (reported, no peer).
#include <benchmark/benchmark.h>

#include "devices/drivers/epe/m_tar.h"
#include "devices/drivers/epe/qx_epe.h"
#include "devices/drivers/epe/qx_epe_mux.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A device with just the parts these benchmarks set up: a read parser, a result dictionary and
// driver data with request headers. dev.driver_data points at the data member of the same object,
// so a copied or moved fake would still point into the old one.
struct fake {
    QX_dev_t      dev{};
    QX_epe_data_t data{};
    fake()
    {
        dev.read_parser = M_parser_create(M_PARSER_FLAG_NONE);
        dev.result_dict = M_hash_dict_create(8, 75, 0);
        dev.driver_data = &data;
        // The headers keep their insertion order, and the inserts below follow the order of the
        // hand-written request. Reordering them would make the byte comparison in the write
        // benchmark fail.
        data.headers    = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        M_hash_dict_insert(data.headers, "Connection", "Keep-Alive");
        M_hash_dict_insert(data.headers, "Accept-Encoding", "identity");
        M_hash_dict_insert(data.headers, "Host", "10.0.0.7:80");
        M_hash_dict_insert(data.headers, "Date", "Tue, 15 Dec 2026 10:00:00 GMT");
    }
    ~fake()
    {
        // Only what the constructor created is released here; the driver data itself is a member
        // and needs no free.
        M_parser_destroy(dev.read_parser);
        M_hash_dict_destroy(dev.result_dict);
        M_hash_dict_destroy(data.headers);
    }
};

// ---- HTTP writing ----

// The writer leaves out a User-Agent line when the product has no name.
std::string ua_line()
{
    const char *ua = QX_get_product_desc();
    return (ua != nullptr && *ua != '\0') ? std::string("User-Agent: ") + ua + "\r\n" : std::string();
}

// The hand writer: one fixed format (buf of 512 bytes); the length written.
inline int hand_write(char *buf, const std::string &ua)
{
    // The path goes in as an argument because its "%2F" sequences would be read as conversions
    // inside the format string. Callers take the returned length as the number of bytes in buf,
    // and snprintf returns the full length even when it cuts the text, so a longer request needs a
    // larger buffer.
    return std::snprintf(buf, 512,
                         "GET /cgi-bin/%s HTTP/1.1\r\nConnection: Keep-Alive\r\nAccept-Encoding: identity\r\n"
                         "Host: 10.0.0.7:80\r\nDate: Tue, 15 Dec 2026 10:00:00 GMT\r\n%s"
                         "Content-Length: 0\r\nContent-Type: text/plain\r\n\r\n",
                         "file/get?path=pinpad%2Ffiles%2FEMV_CONF.XML", ua.c_str());
}

std::string hand_request()
{
    char      buf[512];
    const int n = hand_write(buf, ua_line());
    return std::string(buf, static_cast<size_t>(n));
}

// The driver's request is first compared with the hand-written one, and the benchmark is skipped
// with an error on any difference, so a timing is reported only for identical bytes. The
// comparison runs before the timed loop and adds nothing to the result.
void BM_http_write_epe(benchmark::State &st)
{
    fake f;
    {
        // Both sides must write the same bytes.
        size_t         n = 0;
        unsigned char *b = QX_epe_build_request(&f.dev, M_HTTP_METHOD_GET, "file/get?path=pinpad%2Ffiles%2FEMV_CONF.XML",
                                                QX_EPE_CONTENT_TEXT, nullptr, 0, &n);
        // A null result becomes an empty string, which then fails the comparison instead of being
        // read.
        std::string ours = b != nullptr ? std::string(reinterpret_cast<const char *>(b), n) : std::string();
        M_free(b);
        if (ours != hand_request()) {
            // Both requests go to stderr in brackets, so a stray or lacking line end at either end
            // shows up.
            std::fprintf(stderr, "[%s]\n[%s]\n", ours.c_str(), hand_request().c_str());
            st.SkipWithError("request bytes differ from the hand-written ones");
            return;
        }
    }
    for (auto _ : st) {
        size_t         n = 0;
        unsigned char *b = QX_epe_build_request(&f.dev, M_HTTP_METHOD_GET, "file/get?path=pinpad%2Ffiles%2FEMV_CONF.XML",
                                                QX_EPE_CONTENT_TEXT, nullptr, 0, &n);
        benchmark::DoNotOptimize(b);
        M_free(b);
    }
}

void BM_http_write_hand(benchmark::State &st)
{
    // The User-Agent line is looked up once, outside the loop; the loop only formats and copies.
    std::string ua = ua_line();
    for (auto _ : st) {
        char buf[512];
        int  n = hand_write(buf, ua);
        // The driver returns its request in allocated memory, so the hand side also pays for one
        // allocation and one free. The extra byte carries the NUL that snprintf wrote.
        char *out = static_cast<char *>(M_malloc(static_cast<size_t>(n) + 1));
        std::memcpy(out, buf, static_cast<size_t>(n) + 1);
        benchmark::DoNotOptimize(out);
        M_free(out);
    }
}

// ---- HTTP reading ----

std::string answer_text()
{
    std::string body;
    // Ten lines of 20 bytes and ten of 22, such as "key7=value number 7", make a body of 420
    // bytes. Content-Length is taken from the finished body, so the lines can change freely.
    for (int i = 0; i < 20; i++)
        body += "key" + std::to_string(i) + "=value number " + std::to_string(i) + "\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Keep-Alive\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One fake device serves all iterations, so each receive has to take exactly one answer out of the
// parser; bytes left behind would end up in front of the next one.
void BM_http_read_epe(benchmark::State &st)
{
    fake        f;
    std::string a = answer_text();
    {
        // Both sides must take the same 20 pairs.
        M_parser_append(f.dev.read_parser, reinterpret_cast<const unsigned char *>(a.data()), a.size());
        QX_epe_response_t r = QX_epe_receive(&f.dev, false, "bench");
        size_t            n = M_hash_dict_num_keys(r.values);
        // The count shows that no line was lost or merged, and key7 shows that a value containing
        // spaces arrives whole.
        bool same = n == 20 && M_str_eq(M_hash_dict_get_direct(r.values, "key7"), "value number 7");
        QX_epe_response_clean(&r);
        if (!same) {
            st.SkipWithError("answer values differ from the hand-read ones");
            return;
        }
    }
    for (auto _ : st) {
        M_parser_append(f.dev.read_parser, reinterpret_cast<const unsigned char *>(a.data()), a.size());
        QX_epe_response_t r = QX_epe_receive(&f.dev, false, "bench");
        benchmark::DoNotOptimize(r.values);
        // The response holds what was parsed, so it is cleaned in each round, in the check as well
        // as in the loop.
        QX_epe_response_clean(&r);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

void BM_http_read_hand(benchmark::State &st)
{
    std::string a = answer_text();
    for (auto _ : st) {
        M_parser_t *p = M_parser_create(M_PARSER_FLAG_NONE);
        M_parser_append(p, reinterpret_cast<const unsigned char *>(a.data()), a.size());
        // The pointer refers to the parser's own memory, and nothing is dropped from the parser
        // while it is used. The parser is destroyed only after the last value has been copied out.
        const char *d   = reinterpret_cast<const char *>(M_parser_peek(p));
        size_t      len = M_parser_len(p);
        const char *end = static_cast<const char *>(M_mem_mem(d, len, "\r\n\r\n", 4));
        // Nine characters, "HTTP/1.1 ", come before the status, so atoi starts at "200" and stops
        // at the space.
        int         status = std::atoi(d + 9);
        size_t      clen   = 0;
        // The search ends at the blank line, so a body that happens to contain the header name
        // cannot be mistaken for the header. 15 is the length of "Content-Length:", and strtoul
        // skips the space after it.
        const char *cl     = static_cast<const char *>(M_mem_mem(d, static_cast<size_t>(end - d), "Content-Length:", 15));
        if (cl != nullptr)
            clen = static_cast<size_t>(std::strtoul(cl + 15, nullptr, 10));
        M_hash_dict_t *values = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
        const char    *b      = end + 4;
        const char    *bend   = b + clen;
        // Walks the body line by line up to Content-Length. A last line without a newline ends the
        // loop, and a line without an equals sign is passed over.
        while (b < bend) {
            const char *nl = static_cast<const char *>(std::memchr(b, '\n', static_cast<size_t>(bend - b)));
            if (nl == nullptr)
                break;
            // Only the part before the newline is searched, and the first equals sign splits, so a
            // value may itself contain one.
            const char *eq = static_cast<const char *>(std::memchr(b, '=', static_cast<size_t>(nl - b)));
            if (eq != nullptr) {
                char *k = M_strdup_max(b, static_cast<size_t>(eq - b));
                char *v = M_strdup_max(eq + 1, static_cast<size_t>(nl - eq - 1));
                // Trimming changes the strings in place, which is why key and value are copied out
                // of the parser first.
                M_str_trim(k);
                M_str_trim(v);
                M_hash_dict_insert(values, k, v);
                M_free(k);
                M_free(v);
            }
            b = nl + 1;
        }
        benchmark::DoNotOptimize(status);
        M_hash_dict_destroy(values);
        M_parser_destroy(p);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

// ---- EPEMUX ----

const std::string k_msg(4096, 'm');

// Plays the peer for the codec: after the hello exchange, each message is queued, its frames are
// drained, and every frame is answered with an ACK until the codec can write again. The same codec
// object is used for the check and for all iterations.
void BM_mux_epe(benchmark::State &st)
{
    static const unsigned char hello[] = {0x00, 0x01, 0x00, 0x00, 0x04, 0x00};
    zorvane::epe::mux_codec    m;
    m.feed(hello, sizeof(hello));
    m.hello();
    size_t n = 0;
    // The comma operator makes out_peek store the pending length in n before n is passed on. This
    // empties the output left from the hello, which would otherwise stand in front of the first
    // data frame.
    m.out_drop((m.out_peek(&n), n));
    // Counts messages in step with the codec and goes into each ACK, so it must be raised once per
    // queue_message. As an unsigned char it wraps from 255 to 0. The first message has id 1.
    unsigned char id = 0;
    {
        // Both sides must write the same frames: 4 chunks of 1 KiB.
        std::string ours, hand;
        m.queue_message(reinterpret_cast<const unsigned char *>(k_msg.data()), k_msg.size());
        id++;
        // An ACK is fed and decoded after each drained frame, and the loop ends when can_write()
        // reports that the message is through.
        while (!m.can_write()) {
            const unsigned char *p = m.out_peek(&n);
            ours.append(reinterpret_cast<const char *>(p), n);
            m.out_drop(n);
            unsigned char ack[2] = {0x04, id};
            m.feed(ack, 2);
            m.decode();
        }
        m.take_write_freed();
        // The frame written by hand: 0x01, the id, four bytes whose 04 00 is the length 1024, then
        // the chunk. Four frames of 6 + 1024 bytes make 4120. The explicit lengths are needed
        // because the literal contains NUL bytes.
        for (size_t off = 0; off < k_msg.size(); off += 1024)
            hand += std::string("\x01", 1) + static_cast<char>(id) + std::string("\0\0\x04\0", 4) + k_msg.substr(off, 1024);
        if (ours != hand) {
            st.SkipWithError("frames differ from the hand-written ones");
            return;
        }
    }
    for (auto _ : st) {
        m.queue_message(reinterpret_cast<const unsigned char *>(k_msg.data()), k_msg.size());
        id++;
        while (!m.can_write()) {
            const unsigned char *p = m.out_peek(&n);
            benchmark::DoNotOptimize(p);
            m.out_drop(n);
            unsigned char ack[2] = {0x04, id};
            m.feed(ack, 2);
            m.decode();
        }
        m.take_write_freed();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_msg.size()));
}

// Writes the same frames straight into a buffer. The ACK is only built here, not parsed, so this
// is the cost of framing and copying alone.
void BM_mux_hand(benchmark::State &st)
{
    M_buf_t      *out = M_buf_create();
    unsigned char id  = 0;
    for (auto _ : st) {
        id++;
        for (size_t off = 0; off < k_msg.size(); off += 1024) {
            size_t        c      = std::min<size_t>(1024, k_msg.size() - off);
            // The chunk length goes into the last two header bytes, high byte first: 1024 becomes
            // 04 00. The chunk size is capped at 1024, so two bytes are enough.
            unsigned char hdr[6] = {0x01, id, 0, 0, static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
            M_buf_add_bytes(out, hdr, 6);
            M_buf_add_bytes(out, k_msg.data() + off, c);
            benchmark::DoNotOptimize(M_buf_peek(out));
            // Emptying the buffer after each frame lets the next one start at offset 0 and keeps
            // it from growing over the run.
            M_buf_truncate(out, 0);
            unsigned char ack[2] = {0x04, id};
            benchmark::DoNotOptimize(ack);
        }
    }
    M_buf_cancel(out);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_msg.size()));
}

// ---- tar ----

std::string make_tar()
{
    std::string a;
    for (int i = 0; i < 16; i++) {
        // Each file gets a 512-byte header block filled with NULs; the replaces overwrite equal
        // lengths, so the block keeps its size and every text field stays NUL-terminated.
        std::string h(512, '\0');
        std::string name = "pkg/file" + std::to_string(i) + ".bin";
        h.replace(0, name.size(), name);
        h.replace(100, 7, "0000644");
        // The size field is octal: 2000 is 2 * 512 = 1024, the length of the data appended below.
        // Both have to change together. 1024 is also two full blocks, so no padding is needed
        // after the data.
        h.replace(124, 11, "00000002000");
        h[156] = '0';
        h.replace(257, 5, "ustar");
        a += h + std::string(1024, static_cast<char>('a' + i));
    }
    // Two zero blocks close the archive, which comes to 16 * 1536 + 1024 = 25600 bytes.
    return a + std::string(1024, '\0');
}

void BM_tar_epe(benchmark::State &st)
{
    std::string a = make_tar();
    {
        // Both sides must take the same 16 records.
        M_tar_t *t  = M_tar_create();
        // A complete archive has to end with M_TAR_END. The name of the last record also shows
        // that the reader stayed aligned over all sixteen.
        bool     ok = M_tar_load_all_records(t, reinterpret_cast<const unsigned char *>(a.data()), a.size()) == M_TAR_END &&
                  M_tar_num_records(t) == 16 && M_str_eq(M_tar_get_record_name(t, 15), "pkg/file15.bin");
        M_tar_destroy(t);
        if (!ok) {
            st.SkipWithError("records differ from the hand-read ones");
            return;
        }
    }
    for (auto _ : st) {
        M_tar_t *t = M_tar_create();
        M_tar_load_all_records(t, reinterpret_cast<const unsigned char *>(a.data()), a.size());
        benchmark::DoNotOptimize(M_tar_num_records(t));
        M_tar_destroy(t);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

void BM_tar_hand(benchmark::State &st)
{
    std::string a = make_tar();
    // Each record owns a copy of its name and data, both freed at the end of the iteration; the
    // vector does not release them.
    struct rec {
        char          *name;
        unsigned char *data;
        size_t         size;
    };
    for (auto _ : st) {
        std::vector<rec> recs;
        size_t           off = 0;
        while (off + 512 <= a.size()) {
            const char *h = a.data() + off;
            bool        zero = true;
            // The scan stops at the first byte that is not zero. For a file header that is the
            // first letter of its name, so only the closing block is read in full.
            for (size_t i = 0; i < 512 && zero; i++)
                zero = h[i] == 0;
            if (zero)
                break;
            // The 12 bytes are copied into a string so that strtoul has a terminated text to read,
            // in base 8.
            size_t size = static_cast<size_t>(std::strtoul(std::string(h + 124, 12).c_str(), nullptr, 8));
            recs.push_back({M_strdup_max(h, 100), static_cast<unsigned char *>(M_memdup(h + 512, size)), size});
            // Steps over the header and the data rounded up to whole blocks. For 1024 bytes (1024
            // + 511) / 512 is 2, so the offset moves by 512 + 1024 = 1536; a single byte of data
            // would still take a full block.
            off += 512 + ((size + 511) / 512) * 512;
        }
        benchmark::DoNotOptimize(recs.size());
        for (auto &r : recs) {
            M_free(r.name);
            M_free(r.data);
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

// ---- XML and JSON answers (reported) ----

void BM_parse_xml_answer(benchmark::State &st)
{
    fake        f;
    std::string body = "<?xml version=\"1.0\"?><r>";
    // The tag ids repeat after ten rounds while the k ids do not, so the 40 elements carry 30
    // different ids and the parser also meets repeated ones.
    for (int i = 0; i < 20; i++)
        body += "<v id=\"Emv.Tag.9F0" + std::to_string(i % 10) + "\">0102030405</v><v id=\"k" + std::to_string(i) +
                "\">value</v>";
    body += "<response>0</response></r>";
    std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
    for (auto _ : st) {
        M_parser_append(f.dev.read_parser, reinterpret_cast<const unsigned char *>(a.data()), a.size());
        QX_epe_response_t r = QX_epe_receive(&f.dev, false, "bench");
        QX_epe_response_clean(&r);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

void BM_parse_json_answer(benchmark::State &st)
{
    fake        f;
    // Nested objects, strings and an array of numbers in one body, so the parser has more to walk
    // than a flat list of pairs.
    std::string body = "{\"platform\":{\"terminalSn\":\"EQ1\",\"platformVersion\":\"2.13.0\",\"fwVersion\":\"4.1\","
                       "\"terminalFamilyName\":\"LUXE6000\"},\"mode\":\"production\",\"apps\":{\"desktop\":\"1\","
                       "\"payment\":\"2\",\"pinpad\":\"1.22\"},\"list\":[1,2,3]}";
    std::string a = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
    for (auto _ : st) {
        M_parser_append(f.dev.read_parser, reinterpret_cast<const unsigned char *>(a.data()), a.size());
        QX_epe_response_t r = QX_epe_receive(&f.dev, false, "bench");
        QX_epe_response_clean(&r);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

} // namespace

// Benchmarks run in the order they are registered, so each driver benchmark is followed by its
// hand-written peer in the output.
BENCHMARK(BM_http_write_epe);
BENCHMARK(BM_http_write_hand);
BENCHMARK(BM_http_read_epe);
BENCHMARK(BM_http_read_hand);
BENCHMARK(BM_mux_epe);
BENCHMARK(BM_mux_hand);
BENCHMARK(BM_tar_epe);
BENCHMARK(BM_tar_hand);
BENCHMARK(BM_parse_xml_answer);
BENCHMARK(BM_parse_json_answer);

BENCHMARK_MAIN();
