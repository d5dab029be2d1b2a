// EPEMUX framing against exact bytes: the hello and its failures, a message
// cut to the terminal's buffer size and sent chunk by chunk on ACKs, data
// frames in pieces, empty frames, foreign ACKs and close frames.
#include "devices/drivers/epe/qx_epe_mux.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

using zorvane::epe::mux_codec;

namespace {

// Frames are full of zero bytes, which would end a plain string literal early when converted to
// std::string; building from a list keeps them.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

void feed(mux_codec &m, const std::string &s) { m.feed(reinterpret_cast<const unsigned char *>(s.data()), s.size()); }

// Takes everything owed to the terminal so far. The bytes are copied before out_drop, because the
// pointer refers to the codec's own memory.
std::string take_out(mux_codec &m)
{
    size_t               n = 0;
    const unsigned char *p = m.out_peek(&n);
    std::string          s(reinterpret_cast<const char *>(p), n);
    m.out_drop(n);
    return s;
}

// Cut to what read() really returned, so a short read shows up as a mismatch instead of padding
// zeros.
std::string take_read(mux_codec &m)
{
    std::string s(m.readable(), '\0');
    s.resize(m.read(reinterpret_cast<unsigned char *>(s.data()), s.size()));
    return s;
}

// Brings a codec to the state where frames can flow. The size goes out high byte first: 1024 is
// sent as 00 00 04 00. Taking the codec's own hello out here means later calls of take_out see
// only frames. A failed ASSERT leaves this helper but not the calling test.
void hello(mux_codec &m, uint32_t size)
{
    feed(m, B({0x00, 0x01, static_cast<int>(size >> 24), static_cast<int>((size >> 16) & 0xFF),
               static_cast<int>((size >> 8) & 0xFF), static_cast<int>(size & 0xFF)}));
    ASSERT_EQ(mux_codec::hello_result::done, m.hello());
    ASSERT_EQ(B({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}), take_out(m));
}

} // namespace

TEST(EpeMux, Hello)
{
    {
        mux_codec m;
        // Half a hello must wait without failing. The next three bytes complete the size field 00
        // 00 10 00, which is 0x1000 or 4096.
        feed(m, B({0x00, 0x01, 0x00}));
        EXPECT_EQ(mux_codec::hello_result::more, m.hello());
        EXPECT_FALSE(m.can_write());
        feed(m, B({0x00, 0x10, 0x00}));
        EXPECT_EQ(mux_codec::hello_result::done, m.hello());
        EXPECT_EQ(0x1000u, m.peer_size());
        EXPECT_EQ(B({0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}), take_out(m));
        EXPECT_TRUE(m.can_write());
    }
    // Each entry spoils one thing: a seventh byte after a complete hello, the op code, the
    // version, and a size of 0, with which no chunk could ever carry data.
    struct {
        std::string bytes;
        const char *error;
    } bad[] = {
        {B({0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00}), "MUX: OP_HELLO extraneous data"},
        {B({0x05, 0x01, 0x00, 0x00, 0x00, 0x04}), "MUX: OP_HELLO unexpected OP_CODE (0x 5)"},
        {B({0x00, 0x02, 0x00, 0x00, 0x00, 0x04}), "MUX: OP_HELLO unsupported protocol version (0x 2)"},
        {B({0x00, 0x01, 0x00, 0x00, 0x00, 0x00}), "MUX: OP_HELLO message buffer length is 0"},
    };
    for (const auto &c : bad) {
        mux_codec m;
        feed(m, c.bytes);
        EXPECT_EQ(mux_codec::hello_result::failed, m.hello()) << c.error;
        EXPECT_STREQ(c.error, m.error());
        // A rejected hello must not be answered, not even with the codec's own greeting.
        EXPECT_EQ("", take_out(m));
    }
}

TEST(EpeMux, MessageCutToPeerSizeAndSentOnAcks)
{
    mux_codec m;
    hello(m, 4);
    const std::string msg = "GET /x\r\n\r\n"; // 10 bytes
    ASSERT_TRUE(m.queue_message(reinterpret_cast<const unsigned char *>(msg.data()), msg.size()));
    // Ten bytes at a buffer size of 4 give chunks of 4, 4 and 2. Each has a six-byte header: the
    // op code 1, the message id and the chunk length, high byte first. Only the first may leave
    // before an ACK arrives.
    EXPECT_EQ(B({0x01, 0x01, 0, 0, 0, 4}) + "GET ", take_out(m));
    EXPECT_FALSE(m.can_write());
    // A second message is refused, not queued, while one is under way.
    EXPECT_FALSE(m.queue_message(reinterpret_cast<const unsigned char *>("y"), 1));

    feed(m, B({0x04, 0x07})); // another id: ignored
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_EQ("", take_out(m));

    feed(m, B({0x04, 0x01}));
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_EQ(B({0x01, 0x01, 0, 0, 0, 4}) + "/x\r\n", take_out(m));
    feed(m, B({0x04, 0x01}));
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_EQ(B({0x01, 0x01, 0, 0, 0, 2}) + "\r\n", take_out(m));
    // The last chunk has been taken but not acknowledged, so the writer is still busy.
    EXPECT_FALSE(m.can_write());
    feed(m, B({0x04, 0x01}));
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_TRUE(m.can_write());
    EXPECT_TRUE(m.take_write_freed());

    ASSERT_TRUE(m.queue_message(reinterpret_cast<const unsigned char *>("ab"), 2));
    // The id is 2, so the refused message above did not use one up.
    EXPECT_EQ(B({0x01, 0x02, 0, 0, 0, 2}) + "ab", take_out(m));
}

TEST(EpeMux, DataFramesInPiecesAndControlFrames)
{
    mux_codec m;
    hello(m, 1024);
    std::string body(100, 'h');
    // The header announces 100 bytes but only 50 follow. They can be read at once, so a reader
    // need not wait for the whole frame.
    feed(m, B({0x02, 0x09, 0, 0, 0, 100}) + body.substr(0, 50));
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_EQ(body.substr(0, 50), take_read(m));
    EXPECT_EQ("", take_out(m)); // no ACK before the frame is whole
    feed(m, body.substr(50));
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_EQ(body.substr(50), take_read(m));
    EXPECT_EQ(B({0x04, 0x09}), take_out(m));

    // An empty frame is acknowledged at once; a close with reason 1 is
    // ignored; the header of a frame split in two waits.
    feed(m, B({0x02, 0x0A, 0, 0, 0, 0, 0x03, 0x0A, 0x01, 0x02, 0x0B, 0}));
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_EQ(B({0x04, 0x0A}), take_out(m));
    feed(m, B({0, 0, 2}) + "ok");
    EXPECT_EQ(mux_codec::decode_result::ok, m.decode());
    EXPECT_EQ("ok", take_read(m));
    EXPECT_EQ(B({0x04, 0x0B}), take_out(m));

    // Unlike reason 1 above, the close reasons 2 and 3 end the connection. An unknown op code
    // fails on its single byte, without waiting for more.
    struct {
        std::string bytes;
        const char *error;
    } bad[] = {
        {B({0x03, 0x01, 0x02}), "MUX: Connection closed due to write error"},
        {B({0x03, 0x01, 0x03}), "MUX: HTTP request forcibly aborted due to MUX protocol violation error"},
        {B({0x09}), "MUX: Unknown OP code (0x 9)"},
    };
    for (const auto &c : bad) {
        mux_codec k;
        hello(k, 16);
        feed(k, c.bytes);
        EXPECT_EQ(mux_codec::decode_result::failed, k.decode());
        EXPECT_STREQ(c.error, k.error());
    }
}

// Random runs against a plain model of the framing: messages cut to the
// peer size, a chunk sent per ACK of the message's id, ACKs owed for the
// terminal's data frames, the bytes below taken in random bites (so that
// ACKs and early or foreign ACKs arrive while a chunk is half written). The
// bytes written below must be the model's, in order.
TEST(EpeMux, RandomRunsMatchModel)
{
    // The fixed seed repeats the same runs with the same standard library, and the trace below
    // names the run that failed.
    std::mt19937 rng(7301);
    auto         pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    for (int run = 0; run < 300; run++) {
        SCOPED_TRACE(run);
        // Every fifth run uses a tiny buffer, so messages need many chunks: at size 1 a message of
        // up to 8 bytes takes up to 8. At 2048 the longest has 6149 bytes and takes 4.
        const uint32_t peer = static_cast<uint32_t>(run % 5 == 0 ? pick(1, 8) : pick(1, 2048));
        mux_codec      m;
        hello(m, peer);

        // want and want_read are what the model expects to be written and read, got and got_read
        // what the codec delivered. off counts the bytes of msg already put into chunks.
        std::string   want, got, msg, got_read, want_read;
        size_t        off   = 0;
        unsigned char id    = 0;
        bool          idle  = true;
        // Appends the model's next frame. The top length byte can be a constant 0 because a chunk
        // never exceeds 2048 bytes.
        auto          chunk = [&] {
            size_t n = std::min<size_t>(peer, msg.size() - off);
            want += B({0x01, id, 0, static_cast<int>((n >> 16) & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                       static_cast<int>(n & 0xFF)}) +
                    msg.substr(off, n);
            off += n;
        };
        // Cuts the bytes at a random point, possibly at either end, so that one piece may be
        // empty. Decoding after each piece checks that a partial frame is kept and not rejected.
        auto feed_split = [&](const std::string &bytes) {
            size_t at = pick(0, bytes.size());
            feed(m, bytes.substr(0, at));
            ASSERT_EQ(mux_codec::decode_result::ok, m.decode());
            feed(m, bytes.substr(at));
            ASSERT_EQ(mux_codec::decode_result::ok, m.decode());
        };
        for (int step = 0; step < 60; step++) {
            switch (pick(0, 4)) {
                case 0: // a new message when the writer is free
                    // Checked even when no message will be sent, so the codec and the model must
                    // agree on being busy at each such step.
                    ASSERT_EQ(idle, m.can_write());
                    if (idle) {
                        msg.resize(pick(1, 3 * peer + 5));
                        for (auto &c : msg)
                            c = static_cast<char>(pick(0, 255));
                        off = 0;
                        // Raised before queueing, so the first message has id 1, as in the codec.
                        id++;
                        ASSERT_TRUE(m.queue_message(reinterpret_cast<const unsigned char *>(msg.data()), msg.size()));
                        idle = false;
                        chunk();
                    }
                    break;
                case 1: // the ACK of the current message, or a foreign one
                {
                    bool own = pick(0, 3) != 0;
                    feed_split(B({0x04, own ? id : static_cast<unsigned char>(id + 1)}));
                    // A foreign ACK, or one repeated after the message is complete, must change
                    // nothing. Otherwise the model goes on to the next chunk at once, however much
                    // of the previous one has been taken.
                    if (own && !idle) {
                        if (off < msg.size())
                            chunk();
                        else
                            idle = true;
                    }
                    break;
                }
                case 2: // a data frame from the terminal
                {
                    unsigned char in = static_cast<unsigned char>(pick(0, 255));
                    std::string   data(pick(0, 40), 'd');
                    for (auto &c : data)
                        c = static_cast<char>(pick(0, 255));
                    feed_split(B({0x02, in, 0, 0, 0, static_cast<int>(data.size())}) + data);
                    // The ACK is owed behind whatever is already waiting, so it must never land
                    // inside a half-written chunk.
                    want += B({0x04, in});
                    want_read += data;
                    got_read += take_read(m);
                    break;
                }
                default: // a bite of what is owed below
                {
                    size_t               n = 0;
                    const unsigned char *p = m.out_peek(&n);
                    // May be 0 or everything, so a frame is often left cut in the middle when the
                    // next step feeds more bytes.
                    size_t               k = pick(0, n);
                    got.append(reinterpret_cast<const char *>(p), k);
                    m.out_drop(k);
                    break;
                }
            }
        }
        // Takes the rest until nothing is left, without assuming that one peek shows all of it;
        // the comparison needs the complete output.
        for (;;) {
            size_t               n = 0;
            const unsigned char *p = m.out_peek(&n);
            if (n == 0)
                break;
            got.append(reinterpret_cast<const char *>(p), n);
            m.out_drop(n);
        }
        ASSERT_EQ(want, got);
        ASSERT_EQ(want_read, got_read);
    }
}
