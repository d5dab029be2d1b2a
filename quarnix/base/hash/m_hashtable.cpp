// Generic hash table: separate chaining over a power-of-two bucket array.
//
// The head entry of each chain lives in the bucket array itself, so a table
// without collisions allocates nothing per entry. New chain entries go right
// after the head. Ordered tables keep their keys in a linked list of nodes
// carved from the table's own blocks (sorted tables in an M_llist skip
// list); every entry remembers its key's list node.
//
// Tables of copied C strings (the string dictionary) may keep their key and
// value copies in a string pool of their own instead of one guarded block
// per copy.
#include <quarnix/base/m_hashtable.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_llist.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>

#include "quarnix/base/hash/m_hashfunc_int.hpp"
#include "quarnix/base/hash/m_hashtable_int.hpp"
#include "quarnix/base/hash/m_strpool.hpp"
#include "quarnix/base/internal/m_bytes.hpp"
#include "quarnix/base/list/m_list_int.h"

#include <atomic>
#include <cstring>


namespace {

constexpr uint32_t HASHTABLE_MAX_SIZE = 16777216U; // 2^24
constexpr uint32_t STATIC_SEED        = 16777619U;

// On ordered tables `key` holds the key's node in the key list (whose value
// is the key), so that removal unlinks it at once.
//
// A key of a multi-value table holds its first value in `value` itself; its
// value list is made when a second value comes (VLIST is then set in
// `klen`), so that the common one-value key costs no list.
struct entry {
    void    *key;   // NULL marks an empty head slot
    void    *value; // value, or M_list of values (VLIST set)
    entry   *next;
    uint32_t hash; // hash of the key, kept for growth and quick mismatches
    uint32_t klen; // length of a string key (KLEN_LONG: longer), else 0; plus VLIST
};

constexpr uint32_t KLEN_LONG = 0x7FFFFFFFU;
constexpr uint32_t KLEN_MASK = 0x7FFFFFFFU;
constexpr uint32_t VLIST     = 0x80000000U;

inline bool has_vlist(const entry *e)
{
    return (e->klen & VLIST) != 0;
}

inline M_list *vlist_of(const entry *e)
{
    return static_cast<M_list *>(e->value);
}

inline uint32_t klen_of(size_t len)
{
    return len >= KLEN_LONG ? KLEN_LONG : static_cast<uint32_t>(len);
}

// u64: the library's own integer key pair (hash and comparator of a key
// given as the address of its value), done inline.
enum class key_kind : uint8_t { generic, str, str_casecmp, vp, u64 };

struct entry_block {
    entry_block *next;
    size_t       count;
    entry        e[1]; // `count` entries
};

constexpr size_t BLOCK_FIRST = 8;

// Tables of up to this many keys are walked in key order from one pass over
// the buckets.
constexpr size_t WALK_SMALL = 32;
constexpr size_t BLOCK_MAX   = 4096;

// Key-order node of an insertion-ordered table (sorted tables use an
// M_llist). Nodes come from blocks owned by the table, like chain entries.
struct onode {
    void  *key;
    onode *prev;
    onode *next;
};

struct onode_block {
    onode_block *next;
    size_t       count;
    onode        n[1]; // `count` nodes
};

} // namespace

struct M_hashtable {
    M_sort_compar_t            key_equality;
    M_hashtable_hash_func      key_hash;
    M_hashtable_duplicate_func key_duplicate_insert;
    M_hashtable_duplicate_func key_duplicate_copy;
    M_hashtable_free_func      key_free;
    M_hashtable_duplicate_func value_duplicate_insert;
    M_hashtable_duplicate_func value_duplicate_copy;
    M_sort_compar_t            value_equality;
    M_hashtable_free_func      value_free;
    entry                     *buckets;
    M_llist                   *keys; // key order of sorted tables
    uint32_t                   seed;
    uint32_t                   size;
    size_t                     num_keys;
    size_t                     num_values;
    size_t                     collisions;
    size_t                     expansions;
    uint8_t                    fillpct;
    uint32_t                   flags;
    key_kind                   kind;
    // Chain entries come from blocks owned by the table.
    struct entry_block *blocks;
    entry              *free_entries;
    size_t              block_used;
    // Callbacks exactly as given (NULL when defaulted), for duplicate().
    struct M_hashtable_callbacks given;
    // Key and value copies of pooled tables.
    quarnix::hash::strpool pool;
    // Key order of insertion-ordered tables.
    onode       *ofirst;
    onode       *olast;
    onode_block *oblocks;
    onode       *ofree;
    size_t       oblock_used;
    // Which table this is (never reused) and how many changes it has seen:
    // together they tell a reader whether the contents are as last seen.
    uint64_t id;
    uint64_t changes;
};

using quarnix::hash::HT_KEYS_LOWER;
using quarnix::hash::HT_KEYS_UPPER;
using quarnix::hash::HT_POOL_KEYS;
using quarnix::hash::HT_POOL_VALUES;

namespace {

std::atomic<uint64_t> next_table_id{0};

void *default_dup(const void *arg)
{
    return const_cast<void *>(arg);
}

void default_free(void *arg)
{
    (void)arg;
}

int default_value_equality(const void *a, const void *b, void *thunk)
{
    (void)a;
    (void)b;
    (void)thunk;
    return 0;
}

entry *entry_alloc(M_hashtable *h)
{
    if (h->free_entries != NULL) {
        entry *e        = h->free_entries;
        h->free_entries = e->next;
        return e;
    }
    if (h->blocks == NULL || h->block_used == h->blocks->count) {
        size_t count = h->blocks ? M_MIN(h->blocks->count * 2, BLOCK_MAX) : BLOCK_FIRST;
        auto  *b     = static_cast<entry_block *>(M_malloc(sizeof(entry_block) + (count - 1) * sizeof(entry)));
        b->next      = h->blocks;
        b->count     = count;
        h->blocks    = b;
        h->block_used = 0;
    }
    return &h->blocks->e[h->block_used++];
}

void entry_free(M_hashtable *h, entry *e)
{
    e->key          = NULL;
    e->value        = NULL;
    e->next         = h->free_entries;
    h->free_entries = e;
}

void free_blocks(M_hashtable *h)
{
    while (h->blocks != NULL) {
        entry_block *nx = h->blocks->next;
        M_free(h->blocks);
        h->blocks = nx;
    }
    h->free_entries = NULL;
}

inline bool own_order(const M_hashtable *h)
{
    return (h->flags & (M_HASHTABLE_KEYS_ORDERED | M_HASHTABLE_KEYS_SORTED)) == M_HASHTABLE_KEYS_ORDERED;
}

onode *onode_append(M_hashtable *h, void *key)
{
    onode *n = h->ofree;
    if (n != NULL) {
        h->ofree = n->next;
    } else {
        if (h->oblocks == NULL || h->oblock_used == h->oblocks->count) {
            size_t count = h->oblocks ? M_MIN(h->oblocks->count * 2, BLOCK_MAX) : BLOCK_FIRST;
            auto  *b = static_cast<onode_block *>(M_malloc(sizeof(onode_block) + (count - 1) * sizeof(onode)));
            b->next        = h->oblocks;
            b->count       = count;
            h->oblocks     = b;
            h->oblock_used = 0;
        }
        n = &h->oblocks->n[h->oblock_used++];
    }
    n->key  = key;
    n->prev = h->olast;
    n->next = NULL;
    if (h->olast != NULL)
        h->olast->next = n;
    else
        h->ofirst = n;
    h->olast = n;
    return n;
}

// Unlinks the node and gives back its key.
void *onode_take(M_hashtable *h, onode *n)
{
    void *key = n->key;
    if (n->prev != NULL)
        n->prev->next = n->next;
    else
        h->ofirst = n->next;
    if (n->next != NULL)
        n->next->prev = n->prev;
    else
        h->olast = n->prev;
    n->key   = NULL;
    n->prev  = NULL;
    n->next  = h->ofree;
    h->ofree = n;
    return key;
}

void free_oblocks(M_hashtable *h)
{
    while (h->oblocks != NULL) {
        onode_block *nx = h->oblocks->next;
        M_free(h->oblocks);
        h->oblocks = nx;
    }
    h->ofirst = h->olast = h->ofree = NULL;
}

inline bool is_multi(const M_hashtable *h)
{
    return (h->flags & M_HASHTABLE_MULTI_VALUE) != 0;
}

inline bool is_ordered(const M_hashtable *h)
{
    return (h->flags & M_HASHTABLE_KEYS_ORDERED) != 0;
}

inline bool pooled_keys(const M_hashtable *h)
{
    return (h->flags & HT_POOL_KEYS) != 0;
}

inline bool pooled_values(const M_hashtable *h)
{
    return (h->flags & HT_POOL_VALUES) != 0;
}

// key: the key duplicated as on insert, the value taken as given.
enum class dup_mode { none, insert, copy, key };

// `len` is the key's length when it is a string whose length is known,
// else SIZE_MAX.
void *dup_key(M_hashtable *h, const void *key, dup_mode mode, size_t len)
{
    if (mode == dup_mode::none)
        return const_cast<void *>(key);
    if (pooled_keys(h)) {
        using quarnix::hash::str_case;
        const str_case c = (h->flags & HT_KEYS_UPPER)   ? str_case::upper
                           : (h->flags & HT_KEYS_LOWER) ? str_case::lower
                                                        : str_case::keep;
        const char    *k = static_cast<const char *>(key);
        return len == SIZE_MAX ? quarnix::hash::strpool_dup(&h->pool, k, c)
                               : quarnix::hash::strpool_dup_len(&h->pool, k, len, c);
    }
    return mode == dup_mode::copy ? h->key_duplicate_copy(key) : h->key_duplicate_insert(key);
}

void free_key(M_hashtable *h, void *key)
{
    if (pooled_keys(h))
        quarnix::hash::strpool_release(&h->pool, static_cast<char *>(key));
    else
        h->key_free(key);
}

void *dup_value(M_hashtable *h, const void *value, dup_mode mode)
{
    if (mode == dup_mode::none || mode == dup_mode::key)
        return const_cast<void *>(value);
    if (pooled_values(h))
        return quarnix::hash::strpool_dup(&h->pool, static_cast<const char *>(value), quarnix::hash::str_case::keep);
    if (mode == dup_mode::insert)
        return h->value_duplicate_insert == default_dup ? const_cast<void *>(value) : h->value_duplicate_insert(value);
    return h->value_duplicate_copy == default_dup ? const_cast<void *>(value) : h->value_duplicate_copy(value);
}

void free_value(M_hashtable *h, void *value)
{
    if (pooled_values(h))
        quarnix::hash::strpool_release(&h->pool, static_cast<char *>(value));
    else
        h->value_free(value);
}

inline void *skey(const M_hashtable *h, const entry *e)
{
    if (!is_ordered(h))
        return e->key;
    return own_order(h) ? static_cast<onode *>(e->key)->key : static_cast<M_llist_node *>(e->key)->val;
}

inline bool str_eq(const char *a, const char *b)
{
    return a[0] == b[0] && std::strcmp(a, b) == 0;
}

inline bool str_caseeq(const char *a, const char *b)
{
    using quarnix::hashfunc::lower;
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; x++, y++) {
        if (lower(*x) != lower(*y))
            return false;
        if (*x == 0)
            return true;
    }
}

inline uint64_t u64_at(const void *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Kinds whose hash and comparator always agree (equal keys, equal hashes),
// so that a different stored hash means a different key. The integer pair
// does not quite (a missing key compares as 0 but hashes apart): it is
// compared every time, as a caller's pair is.
constexpr bool hash_decides(key_kind k)
{
    return k != key_kind::generic && k != key_kind::u64;
}

constexpr bool is_str(key_kind k)
{
    return k == key_kind::str || k == key_kind::str_casecmp;
}

// Hash of the key; string keys also give their length in *len (others
// leave SIZE_MAX there).
template <key_kind K>
inline uint32_t hash_of(const M_hashtable *h, const void *key, size_t *len)
{
    *len = SIZE_MAX;
    if constexpr (K == key_kind::str)
        return quarnix::hashfunc::fnv1a_str_len(static_cast<const char *>(key), h->seed, len);
    else if constexpr (K == key_kind::str_casecmp)
        return quarnix::hashfunc::fnv1a_str_casecmp_len(static_cast<const char *>(key), h->seed, len);
    else if constexpr (K == key_kind::vp)
        return quarnix::hashfunc::fnv1a_u64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)), h->seed);
    else if constexpr (K == key_kind::u64)
        return key == NULL ? h->seed : quarnix::hashfunc::fnv1a_u64(u64_at(key), h->seed);
    else
        return h->key_hash(key, h->seed);
}

// The comparator is called with the address of the stored key pointer and
// the address of the pointer being looked for.
// String keys compare lengths first (len is the looked-for key's).
template <key_kind K>
inline bool key_eq(const M_hashtable *h, const entry *e, const void *key, size_t len)
{
    const void *stored = skey(h, e);
    if constexpr (K == key_kind::str) {
        const uint32_t kl = e->klen & KLEN_MASK;
        if (kl != klen_of(len))
            return false;
        return kl != KLEN_LONG ? quarnix::bytes::equal(stored, key, len)
                                    : str_eq(static_cast<const char *>(stored), static_cast<const char *>(key));
    } else if constexpr (K == key_kind::str_casecmp) {
        return (e->klen & KLEN_MASK) == klen_of(len) &&
               str_caseeq(static_cast<const char *>(stored), static_cast<const char *>(key));
    } else if constexpr (K == key_kind::vp) {
        (void)len;
        return stored == key;
    } else if constexpr (K == key_kind::u64) {
        // As the comparator: a missing key counts as 0.
        (void)len;
        return (stored == NULL ? 0 : u64_at(stored)) == (key == NULL ? 0 : u64_at(key));
    } else {
        (void)len;
        return h->key_equality(&stored, &key, NULL) == 0;
    }
}

template <key_kind K>
entry *find_t(const M_hashtable *h, const void *key, entry **prev_out)
{
    size_t   len  = 0;
    uint32_t hv   = hash_of<K>(h, key, &len);
    entry   *e    = &h->buckets[hv & (h->size - 1)];
    entry   *prev = NULL;
    if (e->key == NULL)
        return NULL;
    for (; e != NULL; prev = e, e = e->next) {
        // The library's own hash and comparator pairs agree, so a different
        // hash means a different key; a caller's pair is always asked.
        if (hash_decides(K) && e->hash != hv)
            continue;
        if (key_eq<K>(h, e, key, len)) {
            if (prev_out)
                *prev_out = prev;
            return e;
        }
    }
    return NULL;
}

// Inlined into lookups: the switch costs less than a call on short keys.
__attribute__((always_inline)) inline entry *find(const M_hashtable *h, const void *key, entry **prev_out = NULL)
{
    switch (h->kind) {
        case key_kind::str:
            return find_t<key_kind::str>(h, key, prev_out);
        case key_kind::str_casecmp:
            return find_t<key_kind::str_casecmp>(h, key, prev_out);
        case key_kind::vp:
            return find_t<key_kind::vp>(h, key, prev_out);
        case key_kind::u64:
            return find_t<key_kind::u64>(h, key, prev_out);
        case key_kind::generic:
            break;
    }
    return find_t<key_kind::generic>(h, key, prev_out);
}

// Pooled values are released by the table, never by the list.
M_list *new_value_list(const M_hashtable *h)
{
    struct M_list_callbacks cb = {h->value_equality, NULL, NULL,
                                  (h->value_free == default_free || pooled_values(h)) ? NULL : h->value_free};
    return M_list_create(&cb, (h->flags & M_HASHTABLE_MULTI_SORTED) ? M_LIST_SORTED : M_LIST_NONE);
}

// The insertion step (without the growth check).
template <key_kind K>
void insert_t(M_hashtable *h, const void *key, const void *value, dup_mode mode)
{
    void *val = dup_value(h, value, mode);

    size_t   len  = 0;
    uint32_t hv   = hash_of<K>(h, key, &len);
    entry   *head = &h->buckets[hv & (h->size - 1)];
    if (head->key != NULL) {
        for (entry *e = head; e != NULL; e = e->next) {
            if (hash_decides(K) && e->hash != hv)
                continue;
            if (!key_eq<K>(h, e, key, len))
                continue;
            if (is_multi(h)) {
                if (!has_vlist(e)) {
                    M_list *l = new_value_list(h);
                    M_list_insert(l, e->value);
                    e->value = l;
                    e->klen |= VLIST;
                }
                M_list_insert(vlist_of(e), val);
                h->num_values++;
            } else if (e->value != val) {
                free_value(h, e->value);
                e->value = val;
            }
            return;
        }
    }

    h->num_keys++;
    entry *target = head;
    if (head->key != NULL) {
        h->collisions++;
        target       = entry_alloc(h);
        target->next = head->next;
        head->next   = target;
    }
    void *k = dup_key(h, key, mode, len);
    if (own_order(h))
        target->key = onode_append(h, k);
    else
        target->key = is_ordered(h) ? static_cast<void *>(M_llist_insert(h->keys, k)) : k;
    target->hash = hv;
    target->klen  = is_str(K) ? klen_of(len) : 0;
    target->value = val;
    h->num_values++;
}

void insert_int(M_hashtable *h, const void *key, const void *value, dup_mode mode)
{
    h->changes++;
    switch (h->kind) {
        case key_kind::str:
            insert_t<key_kind::str>(h, key, value, mode);
            return;
        case key_kind::str_casecmp:
            insert_t<key_kind::str_casecmp>(h, key, value, mode);
            return;
        case key_kind::vp:
            insert_t<key_kind::vp>(h, key, value, mode);
            return;
        case key_kind::u64:
            insert_t<key_kind::u64>(h, key, value, mode);
            return;
        case key_kind::generic:
            break;
    }
    insert_t<key_kind::generic>(h, key, value, mode);
}

// Re-insertion of an existing entry's contents while growing: no
// duplication, no change of the counts or of the key list. Chain entries
// freed by the move are kept on `spare` and reused for later collisions of
// the same growth.
void reinsert(M_hashtable *h, const entry *src, entry *own, entry **spare)
{
    entry *head = &h->buckets[src->hash & (h->size - 1)];
    if (head->key == NULL) {
        head->key   = src->key;
        head->value = src->value;
        head->hash  = src->hash;
        head->klen  = src->klen;
        head->next  = NULL;
        if (own) {
            own->next = *spare;
            *spare    = own;
        }
        return;
    }
    h->collisions++;
    entry *ne = own;
    if (ne == NULL && *spare != NULL) {
        ne     = *spare;
        *spare = ne->next;
    }
    if (ne == NULL)
        ne = entry_alloc(h);
    ne->key    = src->key;
    ne->value  = src->value;
    ne->hash   = src->hash;
    ne->klen   = src->klen;
    ne->next   = head->next;
    head->next = ne;
}

// Moves every entry into the new (doubled) bucket array, in old bucket
// order, head first then its chain. The stored hashes spare reading the
// keys; the new buckets are fetched a few entries ahead.
void rehash_all(M_hashtable *h, entry *old, uint32_t old_size)
{
    constexpr uint32_t D     = 8;
    entry             *spare = NULL;
    for (uint32_t i = 0; i < old_size; i++) {
        if (i + D < old_size && old[i + D].key != NULL)
            __builtin_prefetch(&h->buckets[old[i + D].hash & (h->size - 1)], 1);
        entry *e = &old[i];
        if (e->key == NULL)
            continue;
        entry *chain = e->next;
        reinsert(h, e, NULL, &spare);
        while (chain != NULL) {
            entry *nx   = chain->next;
            entry  copy = *chain;
            reinsert(h, &copy, chain, &spare);
            chain = nx;
        }
    }
    while (spare != NULL) {
        entry *nx = spare->next;
        entry_free(h, spare);
        spare = nx;
    }
}

// Zeroed bucket array (a large one is mapped zeroed by the allocator).
entry *alloc_buckets(uint32_t size)
{
    return static_cast<entry *>(M_malloc_zero(sizeof(entry) * size));
}

void expand(M_hashtable *h)
{
    if (static_cast<uint64_t>(h->size) * 2 > HASHTABLE_MAX_SIZE)
        return;
    uint32_t old_size = h->size;
    entry   *old      = h->buckets;
    h->size *= 2;
    h->expansions++;
    h->buckets = alloc_buckets(h->size);
    rehash_all(h, old, old_size);
    M_free(old);
}

// keys * 100 / size >= fill (integer division) is keys * 100 >= fill * size.
inline void growth_check(M_hashtable *h)
{
    if (h->fillpct != 0 &&
        static_cast<uint64_t>(h->num_keys) * 100 >= static_cast<uint64_t>(h->fillpct) * h->size)
        expand(h);
}

size_t entry_values(const M_hashtable *h, const entry *e)
{
    return (is_multi(h) && has_vlist(e)) ? M_list_len(vlist_of(e)) : 1;
}

// Destroys a value list; pooled values go back to the pool when freed.
void destroy_vlist(M_hashtable *h, M_list *l, bool destroy_vals)
{
    if (pooled_values(h)) {
        size_t n = M_list_len(l);
        for (size_t i = 0; destroy_vals && i < n; i++)
            quarnix::hash::strpool_release(&h->pool, static_cast<char *>(const_cast<void *>(M_list_at(l, i))));
        M_list_destroy(l, false);
        return;
    }
    M_list_destroy(l, destroy_vals);
}

// Frees the entry's key and values (the slot itself stays).
void release_entry(M_hashtable *h, entry *e, bool destroy_vals)
{
    if (own_order(h))
        free_key(h, onode_take(h, static_cast<onode *>(e->key)));
    else if (is_ordered(h))
        free_key(h, M_llist_take_node(static_cast<M_llist_node *>(e->key)));
    else
        free_key(h, e->key);
    if (is_multi(h) && has_vlist(e)) {
        M_list *l = vlist_of(e);
        h->num_values -= M_list_len(l);
        destroy_vlist(h, l, destroy_vals || pooled_values(h));
    } else {
        if (destroy_vals || pooled_values(h))
            free_value(h, e->value);
        h->num_values--;
    }
}

void unlink_entry(M_hashtable *h, entry *e, entry *prev)
{
    h->changes++;
    if (e->next != NULL) {
        entry *succ = e->next;
        *e          = *succ;
        entry_free(h, succ);
    } else if (prev != NULL) {
        prev->next = NULL;
        entry_free(h, e);
    } else {
        std::memset(e, 0, sizeof(*e));
    }
    h->num_keys--;
}

key_kind kind_of(M_hashtable_hash_func hash, M_sort_compar_t eq)
{
    if (hash == M_hash_func_hash_str && eq == M_sort_compar_str)
        return key_kind::str;
    if (hash == M_hash_func_hash_str_casecmp && eq == M_sort_compar_str_casecmp)
        return key_kind::str_casecmp;
    if (hash == M_hash_func_hash_vp && eq == M_sort_compar_vp)
        return key_kind::vp;
    if (hash == M_hash_func_hash_u64 && (eq == M_sort_compar_u64 || eq == M_sort_compar_u64_desc))
        return key_kind::u64;
    return key_kind::generic;
}

uint32_t round_size(size_t size)
{
    if (size >= HASHTABLE_MAX_SIZE)
        return HASHTABLE_MAX_SIZE;
    uint32_t s = 1;
    while (s < size)
        s <<= 1;
    return s;
}

M_hashtable *create_int(uint32_t size, uint8_t fillpct, M_hashtable_hash_func key_hash, M_sort_compar_t key_equality,
                        uint32_t flags, const struct M_hashtable_callbacks *callbacks)
{
    M_hashtable *h = static_cast<M_hashtable *>(M_malloc_zero(sizeof(*h)));
    h->key_hash     = key_hash ? key_hash : M_hash_func_hash_vp;
    h->key_equality = key_equality ? key_equality : M_sort_compar_vp;
    if (callbacks)
        h->given = *callbacks;
    h->key_duplicate_insert   = h->given.key_duplicate_insert ? h->given.key_duplicate_insert : default_dup;
    h->key_duplicate_copy     = h->given.key_duplicate_copy ? h->given.key_duplicate_copy : default_dup;
    h->key_free               = h->given.key_free ? h->given.key_free : default_free;
    h->value_duplicate_insert = h->given.value_duplicate_insert ? h->given.value_duplicate_insert : default_dup;
    h->value_duplicate_copy   = h->given.value_duplicate_copy ? h->given.value_duplicate_copy : default_dup;
    h->value_equality         = h->given.value_equality ? h->given.value_equality : default_value_equality;
    h->value_free             = h->given.value_free ? h->given.value_free : default_free;
    h->seed    = (flags & M_HASHTABLE_STATIC_SEED) ? STATIC_SEED
                                                   : static_cast<uint32_t>(M_rand_range(NULL, 1, 1ULL << 32));
    h->size    = size;
    h->fillpct = fillpct;
    h->flags   = flags;
    h->id      = next_table_id.fetch_add(1, std::memory_order_relaxed) + 1;
    h->kind    = kind_of(h->key_hash, h->key_equality);
    h->buckets = alloc_buckets(size);
    if ((flags & M_HASHTABLE_KEYS_ORDERED) && (flags & M_HASHTABLE_KEYS_SORTED)) {
        struct M_llist_callbacks lcb = {h->key_equality, NULL, NULL, NULL};
        h->keys = M_llist_create(&lcb, (flags & M_HASHTABLE_KEYS_SORTED) ? M_LLIST_SORTED : M_LLIST_NONE);
    }
    return h;
}

// Values of an entry in enumeration order.
bool entry_value_at(const M_hashtable *h, const entry *e, size_t idx, void **value)
{
    if (!is_multi(h) || !has_vlist(e)) {
        if (idx != 0)
            return false;
        if (value)
            *value = e->value;
        return true;
    }
    const M_list *l = static_cast<const M_list *>(e->value);
    if (idx >= M_list_len(l))
        return false;
    if (value)
        *value = const_cast<void *>(M_list_at(l, idx));
    return true;
}

// Inserts copies (the destination's duplicate callbacks or pool) of every
// value of src, in enumeration order.
void copy_all(M_hashtable *dst, const M_hashtable *src)
{
    M_hashtable_enum en;
    const void      *k = NULL;
    void            *v = NULL;
    M_hashtable_enumerate(src, &en);
    while (M_hashtable_enumerate_next(src, &en, &k, &v)) {
        insert_int(dst, k, v, dup_mode::copy);
        growth_check(dst);
    }
}

} // namespace

extern "C" {

M_hashtable *M_hashtable_create(size_t size, uint8_t fillpct, M_hashtable_hash_func key_hash,
                                M_sort_compar_t key_equality, uint32_t flags,
                                const struct M_hashtable_callbacks *callbacks)
{
    return quarnix::hash::hashtable_create(size, fillpct, key_hash, key_equality,
                                           flags & ~quarnix::hash::HT_INTERNAL_FLAGS, callbacks);
}

void M_hashtable_destroy(M_hashtable *h, bool destroy_vals)
{
    if (h == NULL)
        return;
    // Pooled copies go with the pool.
    const bool free_keys = !pooled_keys(h);
    const bool free_vals = destroy_vals && !pooled_values(h);
    for (uint32_t i = 0; (free_keys || free_vals || is_multi(h)) && i < h->size; i++) {
        entry *e = &h->buckets[i];
        if (e->key == NULL)
            continue;
        for (entry *c = e; c != NULL;) {
            entry *nx = c->next;
            if (free_keys)
                h->key_free(skey(h, c));
            if (is_multi(h) && has_vlist(c))
                M_list_destroy(vlist_of(c), free_vals);
            else if (free_vals)
                h->value_free(c->value);
            c = nx;
        }
    }
    quarnix::hash::strpool_clear(&h->pool);
    free_blocks(h);
    free_oblocks(h);
    M_free(h->buckets);
    M_llist_destroy(h->keys, false);
    M_free(h);
}

bool M_hashtable_insert(M_hashtable *h, const void *key, const void *value)
{
    if (h == NULL || key == NULL)
        return false;
    insert_int(h, key, value, dup_mode::insert);
    growth_check(h);
    return true;
}

bool M_hashtable_remove(M_hashtable *h, const void *key, bool destroy_vals)
{
    if (h == NULL || key == NULL)
        return false;
    entry *prev = NULL;
    entry *e    = find(h, key, &prev);
    if (e == NULL)
        return false;
    release_entry(h, e, destroy_vals);
    unlink_entry(h, e, prev);
    return true;
}

bool M_hashtable_get(const M_hashtable *h, const void *key, void **value)
{
    if (h == NULL || key == NULL)
        return false;
    const entry *e = find(h, key);
    if (e == NULL)
        return false;
    if (value) {
        if (is_multi(h) && has_vlist(e)) {
            const M_list *l = vlist_of(e);
            *value = const_cast<void *>((h->flags & M_HASHTABLE_MULTI_GETLAST) ? M_list_last(l) : M_list_first(l));
        } else {
            *value = e->value;
        }
    }
    return true;
}

bool M_hashtable_is_multi(const M_hashtable *h)
{
    return h != NULL && is_multi(h);
}

bool M_hashtable_multi_len(const M_hashtable *h, const void *key, size_t *len)
{
    if (len)
        *len = 0;
    if (h == NULL || key == NULL || !is_multi(h))
        return false;
    const entry *e = find(h, key);
    if (e == NULL)
        return false;
    if (len)
        *len = entry_values(h, e);
    return true;
}

bool M_hashtable_multi_get(const M_hashtable *h, const void *key, size_t idx, void **value)
{
    if (h == NULL || key == NULL || !is_multi(h))
        return false;
    const entry *e = find(h, key);
    if (e == NULL)
        return false;
    return entry_value_at(h, e, idx, value);
}

bool M_hashtable_multi_remove(M_hashtable *h, const void *key, size_t idx, bool destroy_vals)
{
    if (h == NULL || key == NULL || !is_multi(h))
        return false;
    entry *prev = NULL;
    entry *e    = find(h, key, &prev);
    if (e == NULL)
        return false;
    size_t len = entry_values(h, e);
    if (idx >= len)
        return false;
    if (len == 1) {
        release_entry(h, e, destroy_vals);
        unlink_entry(h, e, prev);
        return true;
    }
    h->changes++;
    void *v = M_list_take_at(vlist_of(e), idx);
    if (destroy_vals || pooled_values(h))
        free_value(h, v);
    h->num_values--;
    return true;
}

uint32_t M_hashtable_size(const M_hashtable *h)
{
    return h == NULL ? 0 : h->size;
}

size_t M_hashtable_num_collisions(const M_hashtable *h)
{
    return h == NULL ? 0 : h->collisions;
}

size_t M_hashtable_num_expansions(const M_hashtable *h)
{
    return h == NULL ? 0 : h->expansions;
}

size_t M_hashtable_num_keys(const M_hashtable *h)
{
    return h == NULL ? 0 : h->num_keys;
}

size_t M_hashtable_enumerate(const M_hashtable *h, M_hashtable_enum *hashenum)
{
    if (h == NULL || hashenum == NULL)
        return 0;
    std::memset(hashenum, 0, sizeof(*hashenum));
    if (own_order(h))
        hashenum->entry.ordered.llnode = h->ofirst;
    else if (is_ordered(h))
        hashenum->entry.ordered.llnode = M_llist_first(h->keys);
    return h->num_values;
}

bool M_hashtable_enumerate_next(const M_hashtable *h, M_hashtable_enum *hashenum, const void **key, void **value)
{
    if (h == NULL || hashenum == NULL)
        return false;

    if (is_ordered(h)) {
        const bool own = own_order(h);
        for (;;) {
            const void *node = hashenum->entry.ordered.llnode;
            if (node == NULL)
                return false;
            const void *k    = own ? static_cast<const onode *>(node)->key
                                   : M_llist_node_val(static_cast<const M_llist_node *>(node));
            const void *next = own ? static_cast<const void *>(static_cast<const onode *>(node)->next)
                                   : M_llist_node_next(static_cast<const M_llist_node *>(node));
            const entry *e = find(h, k);
            void        *v = NULL;
            if (e == NULL || !entry_value_at(h, e, hashenum->valueidx, &v)) {
                hashenum->entry.ordered.llnode = next;
                hashenum->valueidx             = 0;
                continue;
            }
            hashenum->valueidx++;
            if (hashenum->valueidx >= entry_values(h, e)) {
                hashenum->entry.ordered.llnode = next;
                hashenum->valueidx             = 0;
            }
            if (key)
                *key = skey(h, e);
            if (value)
                *value = v;
            return true;
        }
    }

    while (hashenum->entry.unordered.idx < h->size) {
        const entry *e = &h->buckets[hashenum->entry.unordered.idx];
        if (e->key != NULL) {
            for (uint64_t d = 0; e != NULL && d < hashenum->entry.unordered.chainidx; d++)
                e = e->next;
        } else {
            e = NULL;
        }
        if (e == NULL) {
            hashenum->entry.unordered.idx++;
            hashenum->entry.unordered.chainidx = 0;
            hashenum->valueidx                 = 0;
            continue;
        }
        void *v = NULL;
        if (!entry_value_at(h, e, hashenum->valueidx, &v)) {
            hashenum->entry.unordered.chainidx++;
            hashenum->valueidx = 0;
            continue;
        }
        hashenum->valueidx++;
        if (hashenum->valueidx >= entry_values(h, e)) {
            hashenum->entry.unordered.chainidx++;
            hashenum->valueidx = 0;
        }
        if (key)
            *key = skey(h, e);
        if (value)
            *value = v;
        return true;
    }
    return false;
}

void M_hashtable_merge(M_hashtable **dest, M_hashtable *src)
{
    // Merging a table into itself would destroy it.
    if (dest == NULL || src == NULL || *dest == src)
        return;
    if (*dest == NULL) {
        *dest = src;
        return;
    }
    M_hashtable *d = *dest;

    // Pooled copies cannot change tables: the destination copies them and
    // the source is destroyed whole.
    if (pooled_keys(src) || pooled_values(src) || pooled_keys(d) || pooled_values(d)) {
        copy_all(d, src);
        M_hashtable_destroy(src, true);
        return;
    }

    M_hashtable_free_func src_key_free = src->key_free;
    src->key_free                      = default_free;
    src->value_free                    = default_free;
    M_list *aside = M_list_create(NULL, M_LIST_NONE);

    M_hashtable_enum en;
    const void      *k        = NULL;
    void            *v        = NULL;
    const void      *cur_key  = NULL;
    bool             cur_seen = false;
    M_hashtable_enumerate(src, &en);
    while (M_hashtable_enumerate_next(src, &en, &k, &v)) {
        if (k != cur_key) {
            cur_key  = k;
            cur_seen = find(d, k) != NULL;
            if (cur_seen)
                M_list_insert(aside, k);
        }
        insert_int(d, k, v, dup_mode::none);
        growth_check(d);
    }

    // Free only the structure of the source: its keys are now owned by the
    // destination or set aside, its values by the destination.
    for (uint32_t i = 0; i < src->size; i++) {
        entry *e = &src->buckets[i];
        if (e->key == NULL)
            continue;
        for (entry *c = e; c != NULL;) {
            entry *nx = c->next;
            if (is_multi(src) && has_vlist(c))
                M_list_destroy(vlist_of(c), false);
            c = nx;
        }
    }
    free_blocks(src);
    free_oblocks(src);
    M_free(src->buckets);
    M_llist_destroy(src->keys, false);
    M_free(src);

    size_t n = M_list_len(aside);
    for (size_t i = 0; i < n; i++)
        src_key_free(const_cast<void *>(M_list_at(aside, i)));
    M_list_destroy(aside, false);
}

M_hashtable *M_hashtable_duplicate(const M_hashtable *h)
{
    if (h == NULL)
        return NULL;
    M_hashtable *n = create_int(h->size, h->fillpct, h->key_hash, h->key_equality, h->flags, &h->given);
    copy_all(n, h);
    return n;
}

} // extern "C"

M_hashtable *quarnix::hash::hashtable_create(size_t size, uint8_t fillpct, M_hashtable_hash_func key_hash,
                                             M_sort_compar_t key_equality, uint32_t flags,
                                             const struct M_hashtable_callbacks *callbacks)
{
    if (size == 0 || fillpct > 99)
        return NULL;
    if ((flags & (M_HASHTABLE_MULTI_SORTED | M_HASHTABLE_MULTI_GETLAST)) && !(flags & M_HASHTABLE_MULTI_VALUE))
        return NULL;
    if ((flags & M_HASHTABLE_MULTI_SORTED) && (callbacks == NULL || callbacks->value_equality == NULL))
        return NULL;
    if ((flags & M_HASHTABLE_KEYS_SORTED) && !(flags & M_HASHTABLE_KEYS_ORDERED))
        return NULL;
    return create_int(round_size(size), fillpct, key_hash, key_equality, flags, callbacks);
}

bool quarnix::hash::hashtable_walk(const M_hashtable *h, hashtable_visit_fn fn, void *ctx)
{
    if (h == NULL)
        return true;
    if (!is_ordered(h) && !is_multi(h)) {
        for (uint32_t i = 0; i < h->size; i++) {
            const entry *e = &h->buckets[i];
            if (e->key == NULL)
                continue;
            for (; e != NULL; e = e->next) {
                if (!fn(ctx, e->key, e->value))
                    return false;
            }
        }
        return true;
    }
    if (own_order(h) && !is_multi(h) && h->num_keys <= WALK_SMALL) {
        // A small insertion-ordered table: its entries read once from the
        // buckets, then given in key order, without a lookup per key.
        const onode *nodes[WALK_SMALL];
        void        *vals[WALK_SMALL];
        size_t       n = 0;
        for (uint32_t i = 0; i < h->size; i++) {
            const entry *e = &h->buckets[i];
            if (e->key == NULL)
                continue;
            for (; e != NULL && n < WALK_SMALL; e = e->next) {
                nodes[n] = static_cast<const onode *>(e->key);
                vals[n]  = e->value;
                n++;
            }
        }
        for (const onode *o = h->ofirst; o != NULL; o = o->next) {
            size_t i = 0;
            while (i < n && nodes[i] != o)
                i++;
            if (i == n)
                continue;
            if (!fn(ctx, o->key, vals[i]))
                return false;
        }
        return true;
    }
    M_hashtable_enum en;
    const void      *k = NULL;
    void            *v = NULL;
    M_hashtable_enumerate(h, &en);
    while (M_hashtable_enumerate_next(h, &en, &k, &v)) {
        if (!fn(ctx, k, v))
            return false;
    }
    return true;
}

bool quarnix::hash::hashtable_insert_pooled_len(M_hashtable *h, const void *key, const char *val, size_t len)
{
    if (h == NULL || key == NULL || val == NULL || !pooled_values(h))
        return false;
    insert_int(h, key, strpool_dup_len(&h->pool, val, len, str_case::keep), dup_mode::key);
    growth_check(h);
    return true;
}

bool quarnix::hash::hashtable_takes_blocks(const M_hashtable *h)
{
    return h != NULL && pooled_values(h) && !is_multi(h);
}

bool quarnix::hash::hashtable_insert_pooled_block(M_hashtable *h, const void *key, void *block, size_t len)
{
    if (key == NULL || block == NULL || !hashtable_takes_blocks(h))
        return false;
    insert_int(h, key, strpool_adopt(&h->pool, block, len), dup_mode::key);
    growth_check(h);
    return true;
}

bool quarnix::hash::hashtable_pooled_keys(const M_hashtable *h)
{
    return h != NULL && pooled_keys(h);
}

bool quarnix::hash::hashtable_pooled_values(const M_hashtable *h)
{
    return h != NULL && pooled_values(h);
}

quarnix::hash::hashtable_version quarnix::hash::hashtable_get_version(const M_hashtable *h)
{
    if (h == NULL)
        return {};
    return {h->id, h->changes};
}
