// Per-table string storage for the hash tables that own copies of string
// keys and values (the string dictionary).
//
// A table that copies every key and value would otherwise make two guarded
// allocations per entry, each wiped and freed on its own. The pool carves
// copies out of a few chunks instead:
//  - a copy lives in a slot of one of eight sizes (16 to 256 bytes); the
//    slot's first byte holds the string's length (which gives the slot
//    size), the string follows;
//  - a released slot is wiped at once and kept on its size's free list for
//    the next copy of that size;
//  - longer strings get a guarded block of their own, linked into the pool
//    so that clearing it frees them too; the byte before them is LEN_BIG;
//  - clearing frees every chunk through M_free, which wipes it.
// Copies never move: a pointer stays valid until its string is released or
// the pool cleared. A zero-filled pool is empty and valid.
#ifndef QUARNIX_BASE_HASH_M_STRPOOL_HPP
#define QUARNIX_BASE_HASH_M_STRPOOL_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarnix::hash {

enum class str_case : uint8_t { keep, upper, lower };

struct strpool {
    static constexpr size_t        NUM_CLASSES = 8;
    static constexpr unsigned char LEN_BIG     = 0xFF;

    struct chunk;
    struct big;

    chunk         *chunks;
    big           *bigs;
    unsigned char *cur; // free space of the newest chunk
    unsigned char *end;
    unsigned char *free_slots[NUM_CLASSES];
    size_t         next_chunk;
};

// Copy of s (NULL for NULL), with ASCII letters changed as asked.
char *strpool_dup(strpool *p, const char *s, str_case c);
// The same for the len bytes at s (no NUL needed after them).
char *strpool_dup_len(strpool *p, const char *s, size_t len, str_case c);

// Room in front of a string handed over in a block of its own.
constexpr size_t STRPOOL_BLOCK_AT = 2 * sizeof(void *) + 1;

// Takes over a block from M_malloc (at least STRPOOL_BLOCK_AT + len + 1
// bytes) whose len bytes at STRPOOL_BLOCK_AT are a string without NUL: the
// string is the pool's as if copied there, without the copy. The byte after
// it becomes its NUL.
char *strpool_adopt(strpool *p, void *block, size_t len);

// Wipes and gives back a copy made by strpool_dup (NULL is ignored).
void strpool_release(strpool *p, char *s);

// Length of a copy made by strpool_dup.
inline size_t strpool_len(const char *s)
{
    const unsigned char n = static_cast<unsigned char>(s[-1]);
    return n != strpool::LEN_BIG ? n : std::strlen(s);
}

// Frees everything; the pool is empty and reusable afterwards.
void strpool_clear(strpool *p);

} // namespace quarnix::hash

#endif
