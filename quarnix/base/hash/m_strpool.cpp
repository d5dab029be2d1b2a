// Per-table string storage: size-class slots in wiped chunks.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/hash/m_strpool.hpp"
#include "quarnix/base/internal/m_bytes.hpp"

#include <array>
#include <cstring>

namespace quarnix::hash {

// Hands out string copies from slots cut off the newest chunk or reused from per-class free lists,
// and gives longer strings a block of their own. The byte before each string ties the paths
// together: a slot stores the length there, from which release works out the slot's class again,
// while a block stores a mark. A copy tries the free list of its class first, then the chunk's
// remaining space, then a new chunk. All state sits in the pool struct, so chunks, blocks and free
// lists stay valid until the pool is cleared.
struct strpool::chunk {
    chunk *next;
    size_t len; // bytes of slots after the header
};

// A string too long for a slot: its own guarded block, listed in the pool.
struct strpool::big {
    big *prev;
    big *next;
};

namespace {

// Must stay ascending, since the lookup table is built in one forward pass, and must end at
// MAX_SLOT. Every size is a multiple of 16, as are the chunk lengths, so chunk leftovers divide
// into slots exactly.
constexpr std::array<size_t, strpool::NUM_CLASSES> k_class_size = {16, 32, 48, 64, 96, 128, 192, 256};
constexpr size_t        MAX_SLOT    = 256;
constexpr unsigned char BIG_MARK    = strpool::LEN_BIG;
constexpr size_t        FIRST_CHUNK = 512;
constexpr size_t        MAX_CHUNK   = 16384;

// The longest string in a slot has 254 bytes, one below the mark 255.
static_assert(MAX_SLOT - 2 < BIG_MARK, "a slot's length byte never reads as the big mark");

// Smallest class whose slot holds `need` bytes (need <= MAX_SLOT).
constexpr std::array<uint8_t, MAX_SLOT + 1> make_class_of()
{
    std::array<uint8_t, MAX_SLOT + 1> t{};
    size_t                            c = 0;
    for (size_t need = 0; need <= MAX_SLOT; need++) {
        // The class never steps back as need grows: 16 gives class 0, 17 gives class 1 (32 bytes),
        // 49 gives class 3 (64 bytes).
        while (k_class_size[c] < need)
            c++;
        t[need] = static_cast<uint8_t>(c);
    }
    return t;
}

constexpr std::array<uint8_t, MAX_SLOT + 1> k_class_of = make_class_of();

void copy_case(char *dst, const char *src, size_t len, str_case c)
{
    switch (c) {
        case str_case::keep:
            std::memcpy(dst, src, len);
            break;
        case str_case::upper:
            for (size_t i = 0; i < len; i++)
                dst[i] = M_chr_toupper(src[i]);
            break;
        case str_case::lower:
            for (size_t i = 0; i < len; i++)
                dst[i] = M_chr_tolower(src[i]);
            break;
    }
    dst[len] = '\0';
}

void push_free(strpool *p, unsigned char *slot, size_t cls)
{
    // The link to the next free slot is kept in the slot's own first bytes, so even the smallest
    // slot must hold a pointer.
    std::memcpy(slot, &p->free_slots[cls], sizeof(unsigned char *));
    p->free_slots[cls] = slot;
}

// Room for one slot of the given size: the rest of the newest chunk is
// handed to the free lists and a larger chunk started.
void new_chunk(strpool *p)
{
    while (p->cur != nullptr && static_cast<size_t>(p->end - p->cur) >= k_class_size[0]) {
        size_t left = static_cast<size_t>(p->end - p->cur);
        size_t cls  = left >= MAX_SLOT ? strpool::NUM_CLASSES - 1 : k_class_of[left];
        // The table rounds up, but a leftover must be rounded down: 112 bytes map to the 128
        // class, step back to 96, and the last 16 go out on the next pass.
        if (k_class_size[cls] > left)
            cls--;
        push_free(p, p->cur, cls);
        p->cur += k_class_size[cls];
    }
    size_t len  = p->next_chunk == 0 ? FIRST_CHUNK : p->next_chunk;
    auto  *ch   = static_cast<strpool::chunk *>(M_malloc(sizeof(strpool::chunk) + len));
    ch->next    = p->chunks;
    ch->len     = len;
    p->chunks   = ch;
    p->cur      = reinterpret_cast<unsigned char *>(ch + 1);
    p->end      = p->cur + len;
    // Chunk lengths run 512, 1024 and so on up to 16384, so a new chunk has room for a slot of the
    // largest class.
    p->next_chunk = len * 2 > MAX_CHUNK ? MAX_CHUNK : len * 2;
}

// A slot of the class when its free list is empty.
__attribute__((noinline)) unsigned char *take_slot_slow(strpool *p, size_t cls)
{
    const size_t size = k_class_size[cls];
    // An empty pool has both pointers null, which counts as no space and starts the first chunk.
    if (static_cast<size_t>(p->end - p->cur) < size)
        new_chunk(p);
    unsigned char *slot = p->cur;
    p->cur += size;
    return slot;
}

static_assert(sizeof(strpool::big) + 1 == STRPOOL_BLOCK_AT, "a taken block has the layout of a big copy");

// Links a block of the big layout into the pool; returns its string.
char *link_big(strpool *p, strpool::big *b)
{
    // Writes just the links and the mark, so a string already placed behind them in an adopted
    // block stays intact.
    b->prev = nullptr;
    b->next = p->bigs;
    if (p->bigs != nullptr)
        p->bigs->prev = b;
    p->bigs    = b;
    auto *mark = reinterpret_cast<unsigned char *>(b + 1);
    *mark      = BIG_MARK;
    return reinterpret_cast<char *>(mark + 1);
}

__attribute__((noinline)) char *dup_big(strpool *p, const char *s, size_t len, str_case c)
{
    auto *b   = static_cast<strpool::big *>(M_malloc(sizeof(strpool::big) + len + 2));
    char *str = link_big(p, b);
    copy_case(str, s, len, c);
    return str;
}

} // namespace

char *strpool_dup(strpool *p, const char *s, str_case c)
{
    if (s == nullptr)
        return nullptr;
    return strpool_dup_len(p, s, std::strlen(s), c);
}

char *strpool_dup_len(strpool *p, const char *s, size_t len, str_case c)
{
    // 254 bytes need 256 and still fit a slot; 255 bytes go to a block of their own.
    const size_t need = len + 2; // size byte, string, NUL
    if (__builtin_expect(need > MAX_SLOT, 0))
        return dup_big(p, s, len, c);
    const size_t   cls  = k_class_of[need];
    const size_t   size = k_class_size[cls];
    unsigned char *slot = p->free_slots[cls];
    if (slot != nullptr) {
        // Unlinks the slot; the link must be read before the length byte and string overwrite it.
        std::memcpy(&p->free_slots[cls], slot, sizeof(unsigned char *));
    } else if (static_cast<size_t>(p->end - p->cur) >= size) {
        slot = p->cur;
        p->cur += size;
    } else {
        slot = take_slot_slow(p, cls);
    }
    slot[0]   = static_cast<unsigned char>(len);
    char *dst = reinterpret_cast<char *>(slot + 1);
    if (c == str_case::keep) {
        quarnix::bytes::copy(dst, s, len);
        dst[len] = '\0'; // s need not end there
    } else
        copy_case(dst, s, len, c);
    return dst;
}

char *strpool_adopt(strpool *p, void *block, size_t len)
{
    // The mark is set even for a short string, so release frees the whole block instead of putting
    // it on a free list.
    char *str = link_big(p, static_cast<strpool::big *>(block));
    str[len]  = '\0';
    return str;
}

void strpool_release(strpool *p, char *s)
{
    if (s == nullptr)
        return;
    unsigned char *slot = reinterpret_cast<unsigned char *>(s) - 1;
    if (*slot == BIG_MARK) {
        auto *b = reinterpret_cast<strpool::big *>(slot) - 1;
        if (b->prev != nullptr)
            b->prev->next = b->next;
        else
            p->bigs = b->next;
        if (b->next != nullptr)
            b->next->prev = b->prev;
        M_free(b);
        return;
    }
    // Repeats the class choice made when copying: length 20 needs 22 bytes, hence the 32-byte
    // class. The length byte must therefore stay unchanged while the string lives.
    const size_t cls = k_class_of[*slot + 2U];
    // The wipe comes before the push, which stores the free-list link in these same bytes.
    std::memset(slot, BIG_MARK, k_class_size[cls]);
    push_free(p, slot, cls);
}

void strpool_clear(strpool *p)
{
    while (p->bigs != nullptr) {
        strpool::big *nx = p->bigs->next;
        M_free(p->bigs);
        p->bigs = nx;
    }
    while (p->chunks != nullptr) {
        strpool::chunk *nx = p->chunks->next;
        M_free(p->chunks);
        p->chunks = nx;
    }
    // The free lists and the current range point into the chunks just freed, so they must be reset
    // too; chunk growth starts again at the first size.
    std::memset(p, 0, sizeof(*p));
}

} // namespace quarnix::hash
