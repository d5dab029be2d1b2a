// The "PAX" layer byte for byte, without a loop: the layer sits on a feeding
// layer of this test on an I/O object that is on no event loop, and its
// callbacks are called the way the loop calls them. Streams in, replies and
// ACK/NAK bytes out.
#include "devices/drivers/pax/qx_pax.h"
#include "quarnix/io/m_io_int.hpp"
#include "sim/dev_peer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string FS(1, 0x1C);
const std::string ACK(1, 0x06);
const std::string NAK(1, 0x15);
const std::string EOT(1, 0x04);

struct feeder {
    std::string in;
    std::string out;
};

M_io_error_t f_read(M_io_layer_t *layer, unsigned char *buf, size_t *len, M_io_meta_t *)
{
    auto *f = reinterpret_cast<feeder *>(M_io_layer_get_handle(layer));
    if (f->in.empty())
        return M_IO_ERROR_WOULDBLOCK;
    size_t n = std::min(f->in.size(), *len);
    std::memcpy(buf, f->in.data(), n);
    f->in.erase(0, n);
    *len = n;
    return M_IO_ERROR_SUCCESS;
}

M_io_error_t f_write(M_io_layer_t *layer, const unsigned char *buf, size_t *len, M_io_meta_t *)
{
    reinterpret_cast<feeder *>(M_io_layer_get_handle(layer))->out.append(reinterpret_cast<const char *>(buf), *len);
    return M_IO_ERROR_SUCCESS;
}

bool f_reset(M_io_layer_t *) { return true; }

struct wire {
    feeder        f;
    M_io_t       *io  = nullptr;
    M_io_layer_t *pax = nullptr;
    wire()
    {
        io                    = M_io_init(M_IO_TYPE_STREAM);
        M_io_callbacks_t *cbs = M_io_callbacks_create();
        M_io_callbacks_reg_read(cbs, f_read);
        M_io_callbacks_reg_write(cbs, f_write);
        M_io_callbacks_reg_reset(cbs, f_reset);
        M_io_layer_add(io, "FEED", reinterpret_cast<M_io_handle_t *>(&f), cbs);
        M_io_callbacks_destroy(cbs);
        EXPECT_TRUE(QX_pax_io_layer(io, nullptr, false));
        pax = M_io_layer_at(io, 1);
    }
    ~wire() { M_io_destroy(io); }
    // Feeds bytes, then reads every reply handed up (one per read run).
    std::vector<std::string> push(const std::string &bytes)
    {
        f.in += bytes;
        M_event_type_t t = M_EVENT_TYPE_READ;
        pax->cb.cb_processevent(pax, &t);
        std::vector<std::string> out;
        std::string              cur;
        for (;;) {
            unsigned char buf[4096];
            size_t        n = sizeof(buf);
            if (pax->cb.cb_read(pax, buf, &n, nullptr) == M_IO_ERROR_SUCCESS) {
                cur.append(reinterpret_cast<const char *>(buf), n);
                continue;
            }
            if (cur.empty())
                return out;
            out.push_back(cur);
            cur.clear();
        }
    }
    M_io_error_t write(const std::string &text)
    {
        size_t n = text.size();
        return pax->cb.cb_write(pax, reinterpret_cast<const unsigned char *>(text.data()), &n, nullptr);
    }
    std::string written()
    {
        std::string w = f.out;
        f.out.clear();
        return w;
    }
};

std::string pkt(bool last, const std::string &cmd, const std::string &data)
{
    return sim::wire::frame(std::string(last ? "0" : "1") + FS + cmd + FS + "1.44" + FS + data);
}

} // namespace

TEST(PaxWire, RequestFraming)
{
    wire w;
    EXPECT_EQ(w.write("A00" + FS + "1.44"), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(sim::wire::hex(w.written()), "02 41 30 30 1C 31 2E 34 34 03 41");
    // The next request waits for the EOT of this exchange; a cancel does not.
    EXPECT_EQ(w.write("A16" + FS + "1.44"), M_IO_ERROR_WOULDBLOCK);
    EXPECT_EQ(w.write("A14" + FS + "1.44"), M_IO_ERROR_SUCCESS);
    EXPECT_EQ(w.written(), sim::wire::frame("A14" + FS + "1.44"));
    w.push(EOT);
    EXPECT_EQ(w.write("A16" + FS + "1.44"), M_IO_ERROR_SUCCESS);
}

TEST(PaxWire, Replies)
{
    std::string big;
    for (int i = 0; i < 17; i++)
        big += pkt(false, "A03", std::string(65000, 'x'));
    struct row {
        const char              *what;
        std::vector<std::string> pushes;   // fed one after the other
        std::vector<std::string> replies;  // handed up, in order
        std::string              written;  // ACK/NAK bytes
    } rows[] = {
        {"one packet", {ACK + pkt(true, "A01", "000000" + FS + "OK" + FS) + EOT}, {"A01" + FS + "000000" + FS + "OK" + FS}, ACK},
        {"two packets", {pkt(false, "A03", "000000" + FS + "O"), pkt(true, "A03", "K" + FS + "V" + FS) + EOT},
         {"A03" + FS + "000000" + FS + "OK" + FS + "V" + FS}, ACK + ACK},
        {"packets in one read", {pkt(false, "a03", "12") + pkt(true, "A03", "34") + EOT}, {"a03" + FS + "1234"}, ACK + ACK},
        // A packet of another command drops the reply in progress and its
        // later packets; nothing incomplete goes up.
        {"interrupted",
         {pkt(false, "A03", "000000" + FS + "HALF"), pkt(true, "A11", "000000" + FS), pkt(true, "A03", "REST") + EOT},
         {"A11" + FS + "000000" + FS},
         ACK + ACK + ACK},
        // The end of the exchange before the last packet: nothing goes up,
        // and the next reply is handed up only when whole.
        {"eot mid reply",
         {pkt(false, "A03", "HALF") + EOT, pkt(false, "A03", "NEW"), pkt(true, "A03", "WHOLE") + EOT},
         {"A03" + FS + "NEWWHOLE"},
         ACK + ACK + ACK},
        {"eot after a reply was taken",
         {pkt(true, "A01", "X"), EOT, pkt(false, "A03", "ONE"), pkt(true, "A03", "TWO") + EOT},
         {"A01" + FS + "X", "A03" + FS + "ONETWO"},
         ACK + ACK + ACK},
        {"bad lrc", {sim::wire::bad_frame(std::string("0") + FS + "A01" + FS + "1.44" + FS + "X")}, {}, NAK},
        {"bad indicator", {sim::wire::frame(std::string("x") + FS + "A01" + FS + "1.44" + FS + "X")}, {}, NAK},
        {"long command", {sim::wire::frame(std::string("0") + FS + "A011" + FS + "1.44" + FS + "X")}, {}, NAK},
        {"junk then a reply", {"zz" + pkt(true, "A01", "Y")}, {"A01" + FS + "Y"}, ACK},
        // An STX never followed by its ETX is dropped past the cap.
        {"unfinished frame", {std::string(1, 0x02) + std::string(QX_PAX_MAX_FRAME + 10, 'q') + pkt(true, "A01", "Z")},
         {"A01" + FS + "Z"}, ACK},
        // Endless packets: the reply is dropped past the cap, never handed up.
        {"reply over the cap", {big, pkt(true, "A03", "END") + EOT}, {}, std::string(18, 0x06)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        wire                     w;
        std::vector<std::string> got;
        for (const auto &p : r.pushes)
            for (auto &x : w.push(p))
                got.push_back(x);
        EXPECT_EQ(got, r.replies);
        EXPECT_EQ(sim::wire::hex(w.written()), sim::wire::hex(r.written));
    }
}
