// I/O objects without a running loop: error texts, the layer table, meta
// data and the POSIX helpers (errno mapping, reads, SIGPIPE-free writes).
#include <gtest/gtest.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/io/m_event.h>
#include <quarnix/io/m_io.h>
#include <quarnix/io/m_io_layer.h>

#include "sim/io_fdlayer.hpp"

#include <errno.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Error codes are given as raw numbers and cast, so renumbering the enum fails here even where
// every name still compiles. Codes outside the known set, such as 18 and 42, must read as UNKNOWN
// and count as critical.
TEST(IoObject, ErrorTextsAndCriticality)
{
    struct {
        int         code;
        const char *text;
        bool        critical;
    } cases[] = {
        { 0, "Success. No Error", false },
        { 1, "Would Block", false },
        { 2, "Remote Disconnect", true },
        { 3, "Error", true },
        { 4, "Not Connected to Remote", false },
        { 5, "Not Permitted", true },
        { 6, "Connection Reset By Peer", true },
        { 7, "Connection Aborted", true },
        { 8, "Address already in use", true },
        { 9, "Protocol Not Supported", true },
        { 10, "Connection Refused", true },
        { 11, "Network or Host Unreachable", true },
        { 12, "Operation Timed Out", true },
        { 13, "Out of system resources", true },
        { 14, "Invalid Use", false },
        { 15, "OS Does Not Implement", true },
        { 16, "File or Resource Not Found", true },
        { 17, "Invalid Peer Certificate", true },
        { 99, "Command Interrupted", false },
        { 42, "UNKNOWN", true },
        { 18, "UNKNOWN", true },
    };
    // A text mismatch alone would not tell which row failed, so the trace adds the code to each
    // failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(M_io_error_string(static_cast<M_io_error_t>(c.code)), c.text);
        EXPECT_EQ(M_io_error_is_critical(static_cast<M_io_error_t>(c.code)), c.critical);
    }
    // The position in the array is the event type's numeric value. The loop bound must match the
    // array length when an entry is added.
    const char *types[] = { "CONNECTED", "ACCEPT", "READ", "DISCONNECTED", "ERROR", "WRITE", "OTHER", "UNKNOWN" };
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(M_event_type_string(static_cast<M_event_type_t>(i)), types[i]);
}

// The handle holds no address here: the state number itself was cast to a pointer when the layer
// was added, and is cast back. Each layer thus reports the state it was created with, and there is
// nothing to free.
M_io_state_t state_cb(M_io_layer_t *layer)
{
    return static_cast<M_io_state_t>(reinterpret_cast<uintptr_t>(M_io_layer_get_handle(layer)));
}

TEST(IoObject, LayerTableAndLookup)
{
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    EXPECT_FALSE(M_io_callbacks_reg_read(nullptr, nullptr));
    EXPECT_EQ(M_io_get_state(io), M_IO_STATE_INIT); // no layer reports a state

    // A null handle is refused, so an integer cast to a pointer stands in for one. It points to no
    // object.
    auto *dummy = reinterpret_cast<M_io_handle_t *>(static_cast<uintptr_t>(M_IO_STATE_CONNECTED));
    // Each of these four calls nulls one argument and keeps the others valid, which ties each
    // refusal to one cause. None may leave a layer behind, as the loop below expects its first
    // layer at index 0.
    EXPECT_EQ(M_io_layer_add(nullptr, "X", dummy, cbs), nullptr);
    EXPECT_EQ(M_io_layer_add(io, nullptr, dummy, cbs), nullptr);
    EXPECT_EQ(M_io_layer_add(io, "X", nullptr, cbs), nullptr);
    EXPECT_EQ(M_io_layer_add(io, "X", dummy, nullptr), nullptr);

    for (size_t i = 0; i < M_IO_LAYERS_MAX; i++) {
        std::string    name  = "L" + std::to_string(i);
        M_io_layer_t *layer = M_io_layer_add(io, name.c_str(), dummy, cbs);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(M_io_layer_get_index(layer), i);
        EXPECT_EQ(M_io_layer_get_io(layer), io);
    }
    EXPECT_EQ(M_io_layer_add(io, "L15", dummy, cbs), nullptr) << "a 16th layer is refused";
    // Indexes run from 0 to 14. The literal 15 also pins M_IO_LAYERS_MAX, and shows that the
    // refused add left the count unchanged.
    EXPECT_EQ(M_io_layer_count(io), 15u);

    // SIZE_MAX stands for "no particular index": this call falls back to layer 0, whereas
    // M_io_layer_acquire below finds nothing for it unless a name is given.
    EXPECT_EQ(M_io_layer_at(io, SIZE_MAX), M_io_layer_at(io, 0));
    EXPECT_STREQ(M_io_layer_name(io, 3), "L3");
    EXPECT_EQ(M_io_layer_at(io, 15), nullptr);

    // Lookup table: index, name -> expected layer index or -1.
    struct {
        size_t      idx;
        const char *name;
        int         expect;
    } lookups[] = {
        { SIZE_MAX, "", -1 }, { SIZE_MAX, nullptr, -1 }, { SIZE_MAX, "L7", 7 }, { SIZE_MAX, "nope", -1 },
        { 2, "L2", 2 },       { 2, "L3", -1 },           { 2, nullptr, 2 },     { 20, nullptr, -1 },
    };
    // When both index and name are given, both must match: index 2 with "L3" finds nothing
    // although each exists. Index 2 with a null name is enough, and SIZE_MAX with "L7" searches by
    // name and yields 7.
    for (const auto &l : lookups) {
        M_io_layer_t *layer = M_io_layer_acquire(io, l.idx, l.name);
        if (l.expect < 0) {
            EXPECT_EQ(layer, nullptr);
        } else {
            ASSERT_NE(layer, nullptr);
            EXPECT_EQ(M_io_layer_get_index(layer), static_cast<size_t>(l.expect));
            // A successful acquire needs a matching release; a null result has nothing to release.
            M_io_layer_release(layer);
        }
    }

    // Layer and object state.
    M_io_callbacks_reg_state(cbs, state_cb);
    // The table of io is full, so states are checked on a fresh object whose layers are added
    // after the state callback is registered.
    M_io_t *io2 = M_io_init(M_IO_TYPE_STREAM);
    M_io_layer_add(io2, "A", reinterpret_cast<M_io_handle_t *>(static_cast<uintptr_t>(M_IO_STATE_CONNECTED)), cbs);
    M_io_layer_add(io2, "B", reinterpret_cast<M_io_handle_t *>(static_cast<uintptr_t>(M_IO_STATE_CONNECTING)), cbs);
    EXPECT_EQ(M_io_get_layer_state(io2, 0), M_IO_STATE_CONNECTED);
    EXPECT_EQ(M_io_get_layer_state(io2, 1), M_IO_STATE_CONNECTING);
    EXPECT_EQ(M_io_get_layer_state(io2, 2), M_IO_STATE_ERROR);
    EXPECT_EQ(M_io_get_layer_state(nullptr, 0), M_IO_STATE_ERROR);
    // A at index 0 is connected but B above it is still connecting, so the object as a whole is
    // not yet connected.
    EXPECT_EQ(M_io_get_state(io2), M_IO_STATE_CONNECTING);
    EXPECT_EQ(M_io_get_state(nullptr), M_IO_STATE_ERROR);
    EXPECT_EQ(M_io_get_error(nullptr), M_IO_ERROR_INVALID);
    EXPECT_EQ(M_io_get_type(nullptr), 0);
    EXPECT_EQ(M_io_get_type(io2), M_IO_TYPE_STREAM);

    // A layer lacking reset makes close fail.
    EXPECT_FALSE(M_io_close(io2));

    M_io_callbacks_destroy(cbs);
    M_io_destroy(io);
    M_io_destroy(io2);
}

// Success, would-block and the generic error 3 give way to a later failure, while a specific code
// stays: 3 then 12 gives 12, but 2 then 12 keeps 2. A later success does not wipe an error, so 3
// then 0 stays 3.
TEST(IoObject, SetErrorKeepsSpecificCodes)
{
    struct {
        int first, second, expect;
    } cases[] = {
        { 0, 12, 12 }, { 2, 12, 2 }, { 3, 12, 12 }, { 6, 3, 6 }, { 0, 0, 0 }, { 3, 0, 3 },
        /* A would-block is no error: a real failure after it is kept. */
        { 1, 2, 2 }, { 1, 6, 6 },
    };
    for (const auto &c : cases) {
        // The error persists in the object, so each pair starts with a new one.
        M_io_t *io = M_io_init(M_IO_TYPE_STREAM);
        M_io_set_error(io, static_cast<M_io_error_t>(c.first));
        M_io_set_error(io, static_cast<M_io_error_t>(c.second));
        EXPECT_EQ(M_io_get_error(io), c.expect) << c.first << " then " << c.second;
        M_io_destroy(io);
    }
}

// Global because the free callback receives only the data pointer and has no other place to count.
int g_frees = 0;
void meta_free(void *p)
{
    g_frees++;
    M_free(p);
}

TEST(IoObject, MetaDataByLayerNameAndIndex)
{
    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    // Only the address is used, as a non-null handle for both layers; the value is never set or
    // read here.
    int               x;
    M_io_layer_t     *l0 = M_io_layer_add(io, "A", reinterpret_cast<M_io_handle_t *>(&x), cbs);
    M_io_layer_t     *l1 = M_io_layer_add(io, "B", reinterpret_cast<M_io_handle_t *>(&x), cbs);
    M_io_callbacks_destroy(cbs);

    M_io_meta_t *meta = M_io_meta_create();
    void        *d0   = M_malloc(4);
    M_io_meta_insert_layer_data(meta, l0, d0, meta_free);
    void        *d1   = M_malloc(4);
    M_io_meta_insert_layer_data(meta, l1, d1, nullptr); // refused: free function required
    EXPECT_EQ(M_io_meta_get_layer_data(meta, l0), d0);
    EXPECT_EQ(M_io_meta_get_layer_data(meta, l1), nullptr);
    EXPECT_EQ(M_io_meta_get_layer_data(nullptr, l0), nullptr);
    // Reset right before the destroy so that only its frees count. One is expected, since d1 was
    // never stored.
    g_frees = 0;
    M_io_meta_destroy(meta);
    EXPECT_EQ(g_frees, 1);
    // The refused insert left d1 with the caller. d0 must not be freed here, because the destroy
    // already did so through meta_free.
    M_free(d1);
    M_io_destroy(io);
}

// Expected values are the same raw codes as in ErrorTextsAndCriticality. Several errnos share one
// code, and an unlisted one such as 99999 falls back to the generic 3. EAGAIN and EWOULDBLOCK may
// be the same number on a platform, which is harmless in a table.
TEST(IoPosix, ErrnoTable)
{
    struct {
        int err;
        int code;
    } cases[] = {
        { 0, 0 },
        { EPERM, 5 }, { ENOEXEC, 5 }, { EACCES, 5 },
        { ENOENT, 16 },
        { EINTR, 99 },
        { ENOMEM, 13 }, { ENFILE, 13 }, { EMFILE, 13 }, { ENOBUFS, 13 },
        { EPIPE, 2 },
        { EAGAIN, 1 }, { EWOULDBLOCK, 1 }, { EINPROGRESS, 1 },
        { EPROTONOSUPPORT, 9 }, { EAFNOSUPPORT, 9 },
        { EADDRINUSE, 8 },
        { ENETDOWN, 11 }, { ENETUNREACH, 11 }, { EHOSTUNREACH, 11 },
        { ENETRESET, 6 }, { ECONNRESET, 6 },
        { ECONNABORTED, 7 },
        { ENOTCONN, 4 },
        { ETIMEDOUT, 12 },
        { ECONNREFUSED, 10 },
        { EBADF, 3 }, { EINVAL, 3 }, { EIO, 3 }, { 99999, 3 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(M_io_posix_err_to_ioerr(c.err), c.code) << "errno " << c.err;

    char buf[128];
    // Errno 0 has no message: the call returns false but must still terminate the buffer, which is
    // uninitialized until then.
    EXPECT_FALSE(M_io_posix_errormsg(0, buf, sizeof(buf)));
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(M_io_posix_errormsg(ECONNRESET, buf, sizeof(buf)));
    // The system's wording varies by platform and locale, so only a non-empty text is required.
    EXPECT_GT(strlen(buf), 0u);
}

TEST(IoPosix, ReadEdgesAndWriteToClosedPeerWithoutSigpipe)
{
    // SIGPIPE keeps its default action (kill the process) for this test.
    struct sigaction old_sa;
    struct sigaction sa = {};
    sa.sa_handler       = SIG_DFL;
    // The old action is saved and put back at the end, so later tests in the process are
    // unaffected.
    sigaction(SIGPIPE, &sa, &old_sa);

    int     peer = -1;
    M_io_t *io   = sim::socketpair_io(&peer);
    ASSERT_NE(io, nullptr);
    unsigned char buf[16];
    size_t        len = sizeof(buf);
    int           se  = -1;

    EXPECT_EQ(M_io_posix_read(io, -1, buf, &len, &se), M_IO_ERROR_ERROR);
    // The length is passed by pointer, so it is set again before each read. A zero length must be
    // refused as invalid, distinct from a read that returns 0 bytes, which means the peer has
    // closed.
    len = 0;
    EXPECT_EQ(M_io_posix_read(io, 3, buf, &len, &se), M_IO_ERROR_INVALID);
    // This has to run while the peer is still open; once it is closed the same socket reports a
    // disconnect.
    EXPECT_EQ(M_io_read_clear(io), M_IO_ERROR_WOULDBLOCK) << "nothing to read";

    M_buf_t *empty = M_buf_create();
    EXPECT_EQ(M_io_write_from_buf(io, empty), M_IO_ERROR_SUCCESS);
    M_buf_cancel(empty);

    close(peer);
    len = sizeof(buf);
    EXPECT_EQ(M_io_read(io, buf, sizeof(buf), &len), M_IO_ERROR_DISCONNECT) << "0 bytes read";
    EXPECT_EQ(len, 0u);

    // Socket: the peer is gone.
    const unsigned char msg[] = "hello";
    size_t              wl    = sizeof(msg);
    M_io_error_t        err   = M_io_write(io, msg, sizeof(msg), &wl);
    // EPIPE maps to disconnect and ECONNRESET to connection reset, and either is a valid answer
    // for a write to a closed socket peer.
    EXPECT_TRUE(err == M_IO_ERROR_DISCONNECT || err == M_IO_ERROR_CONNRESET) << err;
    M_io_destroy(io);

    // Pipe: the plain write path with SIGPIPE blocked around it.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the only read end closed, the write below fails with EPIPE at once.
    close(p[0]);
    M_io_t *pio = sim::fd_io_create(p[1]);
    wl          = sizeof(msg);
    // Cleared so that the EPIPE checked below can only come from this write.
    se          = 0;
    EXPECT_EQ(M_io_posix_write(pio, p[1], msg, &wl, &se), M_IO_ERROR_DISCONNECT);
    EXPECT_EQ(se, EPIPE);
    M_io_destroy(pio);

    sigset_t pending;
    // A signal raised while blocked stays pending and would be delivered on unblocking, so the
    // write path has to consume it. This check comes before the old action is restored.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE left pending";
    sigaction(SIGPIPE, &old_sa, nullptr);
}

// The flag is read back through fcntl, independently of the helper. pipe() creates descriptors
// without it, so the first check proves that it was set and the second that it can be cleared
// again.
TEST(IoPosix, CloseOnExec)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_TRUE(M_io_posix_fd_set_closeonexec(p[0], true));
    EXPECT_NE(fcntl(p[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(M_io_posix_fd_set_closeonexec(p[0], false));
    EXPECT_EQ(fcntl(p[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(M_io_posix_fd_set_closeonexec(-1, true));
    close(p[0]);
    close(p[1]);
}

} // namespace
