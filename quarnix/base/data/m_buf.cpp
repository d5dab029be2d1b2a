// Growable byte buffer: storage, growth, plain appends, drop/truncate/merge.

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>

#include "quarnix/base/data/m_buf_int.hpp"
#include "quarnix/base/mem/m_mem_int.h"
#include "quarnix/base/internal/m_bytes.hpp"
#include "quarnix/base/internal/m_cxx.hpp"

#include <cstring>

using quarnix::buf_detail::wipe;

namespace {

// Keeps bytes in one block: a gap of offset bytes left by drops, then length live bytes, then a 0
// terminator, for which the block is one byte larger than capacity. Appends get room from grow,
// write at the pointer it returns, set the terminator and raise length; when grow returns null
// they add nothing. Growth may move the contents, so pointers into the buffer do not outlast it.
// Bytes that are dropped or truncated are overwritten by wipe. On top of this, m_scratch_buf lends
// out buffers kept per thread.
constexpr size_t initial_capacity = 1024;

inline bool is_space(unsigned char c)
{
    // The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return,
    // whatever the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Moves the contents to the start of the block and wipes the stale copy
// left behind at the old position.
void compact(M_buf_t *buf)
{
    if (buf->offset == 0 || buf->data == nullptr)
        return;
    // The two ranges overlap when length exceeds offset, hence memmove. With offset 4 and length
    // 10 the contents land in 0 to 9, the terminator in 10, and bytes 11 to 14 are wiped.
    std::memmove(buf->data, buf->data + buf->offset, buf->length);
    /* Behind the new end lie dropped bytes (already wiped), the stale tail of
     * the old contents and the old terminator: wipe them all. */
    wipe(buf->data + buf->length + 1, buf->offset);
    buf->offset = 0;
    buf->data[buf->length] = 0;
}

// Moves the contents to a block of cap bytes (and the terminator). A large
// block grows by moving its pages, without copying the contents; a small one
// is copied and the old block wiped.
bool set_capacity(M_buf_t *buf, size_t cap)
{
    bool  fresh = buf->data == nullptr;
    // The extra byte is for the terminator, which capacity leaves out. The fields change only
    // after the call has succeeded.
    auto *block = static_cast<unsigned char *>(M_realloc(buf->data, cap + 1));
    if (block == nullptr)
        return false;
    if (fresh)
        block[0] = 0;
    buf->data     = block;
    buf->capacity = cap;
    return true;
}

} // namespace

namespace quarnix::buf_detail {

void wipe(unsigned char *p, size_t n)
{
    if (n != 0)
        std::memset(p, 0xFF, n);
}

unsigned char *grow_slow(M_buf_t *buf, size_t n)
{
    // Closing the gap may yield enough room by itself, and the size checks below count on offset
    // being 0.
    if (buf->offset > 0)
        compact(buf);
    // Keeps the sum of length, n and the terminator from wrapping.
    if (n > SIZE_MAX - buf->length - 1)
        return nullptr;
    size_t need = buf->length + n;
    if (buf->data != nullptr && buf->capacity >= need)
        return buf->data + buf->length;

    // Doubles until the data fits: with capacity 1024, 1000 bytes held and 1500 to come, 2500 are
    // needed and the capacity becomes 4096.
    size_t cap = buf->capacity == 0 ? initial_capacity : buf->capacity;
    while (cap < need) {
        // Ensures that the doubled capacity plus the terminator still fits in size_t.
        if (cap > (SIZE_MAX - 1) / 2)
            return nullptr;
        cap *= 2;
    }
    if (!set_capacity(buf, cap))
        return nullptr;
    return buf->data + buf->length;
}

} // namespace quarnix::buf_detail

using quarnix::buf_detail::grow;

/* ---- lifecycle --------------------------------------------------------------- */

M_buf_t *M_buf_create(void)
{
    return static_cast<M_buf_t *>(M_malloc_zero(sizeof(M_buf_t)));
}

void M_buf_cancel(M_buf_t *buf)
{
    if (buf == nullptr)
        return;
    M_free(buf->data);
    M_free(buf);
}

unsigned char *M_buf_finish(M_buf_t *buf, size_t *out_length)
{
    if (out_length != nullptr)
        *out_length = 0;
    if (buf == nullptr)
        return nullptr;
    unsigned char *data = buf->data;
    if (data != nullptr) {
        // The caller receives the start of the block, so the contents must begin there. Compacting
        // works in place and leaves data valid.
        compact(buf);
        data[buf->length] = 0;
        if (out_length != nullptr)
            *out_length = buf->length;
    }
    buf->data = nullptr;
    M_free(buf);
    return data;
}

char *M_buf_finish_str(M_buf_t *buf, size_t *out_length)
{
    return reinterpret_cast<char *>(M_buf_finish(buf, out_length));
}

size_t M_buf_len(const M_buf_t *buf)
{
    return buf == nullptr ? 0 : buf->length;
}

size_t M_buf_alloc_size(const M_buf_t *buf)
{
    if (buf == nullptr)
        return 0;
    // Before the first allocation this reports the capacity that growth starts from, not 0.
    return buf->data == nullptr ? initial_capacity : buf->capacity;
}

bool M_buf_reserve(M_buf_t *buf, size_t len)
{
    if (buf == nullptr)
        return false;
    if (buf->offset > 0)
        compact(buf);
    if (len > SIZE_MAX - buf->length - 1)
        return false;
    size_t need = buf->length + len;
    if (buf->data != nullptr && buf->capacity >= need)
        return true;
    // Grows to exactly what is needed, without doubling, so a caller that knows the final length
    // gets no spare room.
    return set_capacity(buf, need);
}

void M_buf_fit(M_buf_t *buf)
{
    if (buf == nullptr || buf->data == nullptr || buf->capacity == buf->length)
        return;
    compact(buf);
    // An empty buffer gives up its block and is back in the state M_buf_create left it in.
    if (buf->length == 0) {
        M_free(buf->data);
        buf->data     = nullptr;
        buf->capacity = 0;
        return;
    }
    buf->data     = static_cast<unsigned char *>(M_mem_shrink(buf->data, buf->length + 1));
    buf->capacity = buf->length;
}

const char *M_buf_peek(const M_buf_t *buf)
{
    if (buf == nullptr || buf->data == nullptr)
        return nullptr;
    return reinterpret_cast<const char *>(buf->data + buf->offset);
}

void M_buf_truncate(M_buf_t *buf, size_t length)
{
    if (buf == nullptr || buf->data == nullptr || length >= buf->length)
        return;
    unsigned char *start = buf->data + buf->offset;
    // The wipe has to come first, because the new terminator goes into the first wiped byte.
    wipe(start + length, buf->length - length);
    buf->length   = length;
    start[length] = 0;
}

void M_buf_drop(M_buf_t *buf, size_t num)
{
    if (buf == nullptr || buf->data == nullptr || num == 0)
        return;
    num = M_MIN(num, buf->length);
    wipe(buf->data + buf->offset, num);
    // The remaining bytes stay where they are and only the start moves up; a later grow or fit
    // closes the gap.
    buf->offset += num;
    buf->length -= num;
    if (buf->length == 0) {
        /* Nothing left to move: start over at the front of the block. */
        buf->data[buf->offset] = 0xFF;
        buf->offset            = 0;
        buf->data[0]           = 0;
    }
}

void M_buf_trim(M_buf_t *buf)
{
    if (buf == nullptr || buf->length == 0)
        return;
    const unsigned char *p = buf->data + buf->offset;
    size_t end             = buf->length;
    while (end > 0 && is_space(p[end - 1]))
        end--;
    // Truncating does not move the contents, so p is still good for the scan from the front. If
    // all was space, length is now 0 and that scan does nothing.
    M_buf_truncate(buf, end);
    size_t start = 0;
    while (start < buf->length && is_space(p[start]))
        start++;
    M_buf_drop(buf, start);
}

void M_buf_merge(M_buf_t *dest, M_buf_t *source)
{
    if (dest == nullptr || source == nullptr || dest == source)
        return;
    if (source->length != 0)
        M_buf_add_bytes(dest, source->data + source->offset, source->length);
    // The source is used up even if it was empty, so the caller must not touch it again.
    M_buf_cancel(source);
}

unsigned char *M_buf_direct_write_start(M_buf_t *buf, size_t *len)
{
    if (buf == nullptr || len == nullptr || *len == 0)
        return nullptr;
    // On entry *len is the least room wanted, on return all the room there is. The length stays as
    // it is until M_buf_direct_write_end.
    unsigned char *p = grow(buf, *len);
    if (p == nullptr)
        return nullptr;
    *len = buf->capacity - buf->offset - buf->length;
    return p;
}

void M_buf_direct_write_end(M_buf_t *buf, size_t len)
{
    if (buf == nullptr || buf->data == nullptr)
        return;
    size_t room = buf->capacity - buf->offset - buf->length;
    // Clamped to the room so that the terminator stays inside the block.
    buf->length += M_MIN(len, room);
    buf->data[buf->offset + buf->length] = 0;
}

/* ---- plain appends ------------------------------------------------------------ */

void M_buf_add_bytes(M_buf_t *buf, const void *bytes, size_t bytes_length)
{
    if (buf == nullptr || bytes == nullptr || bytes_length == 0)
        return;
    unsigned char *p;
    // With no block yet, capacity and offset are 0 and the test fails, so a first append goes
    // through grow.
    if (__builtin_expect(buf->length + bytes_length < buf->capacity - buf->offset, 1)) {
        p = buf->data + buf->offset + buf->length;
    } else {
        /* Appending (part of) the own contents: growth may move them. */
        const auto *src   = static_cast<const unsigned char *>(bytes);
        const auto *start = buf->data + buf->offset;
        // A source inside the live contents is remembered by its distance from their start, which
        // still holds after they move.
        const bool own    = buf->data != nullptr && src >= start && src + bytes_length <= start + buf->length;
        const size_t rel  = own ? static_cast<size_t>(src - start) : 0;
        p = grow(buf, bytes_length);
        if (p == nullptr)
            return;
        if (own)
            bytes = buf->data + buf->offset + rel;
    }
    quarnix::bytes::copy(p, bytes, bytes_length);
    buf->length += bytes_length;
    p[bytes_length] = 0;
}

void M_buf_add_byte(M_buf_t *buf, unsigned char byte)
{
    if (buf == nullptr)
        return;
    unsigned char *p = grow(buf, 1);
    if (p == nullptr)
        return;
    p[0] = byte;
    p[1] = 0;
    buf->length++;
}

void M_buf_add_char(M_buf_t *buf, char c)
{
    M_buf_add_byte(buf, static_cast<unsigned char>(c));
}

void M_buf_add_str(M_buf_t *buf, const char *str)
{
    if (buf == nullptr || str == nullptr)
        return;
    /* Short strings: copy while measuring, as long as they fit in place
     * (not for text inside the own block, which the copy would overrun). */
    const auto at = reinterpret_cast<uintptr_t>(str);
    // The addresses are compared as integers because ordering pointers into different objects has
    // no specified result.
    const auto lo = reinterpret_cast<uintptr_t>(buf->data);
    if (buf->data != nullptr && (at < lo || at > lo + buf->capacity)) {
        unsigned char *p  = buf->data + buf->offset + buf->length;
        const size_t room = buf->capacity - buf->offset - buf->length;
        // The limit bounds the work done twice: a string that has not ended within lim bytes is
        // measured and copied from its beginning below.
        const size_t lim  = M_MIN(room, static_cast<size_t>(32));
        for (size_t i = 0; i < lim; i++) {
            const unsigned char c = static_cast<unsigned char>(str[i]);
            if (c == 0) {
                /* i < room: the in-place rule of growth holds. */
                p[i] = 0;
                buf->length += i;
                return;
            }
            p[i] = c;
        }
        /* Not done: the bytes copied so far lie past the contents and are
         * simply written again below. */
    }
    M_buf_add_bytes(buf, str, std::strlen(str));
}

void M_buf_add_str_max(M_buf_t *buf, const char *str, size_t max)
{
    if (str == nullptr || max == 0)
        return;
    // strnlen looks at no more than max bytes, so str needs no terminator if it is at least that
    // long.
    M_buf_add_bytes(buf, str, strnlen(str, max));
}

namespace quarnix::buf_detail {

void transform_piece(M_buf_t *buf, size_t start, unsigned int flags)
{
    if (buf->data == nullptr || start >= buf->length)
        return;
    unsigned char *base = buf->data + buf->offset;
    // Changes ASCII letters only. With both case flags set, the lower pass runs last and decides.
    if (flags & M_BUF_TRANSFORM_UPPER) {
        for (size_t i = start; i < buf->length; i++) {
            if (base[i] >= 'a' && base[i] <= 'z')
                base[i] = static_cast<unsigned char>(base[i] - 'a' + 'A');
        }
    }
    if (flags & M_BUF_TRANSFORM_LOWER) {
        for (size_t i = start; i < buf->length; i++) {
            if (base[i] >= 'A' && base[i] <= 'Z')
                base[i] = static_cast<unsigned char>(base[i] - 'A' + 'a');
        }
    }
    if ((flags & M_BUF_TRANSFORM_LTRIM) && start < buf->length) {
        size_t k = start;
        while (k < buf->length && is_space(base[k]))
            k++;
        if (k > start) {
            // The piece slides down over its leading space and the truncate wipes the tail left
            // behind: for "abc  xy" with start 3, k is 5, rest is 2 and the new length is 5.
            size_t rest = buf->length - k;
            std::memmove(base + start, base + k, rest);
            M_buf_truncate(buf, start + rest);
        }
    }
    // The scan stops at start, so space that was in the buffer before this piece is kept.
    if ((flags & M_BUF_TRANSFORM_RTRIM) && start < buf->length) {
        size_t end = buf->length;
        while (end > start && is_space(base[end - 1]))
            end--;
        M_buf_truncate(buf, end);
    }
}

} // namespace quarnix::buf_detail

void M_buf_add_str_max_transform(M_buf_t *buf, unsigned int transform_type, const char *str, size_t max)
{
    if (buf == nullptr || str == nullptr || max == 0)
        return;
    // Kept as an index into the contents, not a pointer, so it stays right if the append moves
    // them.
    size_t start = buf->length;
    M_buf_add_str_max(buf, str, max);
    quarnix::buf_detail::transform_piece(buf, start, transform_type);
}

void M_buf_add_str_transform(M_buf_t *buf, unsigned int transform_type, const char *str)
{
    M_buf_add_str_max_transform(buf, transform_type, str, SIZE_MAX);
}

void M_buf_add_str_upper(M_buf_t *buf, const char *str)
{
    M_buf_add_str_transform(buf, M_BUF_TRANSFORM_UPPER, str);
}

void M_buf_add_str_lower(M_buf_t *buf, const char *str)
{
    M_buf_add_str_transform(buf, M_BUF_TRANSFORM_LOWER, str);
}

void M_buf_add_fill(M_buf_t *buf, unsigned char fill_char, size_t width)
{
    if (buf == nullptr || width == 0)
        return;
    unsigned char *p = grow(buf, width);
    if (p == nullptr)
        return;
    std::memset(p, fill_char, width);
    buf->length += width;
    p[width] = 0;
}

namespace {

/* Writes the decimal text straight after the contents. */
void add_dec(M_buf_t *buf, uint64_t mag, bool neg)
{
    if (buf == nullptr)
        return;
    // Counting the digits first lets the number be written in place, with no temporary copy.
    const size_t digits = quarnix::buf_detail::dec_digits(mag);
    const size_t len    = digits + (neg ? 1 : 0);
    unsigned char *p    = grow(buf, len);
    if (p == nullptr)
        return;
    if (neg)
        p[0] = '-';
    quarnix::buf_detail::u64_to_dec_n(mag, reinterpret_cast<char *>(p) + (neg ? 1 : 0), digits);
    p[len] = 0;
    buf->length += len;
}

} // namespace

void M_buf_add_uint(M_buf_t *buf, uint64_t n)
{
    add_dec(buf, n, false);
}

void M_buf_add_int(M_buf_t *buf, int64_t n)
{
    // Negating as unsigned also works for the smallest int64_t, whose magnitude
    // 9223372036854775808 does not fit in an int64_t.
    const uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    add_dec(buf, mag, n < 0);
}

void M_buf_add_ptr(M_buf_t *buf, const void *ptr)
{
    // Holds "0x" and the 16 hex digits of a 64-bit address with room to spare.
    char tmp[24];
    tmp[0] = '0';
    tmp[1] = 'x';
    size_t len = 2 + quarnix::buf_detail::u64_to_hex(reinterpret_cast<uintptr_t>(ptr), false, tmp + 2);
    M_buf_add_bytes(buf, tmp, len);
}

void M_buf_bjoin_str(M_buf_t *buf, unsigned char sep, const char **strs, size_t cnt)
{
    if (buf == nullptr || strs == nullptr)
        return;
    for (size_t i = 0; i < cnt; i++) {
        // The separator goes by the index alone, so a null or empty string still gets its place:
        // "a", null, "b" joined with ',' gives "a,,b".
        if (i > 0)
            M_buf_add_byte(buf, sep);
        M_buf_add_str(buf, strs[i]);
    }
}

void M_buf_sjoin_str(M_buf_t *buf, const char *sep, const char **strs, size_t cnt)
{
    if (buf == nullptr || strs == nullptr)
        return;
    for (size_t i = 0; i < cnt; i++) {
        if (i > 0)
            M_buf_add_str(buf, sep);
        M_buf_add_str(buf, strs[i]);
    }
}

void M_buf_bjoin_buf(M_buf_t *buf, unsigned char sep, M_buf_t **bufs, size_t cnt)
{
    if (buf == nullptr || bufs == nullptr)
        return;
    for (size_t i = 0; i < cnt; i++) {
        if (i > 0)
            M_buf_add_byte(buf, sep);
        M_buf_merge(buf, bufs[i]);
        // The merge used up this buffer, so the caller's slot is cleared to leave no stale
        // pointer.
        bufs[i] = nullptr;
    }
}

void M_buf_sjoin_buf(M_buf_t *buf, const char *sep, M_buf_t **bufs, size_t cnt)
{
    if (buf == nullptr || bufs == nullptr)
        return;
    for (size_t i = 0; i < cnt; i++) {
        if (i > 0)
            M_buf_add_str(buf, sep);
        M_buf_merge(buf, bufs[i]);
        bufs[i] = nullptr;
    }
}

/* ---- per-thread scratch buffers ----------------------------------------------- */

namespace {

// A few buffers per thread: a user of one may call code that takes another
// (a log dump handing its text to the logger).
constexpr size_t scratch_slots    = 4;
// A scratch buffer that grew beyond this is freed after use, so one large text does not tie up
// memory for the life of the thread.
constexpr size_t scratch_keep_max = 64 * 1024;

// The slots work as a stack: those below depth are lent out, and the one at depth is next. The
// destructor frees the kept buffers when the thread ends.
struct scratch_set {
    M_buf_t *buf[scratch_slots] = {};
    size_t   depth              = 0;
    ~scratch_set()
    {
        for (M_buf_t *b : buf)
            M_buf_cancel(b);
    }
};

thread_local scratch_set t_scratch;

} // namespace

quarnix::m_scratch_buf::m_scratch_buf() : buf_(nullptr), shared_(false)
{
    scratch_set &s = t_scratch;
    // A slot gets its buffer on first use. With all four lent out, a further user gets a private
    // buffer, which leaves depth alone.
    if (s.depth < scratch_slots) {
        M_buf_t *&b = s.buf[s.depth++];
        if (b == nullptr)
            b = M_buf_create();
        buf_    = b;
        shared_ = true;
    } else {
        buf_ = M_buf_create();
    }
}

quarnix::m_scratch_buf::~m_scratch_buf()
{
    if (!shared_) {
        M_buf_cancel(buf_);
        return;
    }
    scratch_set &s = t_scratch;
    // Scratch buffers must be given back in reverse order of taking, as nested scopes do; only
    // then is the lowered depth the index of this object's own slot.
    --s.depth;
    if (M_buf_alloc_size(buf_) > scratch_keep_max) {
        M_buf_cancel(buf_);
        s.buf[s.depth] = nullptr;
    } else {
        // The block stays for the next user, who finds it empty.
        M_buf_truncate(buf_, 0);
    }
}
