// Blocking use of an I/O object: the object is attached to a private event
// loop that runs in the calling thread until the awaited event arrives.
#include "quarnix/io/m_io_int.hpp"

#include <quarnix/io/m_io_buffer.h>

namespace {

// Turns event-driven I/O into calls that wait. Reads and writes first try the operation directly;
// when it would block, attach puts the object on its private loop and records the operation, run
// drives the loop, and handler retries on the matching event until finish stores a result. That
// record hangs off the I/O object and is cleared for each new wait, so one object can wait for one
// operation at a time, and its result has to be read before the next call.
enum block_op : uint32_t {
    OP_NONE       = 0,
    OP_CONNECT    = 1,
    OP_READ       = 2,
    OP_READ_BUF   = 3,
    OP_READ_PARSE = 4,
    OP_WRITE      = 5,
    OP_WRITE_BUF  = 6,
    OP_DISCONNECT = 7,
    OP_ACCEPT     = 8
};

// State of the current wait. The buffer and parser pointers are borrowed from the caller and
// matter only while run is active; req is the size asked for and xfer the bytes moved by the
// handler.
struct block_data {
    uint32_t             op;
    M_io_error_t         result;
    bool                 finished;  // an event set the result
    M_io_t              *accepted;
    M_buf_t             *buf;
    M_parser_t          *parser;
    unsigned char       *rbuf;
    const unsigned char *wbytes;
    size_t               req;
    size_t               xfer;
};

void block_data_destroy(void *p)
{
    M_free(p);
}

// The record is made on first use and kept for later calls. Its free function is stored next to
// it, so M_io_block_data_free can release it without knowing the type.
block_data *data_of(M_io_t *io)
{
    if (io->block_data == nullptr) {
        io->block_data      = M_malloc_zero(sizeof(block_data));
        io->block_data_free = block_data_destroy;
    }
    return static_cast<block_data *>(io->block_data);
}

// Ends the wait. The finished flag lets run tell a stored result from a loop that merely timed
// out, and makes handler ignore further events until the next attach.
void finish(M_event_t *event, block_data *d, M_io_error_t result)
{
    d->result   = result;
    d->finished = true;
    M_event_done(event);
}

void handler(M_event_t *event, M_event_type_t type, M_io_t *io, void *)
{
    block_data *d = static_cast<block_data *>(io->block_data);
    // The object stays on its loop between calls, so events can arrive when nothing waits; those
    // are dropped. Once a result is stored, a later event must not overwrite it.
    if (d == nullptr || d->op == OP_NONE || d->finished)
        return;
    // Would-block doubles as "keep waiting". A READ event during OP_WRITE leaves it untouched, and
    // a retry that blocks again returns it, so in both cases the loop runs on.
    M_io_error_t err = M_IO_ERROR_WOULDBLOCK;
    switch (type) {
        case M_EVENT_TYPE_CONNECTED:
            if (d->op == OP_CONNECT)
                err = M_IO_ERROR_SUCCESS;
            break;
        case M_EVENT_TYPE_ACCEPT:
            if (d->op == OP_ACCEPT)
                err = M_io_accept(&d->accepted, io);
            break;
        case M_EVENT_TYPE_READ:
            if (d->op == OP_READ)
                err = M_io_read(io, d->rbuf, d->req, &d->xfer);
            else if (d->op == OP_READ_BUF)
                err = M_io_read_into_buf(io, d->buf);
            else if (d->op == OP_READ_PARSE)
                err = M_io_read_into_parser(io, d->parser);
            break;
        case M_EVENT_TYPE_WRITE:
            if (d->op == OP_WRITE)
                err = M_io_write(io, d->wbytes, d->req, &d->xfer);
            else if (d->op == OP_WRITE_BUF)
                err = M_io_write_from_buf(io, d->buf);
            break;
        // Ends whichever operation is waiting. For OP_DISCONNECT this is the awaited event, so
        // that call reports M_IO_ERROR_DISCONNECT once the connection is closed.
        case M_EVENT_TYPE_DISCONNECTED:
            err = M_IO_ERROR_DISCONNECT;
            break;
        case M_EVENT_TYPE_ERROR:
            err = M_IO_ERROR_ERROR;
            break;
        default:
            break;
    }
    if (err != M_IO_ERROR_WOULDBLOCK)
        finish(event, d, err);
}

// Puts the object on its private loop (made on first use) and records the
// awaited operation.
bool attach(M_io_t *io, uint32_t op)
{
    // An object on somebody else's loop is refused: running that loop here would dispatch events
    // that belong to its owner.
    if (io->event != nullptr && !io->private_event)
        return false;
    block_data *d = data_of(io);
    // Clears the finished flag, counts and pointers of the previous wait; a leftover finished flag
    // would make handler ignore every event of this one.
    M_mem_set(d, 0, sizeof(*d));
    d->op     = op;
    // Stands until finish replaces it, so an unfinished operation never reads as a success.
    d->result = M_IO_ERROR_ERROR;
    if (io->event == nullptr) {
        M_event_t *e = M_event_create(M_EVENT_FLAG_NON_SCALABLE);
        if (e == nullptr)
            return false;
        // The handler gets no argument because it finds its state through io->block_data, which is
        // therefore filled in before the object joins the loop.
        if (!M_event_add(e, io, handler, nullptr)) {
            M_event_destroy(e);
            return false;
        }
        // Marks the loop as made here, so later calls reuse it instead of refusing the object.
        io->private_event = true;
    }
    return true;
}

// Runs the private loop; false when the time-out passed first.
bool run(M_io_t *io, uint64_t timeout_ms)
{
    block_data *d = static_cast<block_data *>(io->block_data);
    M_event_loop(io->event, timeout_ms);
    bool finished = d->finished;
    // Late events now find no operation, so the handler cannot write through pointers the caller
    // has taken back.
    d->op         = OP_NONE;
    return finished;
}

M_io_error_t read_state_check(M_io_t *io)
{
    M_io_state_t st = M_io_get_state(io);
    if (st == M_IO_STATE_ERROR)
        return M_IO_ERROR_ERROR;
    // A disconnecting or disconnected object may still be read, so that data which arrived before
    // the close can be fetched. Earlier states give would-block, not a failure.
    if (st != M_IO_STATE_CONNECTED && st != M_IO_STATE_DISCONNECTING && st != M_IO_STATE_DISCONNECTED)
        return M_IO_ERROR_WOULDBLOCK;
    return M_IO_ERROR_SUCCESS;
}

// Stricter than read_state_check: writing and disconnecting need a live connection. States such as
// connecting or disconnecting come back as would-block.
M_io_error_t connected_check(M_io_t *io)
{
    switch (M_io_get_state(io)) {
        case M_IO_STATE_CONNECTED:
            return M_IO_ERROR_SUCCESS;
        case M_IO_STATE_DISCONNECTED:
            return M_IO_ERROR_DISCONNECT;
        case M_IO_STATE_ERROR:
            return M_IO_ERROR_ERROR;
        default:
            return M_IO_ERROR_WOULDBLOCK;
    }
}

// Attaches the operation, lets `prepare` fill in its data and runs the loop
// until it finishes or the time-out passes.
template <typename Prepare> M_io_error_t wait_for(M_io_t *io, uint32_t op, uint64_t timeout_ms, Prepare prepare)
{
    if (!attach(io, op))
        return M_IO_ERROR_ERROR;
    // Has to sit between attach, which zeroes the record, and run, whose events already use the
    // pointers.
    prepare(static_cast<block_data *>(io->block_data));
    if (!run(io, timeout_ms))
        return M_IO_ERROR_WOULDBLOCK;
    // Still valid after run, which resets the operation but leaves the result.
    return static_cast<block_data *>(io->block_data)->result;
}

// The shared road of the three read forms: `direct` reads once.
template <typename Direct, typename Prepare>
M_io_error_t block_read_common(M_io_t *io, uint32_t op, uint64_t timeout_ms, Direct direct, Prepare prepare)
{
    M_io_error_t err = read_state_check(io);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    // Trying first spares the loop when data is ready. It also means that an object on a foreign
    // loop can still be read this way; only the wait is refused.
    err = direct();
    if (err == M_IO_ERROR_SUCCESS)
        return err;
    // Once the object is disconnected, any read failure is reported as a disconnect, whatever code
    // the layers gave.
    if (err != M_IO_ERROR_WOULDBLOCK)
        return M_io_get_state(io) == M_IO_STATE_DISCONNECTED ? M_IO_ERROR_DISCONNECT : err;
    if (M_io_get_state(io) == M_IO_STATE_DISCONNECTED)
        return M_IO_ERROR_DISCONNECT;
    return wait_for(io, op, timeout_ms, prepare);
}

template <typename Direct, typename Prepare>
M_io_error_t block_write_common(M_io_t *io, uint32_t op, uint64_t timeout_ms, Direct direct, Prepare prepare)
{
    M_io_error_t err = connected_check(io);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    err = direct();
    // Success and real errors both go straight back; only would-block leads to a wait.
    if (err != M_IO_ERROR_WOULDBLOCK)
        return err;
    return wait_for(io, op, timeout_ms, prepare);
}

// The byte-count forms: *count (optional) receives what moved, 0 on failure.
template <typename Common> M_io_error_t counted(M_io_t *io, size_t *count, Common common)
{
    // Gives the code below a valid target when the caller does not want the count.
    size_t dummy = 0;
    if (count == nullptr)
        count = &dummy;
    *count           = 0;
    M_io_error_t err = common(count);
    // A direct attempt writes to *count, but one made by the handler writes to xfer. If a 100-byte
    // read first blocks and an event then brings 40 bytes, *count is still 0 here and takes 40
    // from the record.
    if (io->block_data != nullptr && err == M_IO_ERROR_SUCCESS && *count == 0)
        *count = static_cast<block_data *>(io->block_data)->xfer;
    if (err != M_IO_ERROR_SUCCESS)
        *count = 0;
    return err;
}

} // namespace

// Only a fresh object is waited for. One already connected counts as success, and any other state
// is an error.
M_io_error_t M_io_block_connect(M_io_t *io)
{
    if (io == nullptr)
        return M_IO_ERROR_INVALID;
    M_io_state_t st = M_io_get_state(io);
    if (st != M_IO_STATE_INIT)
        return st == M_IO_STATE_CONNECTED ? M_IO_ERROR_SUCCESS : M_IO_ERROR_ERROR;
    if (!attach(io, OP_CONNECT))
        return M_IO_ERROR_ERROR;
    // Transports bound the attempt with their own connect time-out.
    run(io, M_TIMEOUT_INF);
    return static_cast<block_data *>(io->block_data)->result;
}

M_io_error_t M_io_block_accept(M_io_t **io_out, M_io_t *server_io, uint64_t timeout_ms)
{
    if (io_out == nullptr)
        return M_IO_ERROR_INVALID;
    *io_out = nullptr;
    if (server_io == nullptr || M_io_get_type(server_io) != M_IO_TYPE_LISTENER)
        return M_IO_ERROR_INVALID;
    if (server_io->event != nullptr) {
        // A foreign loop delivers its own ACCEPT events, so the caller is told would-block.
        if (!server_io->private_event)
            return M_IO_ERROR_WOULDBLOCK;
        // An ACCEPT event that came between two calls was dropped by the handler, so a connection
        // may already be waiting; ask for it before running the loop.
        M_io_error_t err = M_io_accept(io_out, server_io);
        if (err != M_IO_ERROR_WOULDBLOCK)
            return err;
    }
    if (!attach(server_io, OP_ACCEPT))
        return M_IO_ERROR_WOULDBLOCK;
    run(server_io, timeout_ms);
    auto *d = static_cast<block_data *>(server_io->block_data);
    *io_out = d->accepted;
    return d->result;
}

M_io_error_t M_io_block_read(M_io_t *io, unsigned char *buf, size_t buf_len, size_t *len_read, uint64_t timeout_ms)
{
    if (io == nullptr || buf == nullptr || buf_len == 0)
        return M_IO_ERROR_INVALID;
    // One successful read ends the call, so fewer than buf_len bytes may arrive. The buffer is
    // lent until the call returns.
    return counted(io, len_read, [&](size_t *n) {
        return block_read_common(
            io, OP_READ, timeout_ms, [&] { return M_io_read(io, buf, buf_len, n); },
            [&](block_data *d) {
                d->rbuf = buf;
                d->req  = buf_len;
            });
    });
}

M_io_error_t M_io_block_read_into_buf(M_io_t *io, M_buf_t *buf, uint64_t timeout_ms)
{
    if (io == nullptr || buf == nullptr)
        return M_IO_ERROR_INVALID;
    return block_read_common(
        io, OP_READ_BUF, timeout_ms, [&] { return M_io_read_into_buf(io, buf); },
        [&](block_data *d) { d->buf = buf; });
}

M_io_error_t M_io_block_read_into_parser(M_io_t *io, M_parser_t *parser, uint64_t timeout_ms)
{
    if (io == nullptr || parser == nullptr)
        return M_IO_ERROR_INVALID;
    return block_read_common(
        io, OP_READ_PARSE, timeout_ms, [&] { return M_io_read_into_parser(io, parser); },
        [&](block_data *d) { d->parser = parser; });
}

// One successful write ends the call, even a partial one. If 300 of 1000 bytes went out, the
// caller goes on with the other 700 from buf + 300.
M_io_error_t M_io_block_write(M_io_t *io, const unsigned char *buf, size_t buf_len, size_t *len_written,
                              uint64_t timeout_ms)
{
    if (io == nullptr || buf == nullptr || buf_len == 0)
        return M_IO_ERROR_INVALID;
    return counted(io, len_written, [&](size_t *n) {
        return block_write_common(
            io, OP_WRITE, timeout_ms, [&] { return M_io_write(io, buf, buf_len, n); },
            [&](block_data *d) {
                d->wbytes = buf;
                d->req    = buf_len;
            });
    });
}

// As with M_io_block_write, a single successful write is enough, so success does not promise that
// buf is empty.
M_io_error_t M_io_block_write_from_buf(M_io_t *io, M_buf_t *buf, uint64_t timeout_ms)
{
    if (io == nullptr || buf == nullptr)
        return M_IO_ERROR_INVALID;
    return block_write_common(
        io, OP_WRITE_BUF, timeout_ms, [&] { return M_io_write_from_buf(io, buf); },
        [&](block_data *d) { d->buf = buf; });
}

M_io_error_t M_io_block_disconnect(M_io_t *io)
{
    if (io == nullptr)
        return M_IO_ERROR_INVALID;
    M_io_error_t err = connected_check(io);
    if (err != M_IO_ERROR_SUCCESS)
        return err;
    if (io->event != nullptr && !io->private_event)
        return M_IO_ERROR_ERROR;
    // Must come before M_io_disconnect: with no operation recorded, the handler would drop the
    // DISCONNECTED event and the endless wait below would miss it.
    if (!attach(io, OP_DISCONNECT))
        return M_IO_ERROR_ERROR;
    M_io_disconnect(io);
    run(io, M_TIMEOUT_INF);
    return static_cast<block_data *>(io->block_data)->result;
}

void M_io_block_data_free(M_io_t *io)
{
    if (io == nullptr || io->block_data == nullptr)
        return;
    if (io->block_data_free != nullptr)
        io->block_data_free(io->block_data);
    // Clearing both fields makes a second call harmless and lets a later blocking call build a new
    // record.
    io->block_data      = nullptr;
    io->block_data_free = nullptr;
}
