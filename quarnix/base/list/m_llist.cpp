// Doubly linked list; sorted lists are skip lists.
//
// Every node carries arrays of next and previous links, one pair per level
// (unsorted nodes have one level). The arrays follow the node record in the
// same allocation.
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include "quarnix/base/list/m_list_int.h"

#include <cstring>

// Keeps values in linked nodes, either as a plain or circular chain in insertion order or as a
// skip list in comparator order. An insert copies the value if a callback is set, takes a node
// from node_alloc, then links it with skip_insert or the link_ helpers; a removal unlinks the node
// first and only then hands it to node_free. Each node points to its parent list, so calls that
// get just a node can find the shared state. Nodes mostly live in chunks owned by the list, so a
// node must go back to the list that made it. The string list at the end is the same structure
// behind casts.
struct M_llist {
    // May be NULL in an unsorted list; cmp then compares the pointers themselves.
    M_sort_compar_t        equality;
    void                  *thunk;
    M_llist_duplicate_func duplicate_insert;
    M_llist_duplicate_func duplicate_copy;
    M_llist_free_func      value_free;
    uint32_t               flags;
    size_t                 len;
    M_llist_node         **head; // per-level first nodes (one level for unsorted lists)
    // Levels in use, never more than head_alloc, the allocated length of head.
    size_t                 levels;
    size_t                 head_alloc;
    uint64_t               rstate; // level generator (splitmix64), seeded at creation
    // Coin flips left over from the last draw; rbits_left counts how many are still unused.
    uint64_t               rbits;
    unsigned               rbits_left;
    // Last node on level 0, NULL when the list is empty. Walks stop here, not at a NULL link,
    // because a circular list has none.
    M_llist_node          *last;
    // Nodes of up to NODE_SLAB_LEVELS levels are carved out of chunks owned
    // by the list; released ones wait on a free list per level count.
    struct node_chunk *chunks;
    // Unused tail of the newest chunk. Both pointers start as NULL, so the room is 0 and the first
    // node causes a chunk to be made.
    unsigned char     *chunk_cur;
    unsigned char     *chunk_end;
    // Payload size of the next chunk; 0 until the first one exists.
    size_t             next_chunk;
    // Entry i holds released nodes of i + 1 levels, chained through their val field. The length
    // must match NODE_SLAB_LEVELS.
    M_llist_node      *free_nodes[8];
};

struct node_chunk {
    node_chunk *next;
    size_t      pad; // keeps the nodes after the header 16-byte aligned
};

namespace {

constexpr size_t SKIP_START_LEVELS = 4;

// The links begin right behind the record, which is what n + 1 points to.
inline M_llist_node **links(const M_llist_node *n)
{
    return reinterpret_cast<M_llist_node **>(const_cast<M_llist_node *>(n) + 1);
}

// Returns a reference, so the same call reads and sets a link. lvl must be below the node's level
// count; there is no check.
inline M_llist_node *&nxt(const M_llist_node *n, size_t lvl)
{
    return links(n)[lvl];
}

// The previous links come after all next links, so the position depends on levels: in a node of 3
// levels, slots 0 to 2 are next and 3 to 5 previous. A wrong levels value would hit another link.
inline M_llist_node *&prv(const M_llist_node *n, size_t lvl)
{
    return links(n)[n->levels + lvl];
}

inline bool is_sorted(const M_llist *d)
{
    return (d->flags & M_LLIST_SORTED) != 0;
}

inline bool is_circular(const M_llist *d)
{
    return (d->flags & M_LLIST_CIRCULAR) != 0;
}

inline M_llist_node *first_node(const M_llist *d)
{
    return d->head[0];
}

inline void free_val(const M_llist *d, void *v)
{
    if (d->value_free)
        d->value_free(v);
}

// The comparator receives the addresses of the two value pointers, as when sorting an array of
// pointers, not the values directly.
inline int cmp(const M_llist *d, const void *a, const void *b)
{
    if (d->equality == NULL) {
        uintptr_t x = reinterpret_cast<uintptr_t>(a);
        uintptr_t y = reinterpret_cast<uintptr_t>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return d->equality(&a, &b, d->thunk);
}

inline bool matches(const M_llist *d, const void *val, const M_llist_node *n, uint32_t type)
{
    if (type & M_LLIST_MATCH_PTR)
        return n->val == val;
    return cmp(d, val, n->val) == 0;
}

constexpr size_t NODE_SLAB_LEVELS = 8;
constexpr size_t NODE_CHUNK_FIRST = 512;
constexpr size_t NODE_CHUNK_MAX   = 16384;

// One next and one previous link per level. With 8-byte pointers a one-level node takes 24 + 16 =
// 40 bytes and an eight-level node 24 + 128 = 152.
inline size_t node_size(size_t levels)
{
    return sizeof(M_llist_node) + 2 * levels * sizeof(void *);
}

// Room for a node of `size` bytes in a new chunk (the rest of the current
// one is given up: it is freed with the list).
__attribute__((noinline)) unsigned char *node_chunk_take(M_llist *d, size_t size)
{
    size_t len = d->next_chunk == 0 ? NODE_CHUNK_FIRST : d->next_chunk;
    // Guarantees that the requested node fits, whatever the planned chunk size was.
    while (len < size)
        len *= 2;
    auto *c       = static_cast<node_chunk *>(M_malloc(sizeof(node_chunk) + len));
    c->next       = d->chunks;
    d->chunks     = c;
    d->chunk_cur  = reinterpret_cast<unsigned char *>(c + 1) + size;
    d->chunk_end  = reinterpret_cast<unsigned char *>(c + 1) + len;
    // Payloads double from 512 up to 16384 and then stay there, so small lists stay small and
    // large ones allocate rarely.
    d->next_chunk = len * 2 > NODE_CHUNK_MAX ? NODE_CHUNK_MAX : len * 2;
    return reinterpret_cast<unsigned char *>(c + 1);
}

// Tries the cheapest source first: a released node of the same level count, then the tail of the
// current chunk, then a new chunk. Nodes above NODE_SLAB_LEVELS get their own allocation and have
// to be freed one by one. With 40-byte nodes the first 512-byte chunk holds 12; the 13th does not
// fit in the remaining 32 bytes and starts a new chunk.
M_llist_node *node_alloc(M_llist *d, void *val, size_t levels)
{
    const size_t  size = node_size(levels);
    M_llist_node *n    = NULL;
    if (levels > NODE_SLAB_LEVELS) {
        n = static_cast<M_llist_node *>(M_malloc(size));
    } else if (d->free_nodes[levels - 1] != NULL) {
        n                         = d->free_nodes[levels - 1];
        // While a node is on the free list, val holds the next free node. It must be read before
        // the memset below clears it.
        d->free_nodes[levels - 1] = static_cast<M_llist_node *>(n->val);
    } else if (static_cast<size_t>(d->chunk_end - d->chunk_cur) >= size) {
        n = reinterpret_cast<M_llist_node *>(d->chunk_cur);
        d->chunk_cur += size;
    } else {
        n = reinterpret_cast<M_llist_node *>(node_chunk_take(d, size));
    }
    // A reused node is still full of 0xFF bytes, so its links have to be cleared as well.
    std::memset(n, 0, size);
    n->parent = d;
    n->val    = val;
    n->levels = levels;
    return n;
}

// Gives a node back to the list it was made for (wiped like M_free does).
void node_free(M_llist *d, M_llist_node *n)
{
    // Read first, because the wipe below destroys the field. Callers likewise have to save val and
    // any next link before calling.
    const size_t levels = n->levels;
    if (levels > NODE_SLAB_LEVELS) {
        M_free(n);
        return;
    }
    std::memset(n, 0xFF, node_size(levels));
    n->levels                 = levels;
    // Pushes the node on the free list for its size. The memory stays with the chunk until the
    // list is destroyed.
    n->val                    = d->free_nodes[levels - 1];
    d->free_nodes[levels - 1] = n;
}

// Releases all chunk nodes at once, linked or not, without touching their values.
void free_node_chunks(M_llist *d)
{
    while (d->chunks != NULL) {
        node_chunk *nx = d->chunks->next;
        M_free(d->chunks);
        d->chunks = nx;
    }
}

// Raises the number of levels in use and never lowers it. Capacity doubles: going from 4 to 5
// levels allocates 8 entries, so the next three levels need no new array.
void head_grow(M_llist *d, size_t levels)
{
    if (levels > d->head_alloc) {
        size_t na = d->head_alloc ? d->head_alloc : 1;
        while (na < levels)
            na *= 2;
        M_llist_node **nh = static_cast<M_llist_node **>(M_malloc_zero(na * sizeof(*nh)));
        if (d->levels)
            std::memcpy(nh, d->head, d->levels * sizeof(*nh));
        M_free(d->head);
        d->head       = nh;
        d->head_alloc = na;
    }
    for (size_t i = d->levels; i < levels; i++)
        d->head[i] = NULL;
    if (levels > d->levels)
        d->levels = levels;
}

// ---- unsorted (possibly circular) lists ------------------------------------

void fixup_ends(M_llist *d)
{
    // Restores the links at both ends after head, last or len has changed. A circular list joins
    // last to first, so a single node points to itself; otherwise both outer links are NULL.
    M_llist_node *f = d->head[0];
    if (d->len == 0 || f == NULL) {
        d->head[0] = NULL;
        d->last    = NULL;
        return;
    }
    if (is_circular(d)) {
        nxt(d->last, 0) = f;
        prv(f, 0)       = d->last;
    } else {
        nxt(d->last, 0) = NULL;
        prv(f, 0)       = NULL;
    }
}

// The ends are recognised by comparing with head and last, because in a circular list the outer
// links are not NULL. The node keeps its memory and value, so it can be linked in again, as the
// move functions do.
void unlink_plain(M_llist *d, M_llist_node *n)
{
    M_llist_node *p = (n == d->head[0]) ? NULL : prv(n, 0);
    M_llist_node *x = (n == d->last) ? NULL : nxt(n, 0);
    if (p)
        nxt(p, 0) = x;
    else
        d->head[0] = x;
    if (x)
        prv(x, 0) = p;
    else
        d->last = p;
    // The count must drop before fixup_ends, which relies on len to recognise an empty list.
    d->len--;
    fixup_ends(d);
}

// ref must already be in this list. When it is the first node, n becomes the new head, in a
// circular list too, and fixup_ends then closes the ring around it.
void link_before(M_llist *d, M_llist_node *n, M_llist_node *ref)
{
    M_llist_node *p = (ref == d->head[0]) ? NULL : prv(ref, 0);
    prv(n, 0)       = p;
    nxt(n, 0)       = ref;
    prv(ref, 0)     = n;
    if (p)
        nxt(p, 0) = n;
    else
        d->head[0] = n;
    d->len++;
    fixup_ends(d);
}

// Mirror of link_before: placing n after the last node makes it the new last.
void link_after(M_llist *d, M_llist_node *n, M_llist_node *ref)
{
    M_llist_node *x = (ref == d->last) ? NULL : nxt(ref, 0);
    prv(n, 0)       = ref;
    nxt(n, 0)       = x;
    nxt(ref, 0)     = n;
    if (x)
        prv(x, 0) = n;
    else
        d->last = n;
    d->len++;
    fixup_ends(d);
}

void link_last(M_llist *d, M_llist_node *n)
{
    // An empty list has no node to link to, so the first node is set up directly and fixup_ends
    // gives it its outer links.
    if (d->last) {
        link_after(d, n, d->last);
        return;
    }
    d->head[0] = n;
    d->last    = n;
    d->len     = 1;
    fixup_ends(d);
}

// ---- skip list -------------------------------------------------------------

size_t max_level(const M_llist *d)
{
    if (d->len < 16)
        return SKIP_START_LEVELS;
    size_t p = 1;
    size_t l = 0;
    // Finds the smallest l for which 2^l is at least len + 1. For 16 values p runs up to 32 and
    // the result is 5; 31 values still give 5, and 32 give 6.
    while (p < d->len + 1) {
        p <<= 1;
        l++;
    }
    return l;
}

// Skip-list levels need independent coin flips, not a strong generator:
// splitmix64 over a state seeded once from the thread's generator.
uint64_t next_level_bits(M_llist *d)
{
    uint64_t z = (d->rstate += 0x9E3779B97F4A7C15ULL);
    z          = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z          = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Flips a coin per level, so about half the nodes stay on level 1, a quarter stop at level 2, and
// so on. With the low bits 0, 0, 1 the level rises to 3 and stops. One 64-bit draw is used up bit
// by bit over several inserts.
size_t random_level(M_llist *d)
{
    // Grows by at most one level per insert, and not past what the current length justifies. With
    // 4 levels and fewer than 16 values the cap is min(5, 4) = 4.
    size_t cap = M_MIN(d->levels + 1, max_level(d));
    size_t lvl = 1;
    while (lvl < cap) {
        if (d->rbits_left == 0) {
            d->rbits      = next_level_bits(d);
            d->rbits_left = 64;
        }
        bool zero = (d->rbits & 1) == 0;
        d->rbits >>= 1;
        d->rbits_left--;
        if (!zero)
            break;
        lvl++;
    }
    return lvl;
}

void skip_insert(M_llist *d, M_llist_node *n)
{
    // update[lvl] will hold the last node on that level whose value is below n, with NULL standing
    // for the head. The new node is then linked right behind these nodes. The search stops at
    // equal values, so a new value lands in front of the equal ones already there.
    size_t        nl = n->levels;
    size_t        top = M_MAX(d->levels, nl);
    M_llist_node *stackbuf[64];
    M_llist_node **update = stackbuf;
    // The array on the stack covers the usual case; only more than 64 levels need an allocation,
    // which is released at the end.
    if (top > 64)
        update = static_cast<M_llist_node **>(M_malloc(top * sizeof(*update)));
    M_llist_node *x    = NULL; // NULL: the head
    M_llist_node *stop = NULL; // a node already found not below n
    // A value not above the first one goes in front on every level (every
    // level's first node is at or after the list's first): one comparison
    // instead of one per level for lists built in descending order.
    const bool front = d->head[0] == NULL || cmp(d, d->head[0]->val, n->val) >= 0;
    if (front) {
        for (size_t lvl = 0; lvl < d->levels; lvl++)
            update[lvl] = NULL;
    }
    for (size_t lvl = front ? 0 : d->levels; lvl-- > 0;) {
        for (;;) {
            M_llist_node *next = x ? nxt(x, lvl) : d->head[lvl];
            // A node that ended the search one level up is often met again below. Comparing it
            // with stop saves calling the comparator a second time.
            if (next == NULL || next == stop || cmp(d, next->val, n->val) >= 0) {
                stop = next;
                break;
            }
            // x carries over to the next lower level, so each level continues from where the one
            // above ended.
            x = next;
        }
        update[lvl] = x;
    }
    if (nl > d->levels) {
        // head_grow changes d->levels, so the old count is kept to know which update entries are
        // still unset. On the new levels n is the first node.
        size_t old = d->levels;
        head_grow(d, nl);
        for (size_t i = old; i < nl; i++)
            update[i] = NULL;
    }
    for (size_t i = 0; i < nl; i++) {
        M_llist_node *p    = update[i];
        M_llist_node *next = p ? nxt(p, i) : d->head[i];
        nxt(n, i)          = next;
        prv(n, i)          = p;
        if (next)
            prv(next, i) = n;
        if (p)
            nxt(p, i) = n;
        else
            d->head[i] = n;
    }
    // Only level 0 links every node, so it alone decides whether n is the new last.
    if (nxt(n, 0) == NULL)
        d->last = n;
    d->len++;
    if (update != stackbuf)
        M_free(update);
}

// Needs no search, as the node's own previous links lead to its neighbours on each level. The node
// must still be intact, so node_free comes after this call.
void skip_unlink(M_llist *d, M_llist_node *n)
{
    for (size_t i = 0; i < n->levels; i++) {
        M_llist_node *p = prv(n, i);
        M_llist_node *x = nxt(n, i);
        if (p)
            nxt(p, i) = x;
        else
            d->head[i] = x;
        if (x)
            prv(x, i) = p;
    }
    if (d->last == n)
        d->last = prv(n, 0);
    d->len--;
    // Drops top levels that have become empty, so searches do not start there, but keeps at least
    // one.
    while (d->levels > 1 && d->head[d->levels - 1] == NULL)
        d->levels--;
}

// First node whose value equals val (sorted lists).
M_llist_node *skip_find_first(const M_llist *d, const void *val)
{
    // x ends as the last node strictly below val, so its level-0 successor is the first candidate.
    // One more comparison tells whether that one is equal or already greater.
    M_llist_node *x = NULL;
    for (size_t lvl = d->levels; lvl-- > 0;) {
        for (;;) {
            M_llist_node *next = x ? nxt(x, lvl) : d->head[lvl];
            if (next == NULL || cmp(d, next->val, val) >= 0)
                break;
            x = next;
        }
    }
    M_llist_node *c = x ? nxt(x, 0) : d->head[0];
    if (c == NULL || cmp(d, val, c->val) != 0)
        return NULL;
    return c;
}

// ---- common ----------------------------------------------------------------

M_llist_node *insert_val(M_llist *d, void *val)
{
    // Takes the value pointer as it is; any copying is up to the caller. That lets merge move
    // values and duplicate use its own copy callback.
    if (is_sorted(d)) {
        M_llist_node *n = node_alloc(d, val, random_level(d));
        skip_insert(d, n);
        return n;
    }
    M_llist_node *n = node_alloc(d, val, 1);
    link_last(d, n);
    return n;
}

void unlink_node(M_llist *d, M_llist_node *n)
{
    if (is_sorted(d))
        skip_unlink(d, n);
    else
        unlink_plain(d, n);
}

// Ends at the last node even in a circular list, where following the raw link would go round
// forever.
M_llist_node *next_of(const M_llist *d, const M_llist_node *n)
{
    if (n == d->last)
        return NULL;
    return nxt(n, 0);
}

M_llist_node *find_node(const M_llist *d, const void *val, uint32_t type)
{
    if (d == NULL || d->len == 0)
        return NULL;
    if (is_sorted(d)) {
        M_llist_node *n = skip_find_first(d, val);
        if (n == NULL || !(type & M_LLIST_MATCH_PTR))
            return n;
        // Equal values sit next to each other, so a pointer search in a sorted list only has to
        // look through this run.
        for (; n != NULL && cmp(d, val, n->val) == 0; n = next_of(d, n)) {
            if (n->val == val)
                return n;
        }
        return NULL;
    }
    for (M_llist_node *n = first_node(d); n != NULL; n = next_of(d, n)) {
        if (matches(d, val, n, type))
            return n;
    }
    return NULL;
}

// Checks nothing about the combination of flags and callbacks; M_llist_create does that, and
// M_llist_duplicate passes on settings from an existing list.
M_llist *create_int(const struct M_llist_callbacks *callbacks, uint32_t flags)
{
    M_llist *d = static_cast<M_llist *>(M_malloc_zero(sizeof(*d)));
    if (callbacks) {
        d->equality         = callbacks->equality;
        d->duplicate_insert = callbacks->duplicate_insert;
        d->duplicate_copy   = callbacks->duplicate_copy;
        d->value_free       = callbacks->value_free;
    }
    d->flags = flags;
    if (flags & M_LLIST_SORTED) {
        d->levels = 0;
        head_grow(d, SKIP_START_LEVELS);
        d->rstate = M_rand(nullptr);
    } else {
        d->levels = 0;
        head_grow(d, 1);
    }
    return d;
}

// Frees chunks, head array and record only. Values and nodes above NODE_SLAB_LEVELS must have been
// dealt with before.
void free_struct(M_llist *d)
{
    free_node_chunks(d);
    M_free(d->head);
    M_free(d);
}

} // namespace

extern "C" {

// Returns NULL for a list both sorted and circular, and for a sorted one without a comparator. An
// unsorted list may do without callbacks; it then stores the pointers as given.
M_llist *M_llist_create(const struct M_llist_callbacks *callbacks, uint32_t flags)
{
    if ((flags & M_LLIST_SORTED) && (flags & M_LLIST_CIRCULAR))
        return NULL;
    if ((flags & M_LLIST_SORTED) && (callbacks == NULL || callbacks->equality == NULL))
        return NULL;
    return create_int(callbacks, flags);
}

void M_llist_destroy(M_llist *d, bool destroy_vals)
{
    if (d == NULL)
        return;
    M_llist_node *n = first_node(d);
    // Counting to len is what ends the loop in a circular list. The next link is read before the
    // value and node are released.
    for (size_t i = 0; i < d->len && n != NULL; i++) {
        M_llist_node *x = nxt(n, 0);
        if (destroy_vals)
            free_val(d, n->val);
        if (n->levels > NODE_SLAB_LEVELS)
            M_free(n); // the others go with their chunks
        n = x;
    }
    free_struct(d);
}

// Works only on an empty sorted list, since nodes already placed would be out of order under
// another comparator. A NULL equality with a thunk keeps the comparator and changes only the
// thunk; a NULL thunk with a comparator clears the old one.
bool M_llist_change_sorting(M_llist *d, M_sort_compar_t equality, void *thunk)
{
    if (d == NULL || !is_sorted(d) || d->len != 0 || (equality == NULL && thunk == NULL))
        return false;
    if (equality)
        d->equality = equality;
    d->thunk = thunk;
    return true;
}

// Appends to an unsorted list or places the value in order in a sorted one. Duplicates are
// accepted. The returned node belongs to the list.
M_llist_node *M_llist_insert(M_llist *d, const void *val)
{
    if (d == NULL || val == NULL)
        return NULL;
    void *v = d->duplicate_insert ? d->duplicate_insert(val) : const_cast<void *>(val);
    return insert_val(d, v);
}

// Refused for sorted lists, where the value alone decides the position; the before and after
// variants refuse them too.
M_llist_node *M_llist_insert_first(M_llist *d, const void *val)
{
    if (d == NULL || val == NULL || is_sorted(d))
        return NULL;
    void         *v = d->duplicate_insert ? d->duplicate_insert(val) : const_cast<void *>(val);
    M_llist_node *n = node_alloc(d, v, 1);
    if (d->len == 0)
        link_last(d, n);
    else
        link_before(d, n, d->head[0]);
    return n;
}

M_llist_node *M_llist_insert_before(M_llist_node *n, const void *val)
{
    if (n == NULL || val == NULL || is_sorted(n->parent))
        return NULL;
    M_llist      *d = n->parent;
    void         *v = d->duplicate_insert ? d->duplicate_insert(val) : const_cast<void *>(val);
    M_llist_node *nn = node_alloc(d, v, 1);
    link_before(d, nn, n);
    return nn;
}

M_llist_node *M_llist_insert_after(M_llist_node *n, const void *val)
{
    if (n == NULL || val == NULL || is_sorted(n->parent))
        return NULL;
    M_llist      *d  = n->parent;
    void         *v  = d->duplicate_insert ? d->duplicate_insert(val) : const_cast<void *>(val);
    M_llist_node *nn = node_alloc(d, v, 1);
    link_after(d, nn, n);
    return nn;
}

void M_llist_set_first(M_llist_node *n)
{
    if (n == NULL)
        return;
    M_llist *d = n->parent;
    if (is_sorted(d) || d->len < 2 || d->head[0] == n)
        return;
    // In a ring the neighbours stay the same and only the start moves: A B C with B as first
    // becomes B C A. A plain list really moves the node, giving B A C.
    if (is_circular(d)) {
        d->last    = prv(n, 0);
        d->head[0] = n;
        return;
    }
    unlink_plain(d, n);
    link_before(d, n, d->head[0]);
}

void M_llist_set_last(M_llist_node *n)
{
    if (n == NULL)
        return;
    M_llist *d = n->parent;
    if (is_sorted(d) || d->len < 2 || d->last == n)
        return;
    // Rotates again instead of relinking: A B C with B as last becomes C A B in a ring, but A C B
    // in a plain list.
    if (is_circular(d)) {
        d->head[0] = nxt(n, 0);
        d->last    = n;
        return;
    }
    unlink_plain(d, n);
    link_last(d, n);
}

// Both nodes must be different members of the same unsorted list. The node keeps its address and
// value, so pointers the caller holds stay good.
bool M_llist_move_before(M_llist_node *move, M_llist_node *before)
{
    if (move == NULL || before == NULL || move == before || move->parent != before->parent ||
        is_sorted(move->parent))
        return false;
    M_llist *d = move->parent;
    // Already in place. In a ring this also holds for the last node and the first, so head and
    // last are left as they are.
    if (nxt(move, 0) == before)
        return true;
    unlink_plain(d, move);
    link_before(d, move, before);
    return true;
}

bool M_llist_move_after(M_llist_node *move, M_llist_node *after)
{
    if (move == NULL || after == NULL || move == after || move->parent != after->parent ||
        is_sorted(move->parent))
        return false;
    M_llist *d = move->parent;
    // Same shortcut as in M_llist_move_before, seen from the other neighbour.
    if (nxt(after, 0) == move)
        return true;
    unlink_plain(d, move);
    link_after(d, move, after);
    return true;
}

size_t M_llist_len(const M_llist *d)
{
    return d == NULL ? 0 : d->len;
}

M_llist_node *M_llist_first(const M_llist *d)
{
    return d == NULL ? NULL : first_node(d);
}

M_llist_node *M_llist_last(const M_llist *d)
{
    return d == NULL ? NULL : d->last;
}

// Follows the raw link, so in a circular list the last node leads back to the first and NULL is
// never reached. Loops there must stop by length or on meeting the start node again.
M_llist_node *M_llist_node_next(const M_llist_node *n)
{
    return n == NULL ? NULL : nxt(n, 0);
}

M_llist_node *M_llist_node_prev(const M_llist_node *n)
{
    return n == NULL ? NULL : prv(n, 0);
}

void *M_llist_node_val(const M_llist_node *n)
{
    return n == NULL ? NULL : n->val;
}

M_llist_node *M_llist_find(const M_llist *d, const void *val, uint32_t type)
{
    return find_node(d, val, type);
}

// The match-all bit makes no difference here. A sorted list jumps to the first equal value and
// stops after the run; an unsorted one is walked in full.
size_t M_llist_count(const M_llist *d, const void *val, uint32_t type)
{
    if (d == NULL || d->len == 0)
        return 0;
    size_t cnt = 0;
    if (is_sorted(d)) {
        for (M_llist_node *n = skip_find_first(d, val); n != NULL && cmp(d, val, n->val) == 0; n = next_of(d, n))
            cnt += matches(d, val, n, type);
        return cnt;
    }
    for (M_llist_node *n = first_node(d); n != NULL; n = next_of(d, n))
        cnt += matches(d, val, n, type);
    return cnt;
}

// Returns how many were removed: at most one without the match-all bit, otherwise every match.
size_t M_llist_remove_val(M_llist *d, const void *val, uint32_t type)
{
    if (d == NULL || d->len == 0)
        return 0;
    size_t        cnt = 0;
    M_llist_node *n   = is_sorted(d) ? skip_find_first(d, val) : first_node(d);
    while (n != NULL) {
        if (is_sorted(d) && cmp(d, val, n->val) != 0)
            break;
        // Must be fetched now: node_free overwrites the links, and unlinking may change d->last,
        // which next_of relies on.
        M_llist_node *x = next_of(d, n);
        if (matches(d, val, n, type)) {
            void *v = n->val;
            unlink_node(d, n);
            node_free(d, n);
            free_val(d, v);
            cnt++;
            if (!(type & M_LLIST_MATCH_ALL))
                break;
        }
        n = x;
    }
    return cnt;
}

void M_llist_remove_duplicates(M_llist *d, uint32_t type)
{
    if (d == NULL || d->len < 2)
        return;
    // Sorting puts equal values side by side, so one pass comparing neighbours is enough: 1 1 2 2
    // 3 becomes 1 2 3 in four comparisons. The first of each run stays.
    if (is_sorted(d) && !(type & M_LLIST_MATCH_PTR)) {
        M_llist_node *keep = first_node(d);
        M_llist_node *n    = next_of(d, keep);
        while (n != NULL) {
            M_llist_node *x = next_of(d, n);
            if (cmp(d, keep->val, n->val) == 0) {
                void *v = n->val;
                unlink_node(d, n);
                node_free(d, n);
                free_val(d, v);
            } else {
                keep = n;
            }
            n = x;
        }
        return;
    }
    // Compares each kept node with all later ones, so the time grows with the square of the
    // length. Pointer matching takes this path in sorted lists too, as the same pointer need not
    // be adjacent within a run of equal values.
    for (M_llist_node *keep = first_node(d); keep != NULL; keep = next_of(d, keep)) {
        M_llist_node *n = next_of(d, keep);
        while (n != NULL) {
            M_llist_node *x = next_of(d, n);
            if (matches(d, keep->val, n, type)) {
                void *v = n->val;
                unlink_node(d, n);
                node_free(d, n);
                free_val(d, v);
            }
            n = x;
        }
    }
}

// Hands the value to the caller without freeing it. Parent and value are read first because
// node_free wipes the node; n must not be used afterwards.
void *M_llist_take_node(M_llist_node *n)
{
    if (n == NULL)
        return NULL;
    M_llist *d = n->parent;
    void    *v = n->val;
    unlink_node(d, n);
    node_free(d, n);
    return v;
}

bool M_llist_remove_node(M_llist_node *n)
{
    if (n == NULL)
        return false;
    // Saved up front, since the node no longer knows its list once M_llist_take_node has run.
    M_llist *d = n->parent;
    free_val(d, M_llist_take_node(n));
    return true;
}

// Rebuilds the list through insert_val, so a sorted copy draws its own levels. Without a copy
// callback both lists hold the same value pointers.
M_llist *M_llist_duplicate(const M_llist *d)
{
    if (d == NULL)
        return NULL;
    struct M_llist_callbacks cb = {d->equality, d->duplicate_insert, d->duplicate_copy, d->value_free};
    M_llist *n = create_int(&cb, d->flags);
    n->thunk   = d->thunk;
    for (M_llist_node *x = first_node(d); x != NULL; x = next_of(d, x))
        insert_val(n, d->duplicate_copy ? d->duplicate_copy(x->val) : x->val);
    return n;
}

// Moves the values of src into *dest and frees src, which must not be used afterwards. If *dest is
// NULL, src simply becomes the destination, with its duplicates left in.
void M_llist_merge(M_llist **dest, M_llist *src, bool include_duplicates, uint32_t type)
{
    // Merging a list into itself would free it.
    if (dest == NULL || src == NULL || *dest == src)
        return;
    if (*dest == NULL) {
        *dest = src;
        return;
    }
    M_llist      *d = *dest;
    M_llist_node *n = first_node(src);
    for (size_t i = 0; i < src->len && n != NULL; i++) {
        M_llist_node *x = nxt(n, 0);
        void         *v = n->val;
        // Nodes lie in chunks owned by src, so they cannot be moved across; insert_val makes new
        // ones in d. This call also frees the tall nodes, which free_struct would not do.
        node_free(src, n);
        // d already contains the values moved so far, so duplicates within src are dropped as
        // well. A dropped value is freed with the callback of src.
        if (!include_duplicates && find_node(d, v, type & M_LLIST_MATCH_PTR) != NULL)
            free_val(src, v);
        else
            insert_val(d, v);
        n = x;
    }
    free_struct(src);
}

size_t M_llist_int_levels(const M_llist *d)
{
    return d == NULL ? 0 : d->levels;
}

} // extern "C"

// ---- M_llist_str -----------------------------------------------------------

namespace {

inline M_llist *L(M_llist_str *d)
{
    return reinterpret_cast<M_llist *>(d);
}

inline const M_llist *L(const M_llist_str *d)
{
    return reinterpret_cast<const M_llist *>(d);
}

// A string node is the plain node behind another type, so N and SN convert back and forth without
// creating anything.
inline M_llist_node *N(M_llist_str_node *n)
{
    return reinterpret_cast<M_llist_node *>(n);
}

inline const M_llist_node *N(const M_llist_str_node *n)
{
    return reinterpret_cast<const M_llist_node *>(n);
}

inline M_llist_str_node *SN(M_llist_node *n)
{
    return reinterpret_cast<M_llist_str_node *>(n);
}

void str_free(void *p)
{
    M_free(p);
}

M_sort_compar_t str_compar(uint32_t flags)
{
    bool casecmp = (flags & M_LLIST_STR_CASECMP) != 0;
    if (flags & M_LLIST_STR_SORTDESC)
        return casecmp ? M_sort_compar_str_casecmp_desc : M_sort_compar_str_desc;
    return casecmp ? M_sort_compar_str_casecmp : M_sort_compar_str;
}

} // namespace

extern "C" {

void *M_llist_str_duplicate_func(const void *arg)
{
    return M_strdup(static_cast<const char *>(arg));
}

// The comparator is set for unsorted lists too, so finding and removing by value respects the case
// flag. Asking for sorted and circular together gives NULL, as M_llist_create refuses it.
M_llist_str *M_llist_str_create(uint32_t flags)
{
    struct M_llist_callbacks cb = {str_compar(flags), M_llist_str_duplicate_func, M_llist_str_duplicate_func,
                                   str_free};
    uint32_t                 lf = 0;
    if (flags & (M_LLIST_STR_SORTASC | M_LLIST_STR_SORTDESC))
        lf |= M_LLIST_SORTED;
    if (flags & M_LLIST_STR_CIRCULAR)
        lf |= M_LLIST_CIRCULAR;
    return reinterpret_cast<M_llist_str *>(M_llist_create(&cb, lf));
}

void M_llist_str_destroy(M_llist_str *d)
{
    M_llist_destroy(L(d), true);
}

// Succeeds only while the list is sorted and empty. Direction and case are the only flags read;
// without the descending bit the order is ascending.
bool M_llist_str_change_sorting(M_llist_str *d, uint32_t flags)
{
    return M_llist_change_sorting(L(d), str_compar(flags), NULL);
}

M_llist_str_node *M_llist_str_insert(M_llist_str *d, const char *val)
{
    return SN(M_llist_insert(L(d), val));
}

M_llist_str_node *M_llist_str_insert_first(M_llist_str *d, const char *val)
{
    return SN(M_llist_insert_first(L(d), val));
}

M_llist_str_node *M_llist_str_insert_before(M_llist_str_node *n, const char *val)
{
    return SN(M_llist_insert_before(N(n), val));
}

M_llist_str_node *M_llist_str_insert_after(M_llist_str_node *n, const char *val)
{
    return SN(M_llist_insert_after(N(n), val));
}

void M_llist_str_set_first(M_llist_str_node *n)
{
    M_llist_set_first(N(n));
}

void M_llist_str_set_last(M_llist_str_node *n)
{
    M_llist_set_last(N(n));
}

bool M_llist_str_move_before(M_llist_str_node *move, M_llist_str_node *before)
{
    return M_llist_move_before(N(move), N(before));
}

bool M_llist_str_move_after(M_llist_str_node *move, M_llist_str_node *after)
{
    return M_llist_move_after(N(move), N(after));
}

size_t M_llist_str_len(const M_llist_str *d)
{
    return M_llist_len(L(d));
}

size_t M_llist_str_count(const M_llist_str *d, const char *val, uint32_t type)
{
    // Removes all but the two match bits before the type goes to the generic list.
    return M_llist_count(L(d), val, type & (M_LLIST_MATCH_PTR | M_LLIST_MATCH_ALL));
}

M_llist_str_node *M_llist_str_first(const M_llist_str *d)
{
    return SN(M_llist_first(L(d)));
}

M_llist_str_node *M_llist_str_last(const M_llist_str *d)
{
    return SN(M_llist_last(L(d)));
}

M_llist_str_node *M_llist_str_find(const M_llist_str *d, const char *val, uint32_t type)
{
    return SN(M_llist_find(L(d), val, type & (M_LLIST_MATCH_PTR | M_LLIST_MATCH_ALL)));
}

// The string is the copy made on insert and now belongs to the caller, to be released with M_free.
char *M_llist_str_take_node(M_llist_str_node *n)
{
    return static_cast<char *>(M_llist_take_node(N(n)));
}

bool M_llist_str_remove_node(M_llist_str_node *n)
{
    return M_llist_remove_node(N(n));
}

size_t M_llist_str_remove_val(M_llist_str *d, const char *val, uint32_t type)
{
    return M_llist_remove_val(L(d), val, type & (M_LLIST_MATCH_PTR | M_LLIST_MATCH_ALL));
}

void M_llist_str_remove_duplicates(M_llist_str *d, uint32_t type)
{
    M_llist_remove_duplicates(L(d), type & (M_LLIST_MATCH_PTR | M_LLIST_MATCH_ALL));
}

M_llist_str_node *M_llist_str_node_next(const M_llist_str_node *n)
{
    return SN(M_llist_node_next(N(n)));
}

M_llist_str_node *M_llist_str_node_prev(const M_llist_str_node *n)
{
    return SN(M_llist_node_prev(N(n)));
}

// The string still belongs to the list and is freed when its node is removed or the list
// destroyed.
const char *M_llist_str_node_val(const M_llist_str_node *n)
{
    return static_cast<const char *>(M_llist_node_val(N(n)));
}

M_llist_str *M_llist_str_duplicate(const M_llist_str *d)
{
    return reinterpret_cast<M_llist_str *>(M_llist_duplicate(L(d)));
}

void M_llist_str_merge(M_llist_str **dest, M_llist_str *src, bool include_duplicates)
{
    // Duplicates are judged by the comparator of *dest. Strings are moved, not copied again.
    M_llist_merge(reinterpret_cast<M_llist **>(dest), L(src), include_duplicates, M_LLIST_MATCH_VAL);
}

} // extern "C"
