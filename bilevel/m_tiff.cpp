// TIFF container: header, chained image file directories with typed tags,
// image data as strips (joined on reading, one strip on writing).
#include <zorvane/bilevel.h>

#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <cstring>

// One directory entry's values. raw holds count values of the given type back to back, and
// tag_append_raw keeps a NUL after them that rawlen leaves out. The type must be one
// M_tiff_type_len knows, because its size is used as a divisor.
struct M_tiff_tag {
    M_tiff_type_t  type;
    // Number of values, not bytes: derived as rawlen divided by the type's size. For RATIONAL and
    // SRATIONAL one numerator/denominator pair counts as one value.
    size_t         count;
    unsigned char *raw; // host byte order
    size_t         rawlen;
};

namespace {

// A tag has no number of its own, so the number is kept here beside it. The slot owns its tag, and
// dir_put and dir_remove destroy the tag when the slot is reused or dropped.
struct tag_slot {
    uint16_t      num;
    M_tiff_tag_t *tag;
};

// Position of one strip inside the directory's joined data block, not inside the file it came
// from.
struct strip {
    size_t off;
    size_t len;
};

} // namespace

// An image directory: its tags in ascending tag order (owned), and its image
// data with the strips it was read from.
struct M_tiff_dir {
    tag_slot      *tags;
    size_t         ntags;
    size_t         captags;
    // Owned copy of the image bytes as stored, still compressed if they were. NULL exactly when
    // len is 0.
    unsigned char *data;
    size_t         len;
    // Owned; NULL when there is no image data. M_tiff_update_image replaces it with a single strip
    // covering the whole block.
    strip         *strips;
    size_t         nstrips;
};

namespace {

using tiff_dir = M_tiff_dir;

void set_err(char *err, size_t errlen, const char *msg)
{
    if (err != NULL && errlen > 0)
        M_str_cpy(err, errlen, msg);
}

// Room for n tags: a third more than asked for, at least 8; 16 when the
// count is not known. A directory in a file holds at most 65535 entries, so
// a larger count is only a hint and the room starts from that bound.
tiff_dir *dir_create(size_t n)
{
    tiff_dir *d = static_cast<tiff_dir *>(M_malloc_zero(sizeof(tiff_dir)));
    if (n > 65535)
        n = 65535;
    // Rounded up to a third more: n = 9 gives (36 + 2) / 3 = 12, while n = 5 gives 7 and is raised
    // to 8. dir_put relies on the capacity never being 0, since it grows by doubling.
    if (n == 0)
        d->captags = 16;
    else
        d->captags = (4 * n + 2) / 3 < 8 ? 8 : (4 * n + 2) / 3;
    d->tags     = static_cast<tag_slot *>(M_malloc(d->captags * sizeof(tag_slot)));
    return d;
}

// Frees the directory with every tag it holds, so tag and image pointers handed out earlier become
// invalid. NULL is accepted.
void dir_destroy(tiff_dir *d)
{
    if (d == NULL)
        return;
    for (size_t i = 0; i < d->ntags; i++)
        M_tiff_tag_destroy(d->tags[i].tag);
    M_free(d->tags);
    M_free(d->data);
    M_free(d->strips);
    M_free(d);
}

// Binary search for the first slot whose number is not below num. *pos is set even when the result
// is false, and is then the place to insert. With tags 256, 259, 273 and num 258 the search
// narrows to position 1 and returns false.
bool dir_find(const tiff_dir *d, uint16_t num, size_t *pos)
{
    size_t lo = 0, hi = d->ntags;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (d->tags[mid].num < num)
            lo = mid + 1;
        else
            hi = mid;
    }
    *pos = lo;
    return lo < d->ntags && d->tags[lo].num == num;
}

// Takes ownership of tag and keeps the slots sorted with unique numbers, which dir_find needs and
// which also gives the ascending order of entries on writing. An existing tag with the same number
// is destroyed and replaced, so tag must not already sit in a directory.
void dir_put(tiff_dir *d, uint16_t num, M_tiff_tag_t *tag)
{
    size_t pos = 0;
    if (dir_find(d, num, &pos)) {
        M_tiff_tag_destroy(d->tags[pos].tag);
        d->tags[pos].tag = tag;
        return;
    }
    if (d->ntags == d->captags) {
        size_t    ncap = d->captags * 2;
        tag_slot *n    = static_cast<tag_slot *>(M_malloc(ncap * sizeof(tag_slot)));
        std::memcpy(n, d->tags, d->ntags * sizeof(tag_slot));
        M_free(d->tags);
        d->tags    = n;
        d->captags = ncap;
    }
    // Opens a gap at pos. The ranges overlap, so this has to be memmove; when pos equals ntags
    // nothing moves and the tag is simply appended.
    std::memmove(d->tags + pos + 1, d->tags + pos, (d->ntags - pos) * sizeof(tag_slot));
    d->tags[pos] = tag_slot{num, tag};
    d->ntags++;
}

// Destroys the tag and closes the gap; a number that is not present is ignored, which lets the
// writer drop tags without looking first.
void dir_remove(tiff_dir *d, uint16_t num)
{
    size_t pos = 0;
    if (!dir_find(d, num, &pos))
        return;
    M_tiff_tag_destroy(d->tags[pos].tag);
    std::memmove(d->tags + pos, d->tags + pos + 1, (d->ntags - pos - 1) * sizeof(tag_slot));
    d->ntags--;
}

// Every change that adds values goes through here. The bytes must be in host order and n a
// multiple of the type's size, or count would round down.
void tag_append_raw(M_tiff_tag_t *tag, const void *bytes, size_t n)
{
    // A fresh block is filled before the old one is freed, so bytes may point into the tag's own
    // raw data. The extra byte holds the NUL that M_tiff_tag_get_str depends on.
    unsigned char *nr = static_cast<unsigned char *>(M_malloc(tag->rawlen + n + 1));
    if (tag->rawlen > 0)
        std::memcpy(nr, tag->raw, tag->rawlen);
    std::memcpy(nr + tag->rawlen, bytes, n);
    nr[tag->rawlen + n] = 0;
    M_free(tag->raw);
    tag->raw = nr;
    tag->rawlen += n;
    tag->count = tag->rawlen / M_tiff_type_len(tag->type);
}

/* ---- byte order --------------------------------------------------------- */

struct reader {
    const unsigned char *data;
    size_t               len;
    bool                 big;

    bool u16(size_t off, uint16_t *v) const
    {
        // off is compared first so that len - off cannot wrap. Testing off + 2 > len instead could
        // wrap for a huge offset and let it pass.
        if (off > len || len - off < 2)
            return false;
        const unsigned char *p = data + off;
        *v = big ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>((p[1] << 8) | p[0]);
        return true;
    }
    bool u32(size_t off, uint32_t *v) const
    {
        if (off > len || len - off < 4)
            return false;
        const unsigned char *p = data + off;
        if (big)
            *v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        else
            *v = (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        return true;
    }
};

// Looks at the first byte in memory of a 16-bit 1: it is 0 only when the high byte comes first.
bool host_big()
{
    const uint16_t one = 1;
    return *reinterpret_cast<const unsigned char *>(&one) == 0;
}

// Converts n values of size sz from file order into host order.
void to_host(unsigned char *p, size_t n, size_t sz, bool file_big)
{
    // Single bytes have no order, and a file in the host's order is already right. Otherwise each
    // value is reversed in place, so 00 00 01 02 becomes 02 01 00 00. Reversing is its own
    // inverse.
    if (sz == 1 || file_big == host_big())
        return;
    for (size_t i = 0; i < n; i++) {
        unsigned char *v = p + i * sz;
        for (size_t a = 0, b = sz - 1; a < b; a++, b--) {
            unsigned char t = v[a];
            v[a]            = v[b];
            v[b]            = t;
        }
    }
}

} // namespace

// The images in file order. The array and the directories in it are owned, and an image's index is
// its position here, so removing or swapping images changes what an index refers to.
struct M_tiff {
    tiff_dir **dirs;
    size_t     ndirs;
    size_t     cap;
};

namespace {

// Takes ownership of d and returns its index. Capacity starts at 4 on the first push, because
// M_tiff_create leaves it at 0, and doubles after that.
size_t tiff_push(M_tiff_t *t, tiff_dir *d)
{
    if (t->ndirs == t->cap) {
        size_t     ncap = t->cap == 0 ? 4 : t->cap * 2;
        tiff_dir **n    = static_cast<tiff_dir **>(M_malloc(ncap * sizeof(tiff_dir *)));
        if (t->ndirs > 0)
            std::memcpy(n, t->dirs, t->ndirs * sizeof(tiff_dir *));
        M_free(t->dirs);
        t->dirs = n;
        t->cap  = ncap;
    }
    t->dirs[t->ndirs] = d;
    return t->ndirs++;
}

// The common index check of the public functions: a NULL container and an index past the end both
// give NULL.
tiff_dir *dir_at(const M_tiff_t *t, size_t idx) { return (t == NULL || idx >= t->ndirs) ? NULL : t->dirs[idx]; }

// Bytes of the directory's image uncompressed: ImageWidth x ImageLength at
// BitsPerSample (each sample's, 1 when absent) x SamplesPerPixel, rows padded
// to bytes; 0 without width or length. Saturates instead of wrapping.
uint64_t image_bytes(const tiff_dir *d)
{
    size_t   pos = 0;
    uint64_t w = 0, h = 0, spp = 1, bits = 0;
    // 256 is ImageWidth and 257 is ImageLength. A tag that is present but empty or not of an
    // unsigned type counts as absent.
    if (!dir_find(d, 256, &pos) || !M_tiff_tag_get_uint(d->tags[pos].tag, 0, &w) || !dir_find(d, 257, &pos) ||
        !M_tiff_tag_get_uint(d->tags[pos].tag, 0, &h))
        return 0;
    if (dir_find(d, 277, &pos))
        (void)M_tiff_tag_get_uint(d->tags[pos].tag, 0, &spp);
    // Also bounds the loop below, which runs once per sample, however large a number the file
    // states.
    if (spp == 0 || spp > 65535)
        spp = 1;
    if (dir_find(d, 258, &pos)) {
        const M_tiff_tag_t *bt = d->tags[pos].tag;
        for (uint64_t i = 0; i < spp; i++) {
            uint64_t b = 0;
            // Samples beyond the listed values use the first one: SamplesPerPixel 3 with a single
            // BitsPerSample of 8 adds up to 24 bits.
            if (!M_tiff_tag_get_uint(bt, static_cast<size_t>(i < bt->count ? i : 0), &b))
                b = 1;
            bits += b > 65535 ? 65535 : b;
        }
    } else {
        bits = spp;
    }
    // Rounds each row up to whole bytes: 10 pixels of 3 bits are 30 bits, and (30 + 7) / 8 = 4.
    // Width, bits and height can each be near 2^32, so the product needs more than 64 bits.
    unsigned __int128 row = (static_cast<unsigned __int128>(w) * bits + 7) / 8;
    unsigned __int128 all = row * h;
    return all > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(all);
}

// Reads one directory at off; false with a message on a structural error.
// Strips are copied out of the file, and strips that overlap are copied each
// time: *strip_room is what the file's strips may still add up to (the
// file's size and the size of each image read so far).
bool read_dir(M_tiff_t *tiff, const reader &rd, size_t off, uint32_t *next, uint64_t *strip_room, char *err,
              size_t errlen)
{
    char msg[128];
    if (off >= rd.len) {
        M_snprintf(msg, sizeof(msg), "directory offset (%llu) past end of file", static_cast<unsigned long long>(off));
        set_err(err, errlen, msg);
        return false;
    }
    uint16_t count = 0;
    if (!rd.u16(off, &count)) {
        set_err(err, errlen, "error parsing tag count from image directory");
        return false;
    }
    // Entries are 12 bytes each. The count was just read, so off + 2 lies within the file and the
    // subtraction cannot wrap. This check is also what allows the loop to ignore the results of
    // its u16 and u32 reads.
    if (rd.len - off - 2 < static_cast<size_t>(count) * 12) {
        set_err(err, errlen, "file ended prematurely while parsing image tags");
        return false;
    }
    tiff_dir *d = dir_create(count);
    for (size_t i = 0; i < count; i++) {
        // Entry layout: tag number at 0, type at 2, value count at 4, and at 8 either the values
        // themselves or their file offset.
        size_t   e = off + 2 + i * 12;
        uint16_t num = 0, type = 0;
        uint32_t n = 0, voff = 0;
        rd.u16(e, &num);
        rd.u16(e + 2, &type);
        rd.u32(e + 4, &n);
        rd.u32(e + 8, &voff);
        size_t sz = M_tiff_type_len(static_cast<M_tiff_type_t>(type));
        if (sz == 0)
            continue; // unknown type: dropped
        // count * size in 64 bits: cannot wrap.
        uint64_t total = static_cast<uint64_t>(n) * sz;
        size_t   from  = e + 8;
        // Up to 4 bytes sit in the entry itself. Two SHORTs take 4 bytes and are read at e + 8;
        // three take 6, so the field is an offset instead.
        if (total > 4) {
            from = voff;
            if (from > rd.len || rd.len - from < total)
                continue; // values outside the file: dropped
        }
        M_tiff_tag_t *tag = M_tiff_tag_create(static_cast<M_tiff_type_t>(type));
        if (total > 0) {
            tag_append_raw(tag, rd.data + from, static_cast<size_t>(total));
            // A rational is two 32-bit numbers, swapped separately. Reversing all 8 bytes would
            // also exchange numerator and denominator. DOUBLE keeps its unit of 8.
            size_t unit = (sz == 8 && (type == M_TIFF_TYPE_RATIONAL || type == M_TIFF_TYPE_SRATIONAL)) ? 4 : sz;
            to_host(tag->raw, static_cast<size_t>(total) / unit, unit, rd.big);
        }
        // When a file repeats a tag number, the later entry replaces the earlier one.
        dir_put(d, num, tag);
    }
    // The next offset follows the last entry. The size check above covered only the entries, so
    // these 4 bytes can still be missing.
    if (!rd.u32(off + 2 + static_cast<size_t>(count) * 12, next)) {
        dir_destroy(d);
        set_err(err, errlen, "error parsing next offset from image directory");
        return false;
    }
    // Strips.
    size_t              pos = 0;
    // 273 is StripOffsets and 279 is StripByteCounts. The pointers belong to d and stay valid
    // because its tags are not changed from here on.
    const M_tiff_tag_t *so  = dir_find(d, 273, &pos) ? d->tags[pos].tag : NULL;
    const M_tiff_tag_t *sc  = dir_find(d, 279, &pos) ? d->tags[pos].tag : NULL;
    // A directory without StripOffsets is still accepted: it keeps its tags and has no image data.
    if (so != NULL) {
        if (sc == NULL || sc->count != so->count) {
            dir_destroy(d);
            set_err(err, errlen, "error parsing image: StripByteCounts is missing, or length doesn't match StripOffsets");
            return false;
        }
        // The first pass checks every strip and adds up the lengths before anything is allocated;
        // the copying pass below relies on it.
        size_t total = 0;
        for (size_t i = 0; i < so->count; i++) {
            uint64_t o = 0, l = 0;
            if (!M_tiff_tag_get_uint(so, i, &o) || !M_tiff_tag_get_uint(sc, i, &l)) {
                dir_destroy(d);
                set_err(err, errlen, "error parsing image: StripByteCounts/StripOffsets aren't unsigned integers");
                return false;
            }
            if (o > rd.len || rd.len - o < l) {
                dir_destroy(d);
                set_err(err, errlen, "error parsing image: file ended prematurely while parsing image strip");
                return false;
            }
            total += static_cast<size_t>(l);
        }
        // The allowance grows by the uncompressed size and then shrinks by what is copied. With a
        // 1000-byte file, a 21600-byte image and 400 bytes of strips, the room goes from 1000 to
        // 22600 and leaves 22200 for later directories.
        const uint64_t img = image_bytes(d);
        *strip_room        = UINT64_MAX - *strip_room < img ? UINT64_MAX : *strip_room + img;
        if (total > *strip_room) {
            dir_destroy(d);
            set_err(err, errlen, "error parsing image: strips add up to more than the file and the image hold");
            return false;
        }
        *strip_room -= total;
        // Strips that are all empty leave data and strips NULL and nstrips 0, the same state as a
        // directory without strips.
        if (total > 0) {
            d->data    = static_cast<unsigned char *>(M_malloc(total));
            d->strips  = static_cast<strip *>(M_malloc(so->count * sizeof(strip)));
            d->nstrips = so->count;
            size_t at  = 0;
            for (size_t i = 0; i < so->count; i++) {
                uint64_t o = 0, l = 0;
                M_tiff_tag_get_uint(so, i, &o);
                M_tiff_tag_get_uint(sc, i, &l);
                std::memcpy(d->data + at, rd.data + o, static_cast<size_t>(l));
                // Records where the strip landed in the joined block. Empty strips keep a record
                // as well, so strip indexes match the file's.
                d->strips[i] = strip{at, static_cast<size_t>(l)};
                at += static_cast<size_t>(l);
            }
            d->len = total;
        }
    }
    // Ownership passes to the container only after every check has passed, so a failing directory
    // is never left in it half read.
    tiff_push(tiff, d);
    return true;
}

// Written in host order, which is the order M_tiff_write_buf announces in the header.
void put16(M_buf_t *b, uint16_t v) { M_buf_add_bytes(b, &v, 2); }
void put32(M_buf_t *b, uint32_t v) { M_buf_add_bytes(b, &v, 4); }

} // namespace

extern "C" {

// Bytes per value, or 0 for an unknown type, which callers use as the test for validity. The
// switch is on int because read_dir casts any 16-bit number from the file to the enum.
size_t M_tiff_type_len(M_tiff_type_t type)
{
    switch (static_cast<int>(type)) {
        case M_TIFF_TYPE_BYTE:
        case M_TIFF_TYPE_ASCII:
        case M_TIFF_TYPE_SBYTE:
        case M_TIFF_TYPE_UNDEFINED:
            return 1;
        case M_TIFF_TYPE_SHORT:
        case M_TIFF_TYPE_SSHORT:
            return 2;
        case M_TIFF_TYPE_LONG:
        case M_TIFF_TYPE_SLONG:
        case M_TIFF_TYPE_FLOAT:
            return 4;
        case M_TIFF_TYPE_RATIONAL:
        case M_TIFF_TYPE_SRATIONAL:
        case M_TIFF_TYPE_DOUBLE:
            return 8;
    }
    return 0;
}

// Returns a constant string that must not be freed; values other than 4 and 8 give "unknown".
const char *M_tiff_compress_to_string(uint32_t compression)
{
    if (compression == 4)
        return "Fax4";
    if (compression == 8)
        return "DEFLATE";
    return "unknown";
}

M_tiff_t *M_tiff_create(void) { return static_cast<M_tiff_t *>(M_malloc_zero(sizeof(M_tiff_t))); }

// Frees all images and their tags, which ends the life of every pointer obtained from this
// container. NULL is accepted.
void M_tiff_destroy(M_tiff_t *tiff)
{
    if (tiff == NULL)
        return;
    for (size_t i = 0; i < tiff->ndirs; i++)
        dir_destroy(tiff->dirs[i]);
    M_free(tiff->dirs);
    M_free(tiff);
}

// Tests for the number 42 in the byte order the first two letters announce. It only peeks, so the
// parser stays where it was and can go on to M_tiff_read_parser.
bool M_tiff_check(M_parser_t *parser)
{
    unsigned char h[4];
    if (!M_parser_peek_bytes(parser, 4, h))
        return false;
    return (h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0) ||
           (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42);
}

// Follows the directory chain and appends each image to whatever tiff already holds. Tags and
// strips are copied, so data may be freed afterwards. On failure, directories read before the
// error stay in tiff.
bool M_tiff_read(M_tiff_t *tiff, const unsigned char *data, size_t len, char *err, size_t errlen)
{
    if (tiff == NULL || data == NULL || len == 0) {
        set_err(err, errlen, "no image data provided");
        return false;
    }
    reader rd{data, len, false};
    if (len < 4 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
        set_err(err, errlen, "invalid TIFF header");
        return false;
    }
    // Must be set before the first u16. Bytes 2A 00 read as 42 after "II", but as 0x2A00 after
    // "MM", and are then rejected.
    rd.big       = data[0] == 'M';
    uint16_t mag = 0;
    if (!rd.u16(2, &mag) || mag != 42) {
        set_err(err, errlen, "invalid TIFF header");
        return false;
    }
    uint32_t next = 0;
    if (!rd.u32(4, &next)) {
        set_err(err, errlen, "error reading next directory offset");
        return false;
    }
    // Offsets already read: a chain leading back to one of them loops.
    M_hash_u64u64_t *seen       = M_hash_u64u64_create(8, 75, M_HASH_U64U64_NONE);
    uint64_t         strip_room = len;
    bool             ok         = true;
    // Offset 0 ends the chain. A header that already holds 0 gives no images and still succeeds.
    while (next != 0) {
        if (M_hash_u64u64_get(seen, next, NULL)) {
            set_err(err, errlen, "TIFF directory chain loops back to a directory already read");
            ok = false;
            break;
        }
        // Recorded before the directory is read, so one that names itself as its successor is
        // caught on the next round. Without this a loop would never end.
        M_hash_u64u64_insert(seen, next, 0);
        uint32_t nn = 0;
        if (!read_dir(tiff, rd, next, &nn, &strip_room, err, errlen)) {
            ok = false;
            break;
        }
        next = nn;
    }
    M_hash_u64u64_destroy(seen);
    return ok;
}

// Reads everything left in the parser as one file. All of it is consumed on success and none on
// failure.
bool M_tiff_read_parser(M_tiff_t *tiff, M_parser_t *parser, char *err, size_t errlen)
{
    if (parser == NULL) {
        set_err(err, errlen, "no image data provided");
        return false;
    }
    bool ok = M_tiff_read(tiff, M_parser_peek(parser), M_parser_len(parser), err, errlen);
    if (ok)
        M_parser_consume(parser, M_parser_len(parser));
    return ok;
}

// Appends a complete file to buf: header, then for each image its directory, its data as one
// strip, and the tag values too long for an entry. Offsets are worked out before the bytes they
// point to are written. The directories are changed on the way, since strip tags are replaced. On
// failure buf is cut back to its earlier length.
bool M_tiff_write_buf(M_tiff_t *tiff, M_buf_t *buf, char *err, size_t errlen)
{
    if (tiff == NULL || buf == NULL) {
        set_err(err, errlen, "invalid function parameters passed to M_tiff_write()");
        return false;
    }
    if (tiff->ndirs == 0) {
        set_err(err, errlen, "can't output TIFF file, no images were added");
        return false;
    }
    // buf may already hold other content. File offsets count from here, not from the start of the
    // buffer.
    const size_t start = M_buf_len(buf);
    char         msg[128];
    // Tag values are stored in host order, so naming that order in the header lets them be written
    // without swapping.
    if (host_big())
        M_buf_add_bytes(buf, "MM", 2);
    else
        M_buf_add_bytes(buf, "II", 2);
    put16(buf, 42);
    put32(buf, 8);
    size_t pos = 8; // file offset of the next byte
    for (size_t di = 0; di < tiff->ndirs; di++) {
        tiff_dir *d = tiff->dirs[di];
        if (d == NULL) {
            M_snprintf(msg, sizeof(msg), "can't output image %d: NULL directory pointer", static_cast<int>(di));
            set_err(err, errlen, msg);
            M_buf_truncate(buf, start);
            return false;
        }
        // These describe strips (273, 278, 279) and tiles (322 to 325) of an earlier layout, which
        // no longer holds once the data goes out as one strip. They go before the emptiness test,
        // so a directory with nothing else counts as empty.
        static const uint16_t strip_tags[] = {279, 273, 278, 322, 323, 324, 325};
        for (uint16_t t : strip_tags)
            dir_remove(d, t);
        if (d->len == 0 && d->ntags == 0) {
            M_snprintf(msg, sizeof(msg), "can't output image %d: no image data or metadata provided",
                       static_cast<int>(di));
            set_err(err, errlen, msg);
            M_buf_truncate(buf, start);
            return false;
        }
        // Both tags must be in place before dirsize is computed, because it depends on ntags. The
        // offset is not known until then, so a 0 reserves its 4 bytes.
        if (d->len > 0) {
            M_tiff_tag_t *bc = M_tiff_tag_create(M_TIFF_TYPE_LONG);
            M_tiff_tag_append_uint(bc, d->len);
            dir_put(d, 279, bc);
            M_tiff_tag_t *so = M_tiff_tag_create(M_TIFF_TYPE_LONG);
            M_tiff_tag_append_uint(so, 0); // filled below
            dir_put(d, 273, so);
        }
        // Two tags and 100 data bytes at pos 8 give dirsize 2 + 24 + 4 = 30, so the data starts at
        // 38 and the long values at 138.
        size_t dirsize  = 2 + d->ntags * 12 + 4;
        size_t data_at  = pos + dirsize;
        size_t extra_at = data_at + d->len;
        // StripOffsets points just past the directory.
        size_t p = 0;
        if (d->len > 0 && dir_find(d, 273, &p)) {
            uint32_t v = static_cast<uint32_t>(data_at);
            std::memcpy(d->tags[p].tag->raw, &v, 4);
        }
        put16(buf, static_cast<uint16_t>(d->ntags));
        for (size_t i = 0; i < d->ntags; i++) {
            const M_tiff_tag_t *t  = d->tags[i].tag;
            size_t              sz = M_tiff_type_len(t->type);
            if (sz == 0 || t->rawlen % sz != 0) {
                M_snprintf(msg, sizeof(msg), "can't output image %d: tag 0x%04X had bad length", static_cast<int>(di),
                           static_cast<unsigned>(d->tags[i].num));
                set_err(err, errlen, msg);
                M_buf_truncate(buf, start);
                return false;
            }
            put16(buf, d->tags[i].num);
            put16(buf, static_cast<uint16_t>(t->type));
            put32(buf, static_cast<uint32_t>(t->rawlen / sz));
            // Short values go into the entry itself, at its start and padded with zeros. This
            // limit must match the one in the loop that writes the long values and the one in
            // read_dir.
            if (t->rawlen <= 4) {
                unsigned char v[4] = {0, 0, 0, 0};
                if (t->rawlen > 0)
                    std::memcpy(v, t->raw, t->rawlen);
                M_buf_add_bytes(buf, v, 4);
            } else {
                put32(buf, static_cast<uint32_t>(extra_at));
                extra_at += t->rawlen;
            }
        }
        // By now extra_at has moved past all long values, which is where the next directory will
        // begin. The last image writes 0 to end the chain.
        size_t next_dir = (di + 1 < tiff->ndirs) ? extra_at : 0;
        put32(buf, static_cast<uint32_t>(next_dir));
        if (d->len > 0)
            M_buf_add_bytes(buf, d->data, d->len);
        // Must go through the tags in the same order as the loop that assigned the offsets, and
        // after the image data, or the entries would point at the wrong bytes.
        for (size_t i = 0; i < d->ntags; i++) {
            const M_tiff_tag_t *t = d->tags[i].tag;
            if (t->rawlen > 4)
                M_buf_add_bytes(buf, t->raw, t->rawlen);
        }
        pos = extra_at;
    }
    return true;
}

// Returns the finished buffer, or NULL on failure with *outlen already set to 0.
unsigned char *M_tiff_write(M_tiff_t *tiff, size_t *outlen, char *err, size_t errlen)
{
    if (outlen != NULL)
        *outlen = 0;
    M_buf_t *buf = M_buf_create();
    if (!M_tiff_write_buf(tiff, buf, err, errlen)) {
        M_buf_cancel(buf);
        return NULL;
    }
    return M_buf_finish(buf, outlen);
}

size_t M_tiff_num_images(const M_tiff_t *tiff) { return tiff == NULL ? 0 : tiff->ndirs; }

// Adds a directory at the end and returns its index for the tag functions. NULL data with length 0
// gives an image with tags only, which the writer accepts once it has a tag.
size_t M_tiff_add_image(M_tiff_t *tiff, const unsigned char *data, size_t len)
{
    if (tiff == NULL)
        return 0;
    tiff_dir *d = dir_create(0);
    size_t    i = tiff_push(tiff, d);
    M_tiff_update_image(tiff, i, data, len);
    return i;
}

// Replaces the image with a copy of data held as one strip; length 0 removes it. The tags stay as
// they are. The old block is freed before the copy, so data must not point into the image being
// replaced.
bool M_tiff_update_image(M_tiff_t *tiff, size_t idx, const unsigned char *data, size_t len)
{
    tiff_dir *d = dir_at(tiff, idx);
    if (d == NULL || (data == NULL && len > 0))
        return false;
    M_free(d->data);
    M_free(d->strips);
    d->data    = NULL;
    d->strips  = NULL;
    d->nstrips = 0;
    d->len     = 0;
    if (len > 0) {
        d->data    = static_cast<unsigned char *>(M_memdup(data, len));
        d->len     = len;
        d->strips  = static_cast<strip *>(M_malloc(sizeof(strip)));
        d->strips[0] = strip{0, len};
        d->nstrips = 1;
    }
    return true;
}

// The block stays owned by the directory and is valid until the image is updated or removed or the
// container is destroyed.
const unsigned char *M_tiff_get_image(const M_tiff_t *tiff, size_t idx, size_t *len)
{
    const tiff_dir *d = dir_at(tiff, idx);
    if (len != NULL)
        *len = (d == NULL) ? 0 : d->len;
    return d == NULL ? NULL : d->data;
}

size_t M_tiff_num_strips(const M_tiff_t *tiff, size_t idx)
{
    const tiff_dir *d = dir_at(tiff, idx);
    return d == NULL ? 0 : d->nstrips;
}

// The offset is relative to the block M_tiff_get_image returns. Either output may be NULL when it
// is not wanted.
bool M_tiff_get_strip(const M_tiff_t *tiff, size_t idx, size_t s, size_t *offset, size_t *len)
{
    const tiff_dir *d = dir_at(tiff, idx);
    if (d == NULL || s >= d->nstrips)
        return false;
    if (offset != NULL)
        *offset = d->strips[s].off;
    if (len != NULL)
        *len = d->strips[s].len;
    return true;
}

bool M_tiff_swap_images(M_tiff_t *tiff, size_t idx1, size_t idx2)
{
    if (dir_at(tiff, idx1) == NULL || dir_at(tiff, idx2) == NULL)
        return false;
    tiff_dir *t       = tiff->dirs[idx1];
    tiff->dirs[idx1] = tiff->dirs[idx2];
    tiff->dirs[idx2] = t;
    return true;
}

// Later images move down by one, so indexes above idx that a caller has kept must be lowered.
bool M_tiff_remove_image(M_tiff_t *tiff, size_t idx)
{
    if (dir_at(tiff, idx) == NULL)
        return false;
    dir_destroy(tiff->dirs[idx]);
    std::memmove(tiff->dirs + idx, tiff->dirs + idx + 1, (tiff->ndirs - idx - 1) * sizeof(tiff_dir *));
    tiff->ndirs--;
    return true;
}

// Creates a directory outside any container, with room for about n tags. The caller owns it and
// frees it with M_tiff_dir_destroy.
M_tiff_dir_t *M_tiff_dir_create(size_t n) { return dir_create(n); }

void M_tiff_dir_destroy(M_tiff_dir_t *dir) { dir_destroy(dir); }

// Takes ownership of tag in every case: it is destroyed when the call fails, so the caller must
// not use or free it after a false result.
bool M_tiff_dir_add_tag(M_tiff_dir_t *dir, uint16_t tagnum, M_tiff_tag_t *tag)
{
    if (dir == NULL || tag == NULL || M_tiff_type_len(tag->type) == 0) {
        M_tiff_tag_destroy(tag);
        return false;
    }
    dir_put(dir, tagnum, tag);
    return true;
}

// A bad index reaches M_tiff_dir_add_tag as a NULL directory, so the tag is destroyed then too.
bool M_tiff_add_tag(M_tiff_t *tiff, size_t idx, uint16_t tagnum, M_tiff_tag_t *tag)
{
    return M_tiff_dir_add_tag(dir_at(tiff, idx), tagnum, tag);
}

// The tag remains owned by its directory: do not destroy it, and do not keep it past a replacement
// or removal of that tag number.
const M_tiff_tag_t *M_tiff_find_tag(const M_tiff_t *tiff, size_t idx, uint16_t tagnum)
{
    const tiff_dir *d   = dir_at(tiff, idx);
    size_t          pos = 0;
    if (d == NULL || !dir_find(d, tagnum, &pos))
        return NULL;
    return d->tags[pos].tag;
}

bool M_tiff_remove_tag(M_tiff_t *tiff, size_t idx, uint16_t tagnum)
{
    tiff_dir *d   = dir_at(tiff, idx);
    size_t    pos = 0;
    if (d == NULL || !dir_find(d, tagnum, &pos))
        return false;
    dir_remove(d, tagnum);
    return true;
}

// Fails for types that M_tiff_tag_append_uint does not take and for values that do not fit. The
// half-made tag is then freed and a tag already stored under that number is left untouched.
bool M_tiff_add_tag_uint(M_tiff_t *tiff, size_t idx, uint16_t tagnum, M_tiff_type_t type, uint64_t value)
{
    if (dir_at(tiff, idx) == NULL)
        return false;
    M_tiff_tag_t *tag = M_tiff_tag_create(type);
    if (tag == NULL || !M_tiff_tag_append_uint(tag, value)) {
        M_tiff_tag_destroy(tag);
        return false;
    }
    return M_tiff_add_tag(tiff, idx, tagnum, tag);
}

bool M_tiff_add_tag_int(M_tiff_t *tiff, size_t idx, uint16_t tagnum, M_tiff_type_t type, int64_t value)
{
    if (dir_at(tiff, idx) == NULL)
        return false;
    M_tiff_tag_t *tag = M_tiff_tag_create(type);
    if (tag == NULL || !M_tiff_tag_append_int(tag, value)) {
        M_tiff_tag_destroy(tag);
        return false;
    }
    return M_tiff_add_tag(tiff, idx, tagnum, tag);
}

// The stored count includes the terminating NUL: "abc" becomes 4 values.
bool M_tiff_add_tag_str(M_tiff_t *tiff, size_t idx, uint16_t tagnum, const char *text)
{
    if (dir_at(tiff, idx) == NULL || text == NULL)
        return false;
    M_tiff_tag_t *tag = M_tiff_tag_create(M_TIFF_TYPE_ASCII);
    M_tiff_tag_append_str(tag, text);
    return M_tiff_add_tag(tiff, idx, tagnum, tag);
}

// The type is fixed here and matches what the append requires, so its result needs no check.
bool M_tiff_add_tag_rational(M_tiff_t *tiff, size_t idx, uint16_t tagnum, uint32_t num, uint32_t den)
{
    if (dir_at(tiff, idx) == NULL)
        return false;
    M_tiff_tag_t *tag = M_tiff_tag_create(M_TIFF_TYPE_RATIONAL);
    M_tiff_tag_append_rational(tag, num, den);
    return M_tiff_add_tag(tiff, idx, tagnum, tag);
}

bool M_tiff_add_tag_srational(M_tiff_t *tiff, size_t idx, uint16_t tagnum, int32_t num, int32_t den)
{
    if (dir_at(tiff, idx) == NULL)
        return false;
    M_tiff_tag_t *tag = M_tiff_tag_create(M_TIFF_TYPE_SRATIONAL);
    M_tiff_tag_append_srational(tag, num, den);
    return M_tiff_add_tag(tiff, idx, tagnum, tag);
}

// Each value is 8 bytes, numerator first: index 1 covers bytes 8 to 15.
bool M_tiff_tag_get_srational(const M_tiff_tag_t *tag, size_t idx, int32_t *num, int32_t *den)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_SRATIONAL || idx >= tag->count)
        return false;
    int32_t v[2];
    std::memcpy(v, tag->raw + idx * 8, 8);
    if (num != NULL)
        *num = v[0];
    if (den != NULL)
        *den = v[1];
    return true;
}

bool M_tiff_tag_append_srational(M_tiff_tag_t *tag, int32_t num, int32_t den)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_SRATIONAL)
        return false;
    int32_t v[2] = {num, den};
    tag_append_raw(tag, v, 8);
    return true;
}

bool M_tiff_tag_get_float(const M_tiff_tag_t *tag, size_t idx, float *val)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_FLOAT || idx >= tag->count)
        return false;
    // raw is a plain byte block, so values are copied out instead of being read through a cast
    // pointer, which would break aliasing rules.
    if (val != NULL)
        std::memcpy(val, tag->raw + idx * 4, 4);
    return true;
}

bool M_tiff_tag_append_float(M_tiff_tag_t *tag, float val)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_FLOAT)
        return false;
    tag_append_raw(tag, &val, 4);
    return true;
}

bool M_tiff_tag_get_double(const M_tiff_tag_t *tag, size_t idx, double *val)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_DOUBLE || idx >= tag->count)
        return false;
    if (val != NULL)
        std::memcpy(val, tag->raw + idx * 8, 8);
    return true;
}

bool M_tiff_tag_append_double(M_tiff_tag_t *tag, double val)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_DOUBLE)
        return false;
    tag_append_raw(tag, &val, 8);
    return true;
}

// Appends n values in the given byte order, converted to host order. The parser moves forward only
// on success.
bool M_tiff_tag_append_parser(M_tiff_tag_t *tag, M_parser_t *parser, bool big_endian, size_t n)
{
    if (tag == NULL || parser == NULL)
        return false;
    size_t sz = M_tiff_type_len(tag->type);
    // n values of sz bytes: refuse what would wrap or run past the data.
    if (n > M_parser_len(parser) / sz)
        return false;
    size_t         total = n * sz;
    unsigned char *tmp   = static_cast<unsigned char *>(M_malloc(total == 0 ? 1 : total));
    if (total > 0 && !M_parser_peek_bytes(parser, total, tmp)) {
        M_free(tmp);
        return false;
    }
    // Same split as in read_dir: two rationals are 16 bytes, converted as four 4-byte numbers.
    size_t unit = (tag->type == M_TIFF_TYPE_RATIONAL || tag->type == M_TIFF_TYPE_SRATIONAL) ? 4 : sz;
    to_host(tmp, total / unit, unit, big_endian);
    if (total > 0)
        tag_append_raw(tag, tmp, total);
    M_free(tmp);
    M_parser_consume(parser, total);
    return true;
}

// Returns an empty tag, or NULL for an unknown type. The caller owns it until it is handed to
// M_tiff_add_tag or M_tiff_dir_add_tag.
M_tiff_tag_t *M_tiff_tag_create(M_tiff_type_t type)
{
    if (M_tiff_type_len(type) == 0)
        return NULL;
    M_tiff_tag_t *tag = static_cast<M_tiff_tag_t *>(M_malloc_zero(sizeof(M_tiff_tag_t)));
    tag->type         = type;
    return tag;
}

void M_tiff_tag_destroy(M_tiff_tag_t *tag)
{
    if (tag == NULL)
        return;
    M_free(tag->raw);
    M_free(tag);
}

size_t M_tiff_tag_num_vals(const M_tiff_tag_t *tag) { return tag == NULL ? 0 : tag->count; }

M_tiff_type_t M_tiff_tag_type(const M_tiff_tag_t *tag) { return tag == NULL ? M_TIFF_TYPE_UNDEFINED : tag->type; }

// Returns the tag's own bytes in host order, without the NUL in *len. The pointer is lost with the
// next append or set, since both replace the block.
const unsigned char *M_tiff_tag_get_raw(const M_tiff_tag_t *tag, size_t *len)
{
    if (len != NULL)
        *len = tag == NULL ? 0 : tag->rawlen;
    return tag == NULL ? NULL : tag->raw;
}

// Replaces all values. raw must be in host order and hold whole values, so 3 bytes for a SHORT tag
// are refused with the old values kept. The old block is freed first, so raw must not point into
// it.
bool M_tiff_tag_set_raw(M_tiff_tag_t *tag, const unsigned char *raw, size_t len)
{
    if (tag == NULL || (raw == NULL && len > 0) || len % M_tiff_type_len(tag->type) != 0)
        return false;
    M_free(tag->raw);
    tag->raw    = NULL;
    tag->rawlen = 0;
    tag->count  = 0;
    if (len > 0)
        tag_append_raw(tag, raw, len);
    return true;
}

// Widens one value of an unsigned type, or of UNDEFINED, to 64 bits. Signed types are refused here
// and read with M_tiff_tag_get_int, so a negative number is never returned as a large positive
// one.
bool M_tiff_tag_get_uint(const M_tiff_tag_t *tag, size_t idx, uint64_t *val)
{
    if (tag == NULL || idx >= tag->count)
        return false;
    uint64_t v = 0;
    switch (tag->type) {
        case M_TIFF_TYPE_BYTE:
        case M_TIFF_TYPE_UNDEFINED:
            v = tag->raw[idx];
            break;
        case M_TIFF_TYPE_SHORT: {
            uint16_t s;
            std::memcpy(&s, tag->raw + idx * 2, 2);
            v = s;
            break;
        }
        case M_TIFF_TYPE_LONG: {
            uint32_t l;
            std::memcpy(&l, tag->raw + idx * 4, 4);
            v = l;
            break;
        }
        default:
            return false;
    }
    if (val != NULL)
        *val = v;
    return true;
}

// A value too large for the type is refused, not cut: 300 on a BYTE tag returns false and leaves
// the tag unchanged.
bool M_tiff_tag_append_uint(M_tiff_tag_t *tag, uint64_t val)
{
    if (tag == NULL)
        return false;
    switch (tag->type) {
        case M_TIFF_TYPE_BYTE:
        case M_TIFF_TYPE_UNDEFINED: {
            if (val > 0xFF)
                return false;
            uint8_t b = static_cast<uint8_t>(val);
            tag_append_raw(tag, &b, 1);
            return true;
        }
        case M_TIFF_TYPE_SHORT: {
            if (val > 0xFFFF)
                return false;
            uint16_t s = static_cast<uint16_t>(val);
            tag_append_raw(tag, &s, 2);
            return true;
        }
        case M_TIFF_TYPE_LONG: {
            if (val > 0xFFFFFFFFu)
                return false;
            uint32_t l = static_cast<uint32_t>(val);
            tag_append_raw(tag, &l, 4);
            return true;
        }
        default:
            return false;
    }
}

// Signed counterpart of M_tiff_tag_get_uint. Going through the signed type of the right width
// keeps the sign: an SBYTE of 0xFF gives -1, not 255.
bool M_tiff_tag_get_int(const M_tiff_tag_t *tag, size_t idx, int64_t *val)
{
    if (tag == NULL || idx >= tag->count)
        return false;
    int64_t v = 0;
    switch (tag->type) {
        case M_TIFF_TYPE_SBYTE:
            v = static_cast<int8_t>(tag->raw[idx]);
            break;
        case M_TIFF_TYPE_SSHORT: {
            int16_t s;
            std::memcpy(&s, tag->raw + idx * 2, 2);
            v = s;
            break;
        }
        case M_TIFF_TYPE_SLONG: {
            int32_t l;
            std::memcpy(&l, tag->raw + idx * 4, 4);
            v = l;
            break;
        }
        default:
            return false;
    }
    if (val != NULL)
        *val = v;
    return true;
}

// The range is checked before narrowing, so -129 on an SBYTE tag is refused and nothing is
// appended.
bool M_tiff_tag_append_int(M_tiff_tag_t *tag, int64_t val)
{
    if (tag == NULL)
        return false;
    switch (tag->type) {
        case M_TIFF_TYPE_SBYTE: {
            if (val < -128 || val > 127)
                return false;
            int8_t b = static_cast<int8_t>(val);
            tag_append_raw(tag, &b, 1);
            return true;
        }
        case M_TIFF_TYPE_SSHORT: {
            if (val < -32768 || val > 32767)
                return false;
            int16_t s = static_cast<int16_t>(val);
            tag_append_raw(tag, &s, 2);
            return true;
        }
        case M_TIFF_TYPE_SLONG: {
            if (val < INT32_MIN || val > INT32_MAX)
                return false;
            int32_t l = static_cast<int32_t>(val);
            tag_append_raw(tag, &l, 4);
            return true;
        }
        default:
            return false;
    }
}

// Hands back the pair unreduced and undivided; a denominator of 0 is passed on as stored, so
// callers that divide must test for it.
bool M_tiff_tag_get_rational(const M_tiff_tag_t *tag, size_t idx, uint32_t *num, uint32_t *den)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_RATIONAL || idx >= tag->count)
        return false;
    uint32_t v[2];
    std::memcpy(v, tag->raw + idx * 8, 8);
    if (num != NULL)
        *num = v[0];
    if (den != NULL)
        *den = v[1];
    return true;
}

bool M_tiff_tag_append_rational(M_tiff_tag_t *tag, uint32_t num, uint32_t den)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_RATIONAL)
        return false;
    uint32_t v[2] = {num, den};
    tag_append_raw(tag, v, 8);
    return true;
}

// Returns the tag's own memory as a C string, or NULL when empty. If the tag holds several
// strings, only the first is seen this way; M_tiff_tag_get_raw gives them all.
const char *M_tiff_tag_get_str(const M_tiff_tag_t *tag)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_ASCII || tag->rawlen == 0)
        return NULL;
    // The raw block always carries a NUL after its bytes.
    return reinterpret_cast<const char *>(tag->raw);
}

// Replaces the text. The old block is freed before text is copied, so text must not be a pointer
// from M_tiff_tag_get_str on the same tag.
bool M_tiff_tag_set_str(M_tiff_tag_t *tag, const char *text)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_ASCII || text == NULL)
        return false;
    M_free(tag->raw);
    tag->raw    = NULL;
    tag->rawlen = 0;
    tag->count  = 0;
    return M_tiff_tag_append_str(tag, text);
}

bool M_tiff_tag_append_str(M_tiff_tag_t *tag, const char *text)
{
    if (tag == NULL || tag->type != M_TIFF_TYPE_ASCII || text == NULL)
        return false;
    // The NUL is stored as part of the value, so strings are kept apart instead of joined: "a"
    // followed by "bc" gives 5 bytes, and M_tiff_tag_get_str still returns "a".
    tag_append_raw(tag, text, std::strlen(text) + 1);
    return true;
}

} // extern "C"
