// ID TECH NGA link and card data against a minimal hand-written codec of the
// same bytes, in one run: wrapping a request into a frame and reading an
// answer frame back, cutting a frame into HID reports and assembling
// reports into a frame, reading the TLV items of an answer as hex text, and
// reading an encrypted card record into the result. The hand-written codec
// checks only what the bytes need, but takes its input from and hands its
// output to the same kinds of containers as the library (frames and
// payloads in byte buffers and parsers, texts on the library's allocator,
// card data in a dictionary), so that the codec work is what is compared.
#include "devices/drivers/idtech/qx_idtech_int.hpp"
#include "devices/lib/qx_dev_int.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The device is allocated once, on the first call, with an empty function table and no messaging,
// and the frame and card benchmarks share it. They call this before their timed loops, so the
// allocation is not measured.
QX_dev_t *bench_dev()
{
    static QX_dev_t *dev = [] {
        QX_dev_funcs_t f{};
        return zorvane::qx::dev_alloc(QX_IDTECH_DEV_AUGUSTA, QX_CONN_HID, &f, QX_MESSAGING_NONE);
    }();
    return dev;
}

// Byte i is the low eight bits of i * 7 + 3, so the text starts 03 0A 11. As 7 is odd, the pattern
// runs through all 256 byte values before it repeats. It therefore holds NUL bytes too, and its
// length must come from size(), not from a terminator.
std::string payload_of(size_t n)
{
    std::string p(n, '\0');
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<char>(i * 7 + 3);
    return p;
}

// ---- frames -----------------------------------------------------------------

void hand_wrap(M_buf_t *out, const unsigned char *p, size_t n)
{
    // The XOR and the sum modulo 256 cover the payload only, not the start byte or the length.
    unsigned char x = 0, s = 0;
    for (size_t i = 0; i < n; i++) {
        x ^= p[i];
        s = static_cast<unsigned char>(s + p[i]);
    }
    // The length goes low byte first: 1024 is 0x0400 and is written as 00 04. Two bytes hold
    // lengths up to 65535.
    unsigned char head[3] = {0x02, static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
    unsigned char tail[3] = {x, s, 0x03};
    M_buf_add_bytes(out, head, 3);
    M_buf_add_bytes(out, p, n);
    M_buf_add_bytes(out, tail, 3);
}

// Moves one frame's payload from src to dst. Nothing is appended or consumed before all the checks
// have passed, so on false both parsers are as they were.
bool hand_read(M_parser_t *src, M_parser_t *dst)
{
    const unsigned char *f   = M_parser_peek(src);
    size_t               len = M_parser_len(src);
    // Six bytes are the smallest frame: start, two length bytes, XOR, sum and end around an empty
    // payload. Testing this first also makes f[1] and f[2] readable.
    if (len < 6 || f[0] != 0x02)
        return false;
    size_t n = f[1] | (static_cast<size_t>(f[2]) << 8);
    // More bytes than one frame are accepted; what follows the frame stays in src.
    if (len < n + 6)
        return false;
    unsigned char x = 0, s = 0;
    for (size_t i = 0; i < n; i++) {
        x ^= f[3 + i];
        s = static_cast<unsigned char>(s + f[3 + i]);
    }
    // The three trailer bytes sit right after the payload: with n = 64 they are at offsets 67, 68
    // and 69.
    if (x != f[3 + n] || s != f[4 + n] || f[5 + n] != 0x03)
        return false;
    // The payload is copied before src is consumed, because f points into the data of src.
    M_parser_append(dst, f + 3, n);
    M_parser_consume(src, n + 6);
    return true;
}

// Each pass wraps the payload into buf, copies the frame into src and reads it back into dst. The
// three containers live for the whole run, so creating them is not part of the timing.
void BM_Frame_Ours(benchmark::State &st)
{
    std::string p   = payload_of(static_cast<size_t>(st.range(0)));
    QX_dev_t   *dev = bench_dev();
    M_buf_t    *buf = M_buf_create();
    M_parser_t *src = M_parser_create(0);
    M_parser_t *dst = M_parser_create(0);
    for (auto _ : st) {
        M_buf_truncate(buf, 0);
        QX_nga_parser_wrap_message(dev, buf, reinterpret_cast<const unsigned char *>(p.data()), p.size());
        M_parser_append(src, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf));
        int rc = QX_nga_parser_read_message(src, dst);
        benchmark::DoNotOptimize(rc);
        // Drains the payload just read; otherwise dst would grow by one payload on each pass.
        M_parser_consume(dst, M_parser_len(dst));
    }
    M_parser_destroy(src);
    M_parser_destroy(dst);
    M_buf_cancel(buf);
    // Counts payload bytes only, without the framing, so the rate is comparable with that of
    // BM_Frame_Hand.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// Runs the same steps on the same containers as BM_Frame_Ours, with hand_wrap and hand_read in
// place of the library calls.
void BM_Frame_Hand(benchmark::State &st)
{
    std::string p   = payload_of(static_cast<size_t>(st.range(0)));
    M_buf_t    *buf = M_buf_create();
    M_parser_t *src = M_parser_create(0);
    M_parser_t *dst = M_parser_create(0);
    for (auto _ : st) {
        M_buf_truncate(buf, 0);
        hand_wrap(buf, reinterpret_cast<const unsigned char *>(p.data()), p.size());
        M_parser_append(src, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf));
        bool ok = hand_read(src, dst);
        benchmark::DoNotOptimize(ok);
        M_parser_consume(dst, M_parser_len(dst));
    }
    M_parser_destroy(src);
    M_parser_destroy(dst);
    M_buf_cancel(buf);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// ---- HID reports ------------------------------------------------------------

struct sink {
    // Total over the whole run; the benchmarks compare it at the end with the passes times the
    // size of one frame's reports.
    size_t bytes = 0;
};

// Bottom layer that counts the bytes and drops them. It leaves *len unchanged, which reports the
// whole write as taken. The layer's handle must be the sink that was given to M_io_layer_add.
M_io_error_t sink_write(M_io_layer_t *layer, const unsigned char *, size_t *len, M_io_meta_t *)
{
    reinterpret_cast<sink *>(M_io_layer_get_handle(layer))->bytes += *len;
    return M_IO_ERROR_SUCCESS;
}

void BM_Hid_Ours(benchmark::State &st)
{
    std::string frame = payload_of(static_cast<size_t>(st.range(0)));
    sink        s;
    M_io_t     *io    = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_write(cbs, sink_write);
    // The sink is added before the composer, which puts it at the bottom as layer 0 with the
    // composer above it as layer 1.
    M_io_layer_add(io, "SINK", reinterpret_cast<M_io_handle_t *>(&s), cbs);
    M_io_callbacks_destroy(cbs);
    QX_idtech_add_hid_composer(io);
    // The reports of the frame as the reader sends them.
    std::string reps;
    // Each report is 65 bytes: a zero byte, a count byte, up to 63 data bytes and zero padding. A
    // frame of 130 bytes gives three reports with 63, 63 and 4 data bytes, 195 bytes in all.
    for (size_t off = 0; off < frame.size(); off += 63) {
        size_t      n = std::min<size_t>(63, frame.size() - off);
        std::string r(65, '\0');
        // Bit 0x80 marks that more reports follow. For 130 bytes the count bytes are BF, BF and
        // 04; a report that ends exactly at the end of the frame has the bit clear.
        r[1] = static_cast<char>(n | (off + n < frame.size() ? 0x80 : 0));
        // Replaces n bytes by n bytes, so the report keeps its 65 bytes.
        r.replace(2, n, frame.substr(off, n));
        reps += r;
    }
    zorvane::idtech::hid_state h{};
    zorvane::idtech::hid_state_init(&h);
    // Set after hid_state_init, so that the initialisation cannot overwrite it.
    h.size_check = false;
    for (auto _ : st) {
        size_t n = frame.size();
        // Writing to layer 1 enters at the composer; layer 0 would reach the sink with the frame
        // uncut.
        M_io_layer_write(io, 1, reinterpret_cast<const unsigned char *>(frame.data()), &n, nullptr);
        zorvane::idtech::hid_feed(&h, reinterpret_cast<const unsigned char *>(reps.data()), reps.size());
        benchmark::DoNotOptimize(M_buf_peek(h.completed));
        if (h.ready != frame.size())
            st.SkipWithError("the reports were not assembled into the frame");
        // The finished bytes and their count are reset together, so the next pass again compares
        // exactly one frame.
        M_buf_truncate(h.completed, 0);
        h.ready = 0;
    }
    zorvane::idtech::hid_state_free(&h);
    M_io_destroy(io);
    // Every pass must have written whole reports: for a frame of 130 bytes, 195 bytes per pass.
    // The sink is a local that outlives the io using it, so it can still be read here.
    if (s.bytes != static_cast<size_t>(st.iterations()) * reps.size())
        st.SkipWithError("the frame was not written as its reports");
    // Doubled because each frame byte is handled twice in a pass, once when cut into reports and
    // once when assembled.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0) * 2);
}


// The hand-written report writer, as a layer on the same transport.
M_io_error_t hand_hid_write(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *)
{
    // The reports go out through the same io, but to layer 0 below this one, so this layer has to
    // be added right after the sink.
    M_io_t       *io = M_io_layer_get_io(layer);
    unsigned char rep[65];
    for (size_t off = 0; off < *len; off += 63) {
        size_t n = std::min<size_t>(63, *len - off);
        // Cleared for each report, so that a short last one is padded with zeros and not with data
        // of the report before.
        std::memset(rep, 0, sizeof(rep));
        rep[1] = static_cast<unsigned char>(n | (off + n < *len ? 0x80 : 0));
        std::memcpy(rep + 2, buf + off, n);
        // The length is passed by pointer and may be changed by the write, so it is set anew for
        // every report.
        size_t w = sizeof(rep);
        M_io_layer_write(io, 0, rep, &w, nullptr);
    }
    return M_IO_ERROR_SUCCESS;
}

void BM_Hid_Hand(benchmark::State &st)
{
    std::string frame = payload_of(static_cast<size_t>(st.range(0)));
    std::string reps;
    // Builds the same reports as BM_Hid_Ours, so that both sides assemble identical input.
    for (size_t off = 0; off < frame.size(); off += 63) {
        size_t      n = std::min<size_t>(63, frame.size() - off);
        std::string r(65, '\0');
        r[1] = static_cast<char>(n | (off + n < frame.size() ? 0x80 : 0));
        r.replace(2, n, frame.substr(off, n));
        reps += r;
    }
    sink              s;
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_write(cbs, sink_write);
    M_io_layer_add(io, "SINK", reinterpret_cast<M_io_handle_t *>(&s), cbs);
    M_io_callbacks_destroy(cbs);
    // A layer needs a handle of its own to be added; without one the
    // writes below would fail at once and cut nothing.
    static int        hand_handle = 0;
    cbs = M_io_callbacks_create();
    M_io_callbacks_reg_write(cbs, hand_hid_write);
    M_io_layer_add(io, "HANDHID", reinterpret_cast<M_io_handle_t *>(&hand_handle), cbs);
    M_io_callbacks_destroy(cbs);
    M_buf_t *assembled = M_buf_create();
    for (auto _ : st) {
        size_t w = frame.size();
        M_io_layer_write(io, 1, reinterpret_cast<const unsigned char *>(frame.data()), &w, nullptr);
        // Reports into one message; the two bounds a codec cannot do without
        // (a count beyond the report, a message beyond the largest kept).
        size_t have = 0;
        // Takes whole reports of 65 bytes only; a shorter rest would be left alone.
        for (size_t off = 0; off + 65 <= reps.size(); off += 65) {
            const unsigned char *r = reinterpret_cast<const unsigned char *>(reps.data()) + off;
            // Drops the 0x80 flag: BF becomes 63. The flag is not used to find the end of the
            // message; that is the end of reps.
            size_t               n = r[1] & 0x7F;
            // The mask lets counts up to 127 through, while a report has room for 63 data bytes,
            // so the count is tested before the copy.
            if (n > 63 || have + n > 6006)
                break;
            M_buf_add_bytes(assembled, r + 2, n);
            have += n;
        }
        benchmark::DoNotOptimize(M_buf_peek(assembled));
        if (M_buf_len(assembled) != frame.size())
            st.SkipWithError("the reports were not assembled into the frame");
        M_buf_truncate(assembled, 0);
    }
    M_buf_cancel(assembled);
    M_io_destroy(io);
    if (s.bytes != static_cast<size_t>(st.iterations()) * reps.size())
        st.SkipWithError("the frame was not written as its reports");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0) * 2);
}

// ---- TLV items --------------------------------------------------------------

std::string answer_items()
{
    std::string a;
    // Twenty items with the tags 9F10 to 9F23 and values of 8 to 12 bytes; i = 7 gives tag 9F17
    // with length 10. The second tag byte stays below 0x80, which ends the tag there.
    for (int i = 0; i < 20; i++) {
        a += "\x9F";
        a.push_back(static_cast<char>(0x10 + i));
        a.push_back(static_cast<char>(8 + i % 5));
        a += payload_of(8 + static_cast<size_t>(i % 5));
    }
    // The last two items use the long length form with extra bits set. A1 has 0x80 and a low
    // nibble of 1, so one length byte follows, 13 hex or 19. In the next item C1 28 likewise gives
    // 40, after a tag of three bytes.
    a += std::string("\x57\xA1\x13", 3) + payload_of(19);
    a += std::string("\xDF\xEF\x4D\xC1\x28", 5) + payload_of(40);
    return a;
}

void BM_Tlv_Ours(benchmark::State &st)
{
    std::string a = answer_items();
    size_t      items = 0;
    for (auto _ : st) {
        // Reading uses the parser up, so each pass makes a new one over the same bytes.
        M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(a.data()), a.size(), 0);
        while (M_parser_len(p) > 0) {
            char *value = nullptr;
            bool  m = false, e = false;
            char *item = QX_idtech_read_next_tlv_strdup(p, &value, &m, &e);
            // Leaving the loop on null keeps it from running forever when no further item can be
            // read.
            if (item == nullptr)
                break;
            items++;
            // Both texts belong to the caller and are freed for every item.
            M_free(item);
            M_free(value);
        }
        M_parser_destroy(p);
    }
    benchmark::DoNotOptimize(items);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

// Writes two digits per byte and a terminator, so out needs 2 * n + 1 bytes; with n = 0 only the
// terminator is written.
void hex_into(char *out, const unsigned char *p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        out[2 * i]     = d[p[i] >> 4];
        out[2 * i + 1] = d[p[i] & 15];
    }
    out[2 * n] = '\0';
}

void BM_Tlv_Hand(benchmark::State &st)
{
    std::string a = answer_items();
    size_t      items = 0;
    for (auto _ : st) {
        M_parser_t          *pr  = M_parser_create_const(reinterpret_cast<const unsigned char *>(a.data()), a.size(), 0);
        const unsigned char *p   = M_parser_peek(pr);
        size_t               pos = 0, len = M_parser_len(pr);
        while (pos < len) {
            // Each item and its value go to texts of their own, as the
            // library's reader hands them out.
            size_t t0 = pos++;
            // A first tag byte whose low five bits are all set is continued, up to and including
            // the first byte without 0x80. 57 stands alone, 9F 10 is two bytes, DF EF 4D is three.
            if ((p[t0] & 0x1F) == 0x1F)
                while (pos < len && (p[pos++] & 0x80) != 0) {
                }
            unsigned char l0   = p[pos++];
            size_t        vlen = l0, lb = 0;
            // With 0x80 set, the low nibble counts the length bytes that follow, highest first.
            // Otherwise l0 is the length itself.
            if (l0 & 0x80) {
                lb   = l0 & 0x0F;
                vlen = 0;
                for (size_t i = 0; i < lb; i++)
                    vlen = (vlen << 8) | p[pos + i];
                pos += lb;
            }
            // The item text covers tag, length and value: 9F 10 08 with 8 value bytes is 11 bytes,
            // so 22 digits and the terminator.
            char *item = static_cast<char *>(M_malloc(2 * (pos - t0 + vlen) + 1));
            char *val  = static_cast<char *>(M_malloc(2 * vlen + 1));
            size_t hdr = pos - t0;                 // tag, L0, length bytes
            hex_into(item, p + t0, hdr);
            // Clears bits 0x20 and 0x40, so A1 and C1 both appear as 81 in the text. The short
            // lengths used here are not changed by it.
            unsigned char c = static_cast<unsigned char>(l0 & ~0x60);
            // Overwrites the digits of L0 in the header text. For DF EF 4D C1 28, hdr is 5 and lb
            // is 1, so L0 is byte 3 and starts at character 6. The terminator of this call lands
            // on the next digit, so the length bytes must be written again after it, and then the
            // value; the order of these lines matters.
            hex_into(item + 2 * (hdr - lb - 1), &c, 1);
            hex_into(item + 2 * (hdr - lb), p + pos - lb, lb);
            hex_into(item + 2 * hdr, p + pos, vlen);
            hex_into(val, p + pos, vlen);
            pos += vlen;
            items++;
            benchmark::DoNotOptimize(item);
            M_free(item);
            M_free(val);
        }
        M_parser_consume(pr, len);
        M_parser_destroy(pr);
    }
    benchmark::DoNotOptimize(items);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}

// ---- card record ------------------------------------------------------------

std::string card_record()
{
    std::string r;
    // The third byte, 25 hex, announces 37 bytes of masked track text.
    r += std::string("\x00\x00\x25\x00\x82\x82", 6);
    r += ";4761********0010=2512***************?";
    // Fixes the text at the 37 bytes the header announces, so the bytes added next start at offset
    // 43.
    r.resize(6 + 37);
    // Forty bytes are the 37 rounded up to a multiple of eight, the size BM_Card_Hand works out
    // for itself.
    r += payload_of(40);
    r += std::string("\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x01", 10);
    return r;
}

void BM_Card_Ours(benchmark::State &st)
{
    std::string rec = card_record();
    QX_dev_t   *dev = bench_dev();
    for (auto _ : st) {
        // The record is read through a new parser on each pass, while the device stays the same.
        M_parser_t *p   = M_parser_create_const(reinterpret_cast<const unsigned char *>(rec.data()), rec.size(), 0);
        const char *err = nullptr;
        QX_result_t r   = QX_idtech_read_msr(dev, p, &err, nullptr);
        benchmark::DoNotOptimize(r);
        M_parser_destroy(p);
    }
}

void BM_Card_Hand(benchmark::State &st)
{
    std::string    rec  = card_record();
    // Lives for the whole run; every pass inserts under the same two keys.
    M_hash_dict_t *dict = M_hash_dict_create(8, 75, 0);
    for (auto _ : st) {
        M_parser_t *pr = M_parser_create_const(reinterpret_cast<const unsigned char *>(rec.data()), rec.size(), 0);
        const unsigned char *p  = M_parser_peek(pr);
        size_t               l2 = p[2];
        // Integer division rounds up to whole blocks of eight: (37 + 7) / 8 * 8 is 40.
        size_t               e2 = (l2 + 7) / 8 * 8;
        // Room for the text, a separator, two digits per encrypted byte and the terminator: 37 + 1
        // + 80 + 1 = 119 bytes.
        char *track = static_cast<char *>(M_malloc(l2 + 1 + 2 * e2 + 1));
        std::memcpy(track, p + 6, l2);
        track[l2] = '|';
        hex_into(track + l2 + 1, p + 6 + l2, e2);
        // Eleven bytes of prefix, 20 digits for the ten last bytes of the record, and the
        // terminator that hex_into writes.
        char *id = static_cast<char *>(M_malloc(11 + 20 + 1));
        std::memcpy(id, "Lumifrayte|", 11);
        hex_into(id + 11, p + 6 + l2 + e2, 10);
        M_hash_dict_insert(dict, "e_trackdata", track);
        M_hash_dict_insert(dict, "e_id", id);
        M_free(track);
        M_free(id);
        M_parser_consume(pr, M_parser_len(pr));
        M_parser_destroy(pr);
        benchmark::DoNotOptimize(dict);
    }
    M_hash_dict_destroy(dict);
}

} // namespace

BENCHMARK(BM_Frame_Ours)->Arg(64)->Arg(1024);
BENCHMARK(BM_Frame_Hand)->Arg(64)->Arg(1024);
// 130 bytes need three reports with a nearly empty last one; 1024 bytes need 17, the last with 16
// data bytes.
BENCHMARK(BM_Hid_Ours)->Arg(130)->Arg(1024);
BENCHMARK(BM_Hid_Hand)->Arg(130)->Arg(1024);
BENCHMARK(BM_Tlv_Ours);
BENCHMARK(BM_Tlv_Hand);
BENCHMARK(BM_Card_Ours);
BENCHMARK(BM_Card_Hand);

BENCHMARK_MAIN();
