// JSON node tree: creation, ownership, typed getters and setters, objects and arrays.
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_math.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_json.h>

#include "quarnix/base/hash/m_hashfunc_int.hpp"
#include "quarnix/formats/json/m_json_int.hpp"

#include <cstring>

// Hash index of a large object: open addressing with linear probing over
// slots that hold a key's 32-bit hash (high half) and its member's position
// plus one (low half; 0 marks a free slot). Keys are not copied: a probe
// compares against the member's own key. At most half the slots are used.
struct M_json_index {
    // Must stay above 0, because index_home shifts a 64-bit value right by 64 - bits and a shift
    // by 64 is undefined. index_bits starts at 5, which keeps this.
    uint32_t bits; // 1 << bits slots
    // Has to survive a rebuild unchanged: the hashes stored in the slots were made with it and are
    // carried over, not recomputed.
    uint32_t seed; // drawn per object, as the library's hash tables draw theirs
    // Only ever counts up within one table. A removal builds a new table, so there are no
    // tombstones to account for.
    size_t   used;
    // 1 << bits slots follow.
    uint64_t       *slots() { return reinterpret_cast<uint64_t *>(this + 1); }
    const uint64_t *slots() const { return reinterpret_cast<const uint64_t *>(this + 1); }
};

namespace quarnix::json {

namespace {

// Objects up to this many members are searched linearly; larger ones get a
// hash index.
constexpr size_t INDEX_THRESHOLD = 16;
// Positions are kept in 32 bits; an object this large is searched linearly.
constexpr size_t INDEX_MAX_MEMBERS = UINT32_MAX - 1;

// Declared ahead because node_clear destroys children before the definition appears.
void node_destroy_int(M_json_node_t *node);

// Keys may hold NULs (an escaped \u0000): hashed by their length.
uint32_t key_hash(const char *key, size_t len, uint32_t seed) { return quarnix::hashfunc::fnv1a_mem(key, len, seed); }

// Slots for n members: a power of two, at least 32, at most half used.
uint32_t index_bits(size_t n)
{
    // Example: n = 16 needs 32 slots and stays at 5 bits; n = 17 needs 34, so the loop goes on to
    // 6 bits, 64 slots.
    uint32_t bits = 5;
    while ((size_t{1} << bits) < n * 2)
        bits++;
    return bits;
}

// First slot to probe: the hash spread over all bits before taking the top
// ones, so that keys differing only in their last bytes scatter.
size_t index_home(const M_json_index *ix, uint32_t h)
{
    // The product wraps modulo 2^64 by design, and the shift keeps its top bits. With bits = 6 the
    // shift is 58, which leaves a slot number from 0 to 63.
    return static_cast<size_t>((static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ULL) >> (64 - ix->bits));
}

// Header and slots share one block, so a single M_free releases both. The zeroing is required,
// since a zero slot is what marks it as free.
M_json_index *index_alloc(uint32_t bits, uint32_t seed)
{
    const size_t n  = size_t{1} << bits;
    auto        *ix = static_cast<M_json_index *>(M_malloc_zero(sizeof(M_json_index) + n * sizeof(uint64_t)));
    ix->bits        = bits;
    ix->seed        = seed;
    return ix;
}

// Does not look for an equal key, so the caller must know that the key is not indexed yet. It also
// needs a free slot to be there, or the probe loop would not end; the half-full limit sees to
// that.
void index_place(M_json_index *ix, uint32_t h, size_t pos)
{
    const size_t mask = (size_t{1} << ix->bits) - 1;
    size_t       at   = index_home(ix, h);
    while (ix->slots()[at] != 0)
        at = (at + 1) & mask;
    // Storing pos + 1 keeps the slot nonzero even for hash 0 at position 0. Positions stay below
    // INDEX_MAX_MEMBERS, so pos + 1 fits the low 32 bits and cannot spill into the hash.
    ix->slots()[at] = (static_cast<uint64_t>(h) << 32) | static_cast<uint64_t>(pos + 1);
    ix->used++;
}

// An index with room for n members; the stored hashes are reused, except
// that the member at drop (if any) is left out and the positions after it
// move down by one.
M_json_index *index_rebuild(M_json_index *old, size_t n, size_t drop)
{
    // Sized from n and not from the old table, so the index can shrink after removals as well as
    // grow. n must cover all members that are carried over.
    M_json_index *ix  = index_alloc(index_bits(n), old->seed);
    const size_t  cnt = size_t{1} << old->bits;
    for (size_t i = 0; i < cnt; i++) {
        const uint64_t v = old->slots()[i];
        if (v == 0)
            continue;
        size_t pos = static_cast<size_t>(v & 0xFFFFFFFFU) - 1;
        // Leaving the entry out of a new table, instead of zeroing its slot in place, keeps probe
        // runs whole: a lookup stops at the first zero slot and would miss keys placed beyond it.
        if (pos == drop)
            continue;
        // Example: with drop = 2, positions 0, 1, 3 and 4 become 0, 1, 2 and 3, matching the
        // member array after its move. SIZE_MAX means that nothing is dropped.
        if (drop != SIZE_MAX && pos > drop)
            pos--;
        index_place(ix, static_cast<uint32_t>(v >> 32), pos);
    }
    // The old table is gone from here on, so callers have to store the returned pointer in the
    // object at once.
    M_free(old);
    return ix;
}

// Hashes all members present, including the one whose insertion triggered the build, so object_put
// must not call index_add for that member too.
void index_build(M_json_node_t *obj)
{
    const size_t n = obj->u.obj.len;
    // Leaves index null, which object_find takes as the sign to search linearly.
    if (n > INDEX_MAX_MEMBERS)
        return;
    M_json_index *ix = index_alloc(index_bits(n), static_cast<uint32_t>(M_rand(nullptr)));
    for (size_t i = 0; i < n; i++) {
        const M_json_member &m = obj->u.obj.members[i];
        index_place(ix, key_hash(m.key, m.key_len, ix->seed), i);
    }
    obj->u.obj.index = ix;
}

// Records the member just appended at position pos.
void index_add(M_json_node_t *obj, size_t pos)
{
    // The member must already be in the array, as its key is read back from members[pos] below.
    M_json_index *ix = obj->u.obj.index;
    // The new position would no longer fit a slot, so the index is given up and object_find falls
    // back to the linear search.
    if (pos + 1 > INDEX_MAX_MEMBERS) {
        M_free(ix);
        obj->u.obj.index = nullptr;
        return;
    }
    // Checked before placing, so the table is never more than half full. Example: 64 slots take 32
    // members; the 33rd gives 66 > 64, and the rebuild for 33 members moves to 128 slots.
    if ((ix->used + 1) * 2 > (size_t{1} << ix->bits))
        ix = obj->u.obj.index = index_rebuild(ix, pos + 1, SIZE_MAX);
    const M_json_member &m = obj->u.obj.members[pos];
    index_place(ix, key_hash(m.key, m.key_len, ix->seed), pos);
}

// Position of the member with this key, or SIZE_MAX.
size_t index_find(const M_json_node_t *obj, const char *key, size_t key_len)
{
    const M_json_index *ix   = obj->u.obj.index;
    const uint32_t      h    = key_hash(key, key_len, ix->seed);
    const size_t        mask = (size_t{1} << ix->bits) - 1;
    // The loop has no bound of its own: it ends because at least half of the slots are free, so a
    // run of used slots always meets a zero.
    for (size_t at = index_home(ix, h);; at = (at + 1) & mask) {
        const uint64_t v = ix->slots()[at];
        if (v == 0)
            return SIZE_MAX;
        // Comparing the stored hash first avoids reading the member and its key for most slots
        // that belong to other keys.
        if (static_cast<uint32_t>(v >> 32) != h)
            continue;
        const size_t         pos = static_cast<size_t>(v & 0xFFFFFFFFU) - 1;
        const M_json_member &m   = obj->u.obj.members[pos];
        // Equal hashes do not prove equal keys, so the text decides. The length is tested first,
        // which also keeps memcmp within both keys.
        if (m.key_len == key_len && std::memcmp(m.key, key, key_len) == 0)
            return pos;
    }
}

// Frees what a node holds besides its children, which must be gone.
void node_free_own(M_json_node_t *node)
{
    // Only the containers' arrays are released here; child pointers still in them would be lost.
    // That is why callers run pop_child until it returns nullptr first.
    switch (node->type) {
        case M_JSON_TYPE_OBJECT:
            M_free(node->u.obj.members);
            M_free(node->u.obj.index);
            break;
        case M_JSON_TYPE_ARRAY:
            M_free(node->u.arr.items);
            break;
        case M_JSON_TYPE_STRING:
            // Inline text is part of the node's own block and was not allocated separately, so it
            // is released together with the node.
            if (!(node->storage & NODE_STR_INLINE))
                M_free(node->u.str);
            break;
        default:
            break;
    }
}

// Takes the last child off a container (freeing a member's own key);
// nullptr when it has none.
M_json_node_t *pop_child(M_json_node_t *node)
{
    // Taking from the end needs no move of other members. The index is not updated and goes stale,
    // so this is only for containers about to be freed or cleared, not for ordinary removal.
    if (node->type == M_JSON_TYPE_OBJECT && node->u.obj.len > 0) {
        M_json_member *m = &node->u.obj.members[--node->u.obj.len];
        if (!m->key_inline)
            M_free(m->key); // an inline key goes with its value
        return m->value;
    }
    if (node->type == M_JSON_TYPE_ARRAY && node->u.arr.len > 0)
        return node->u.arr.items[--node->u.arr.len];
    return nullptr;
}

// Frees the content of a node and leaves it as type 0.
void node_clear(M_json_node_t *node)
{
    // A popped child still has its parent pointer set to this node; node_destroy_int stops at the
    // child it was given and does not climb back here.
    for (M_json_node_t *c = pop_child(node); c != nullptr; c = pop_child(node))
        node_destroy_int(c);
    node_free_own(node);
    // The parent link is left alone, so a node that is changed by a setter keeps its place in its
    // container. An inline key stays valid too, because the block itself is not freed.
    std::memset(&node->u, 0, sizeof(node->u));
    node->type    = M_JSON_TYPE_UNKNOWN;
    // Dropping NODE_STR_INLINE matters when a string is set next: the new text is a separate
    // allocation and must be freed as one.
    node->storage = 0;
}

// Frees a subtree without recursion, so that any depth is safe: children
// are taken off from the end and a node is freed once its own are gone.
void node_destroy_int(M_json_node_t *node)
{
    // Example: for [[1], 2] the walk frees 2, then goes down to 1 and frees it, then the inner
    // array, then the outer one. The parent links serve as the stack, so they must be right
    // throughout the subtree.
    M_json_node_t *cur = node;
    while (cur != nullptr) {
        M_json_node_t *c = pop_child(cur);
        if (c != nullptr) {
            cur = c;
            continue;
        }
        // Read before the node is freed. Stopping at the starting node keeps the walk out of a
        // container above it, whose array is the caller's concern.
        M_json_node_t *up = cur == node ? nullptr : cur->parent;
        node_free_own(cur);
        M_free(cur);
        cur = up;
    }
}

// Removes the member at position i without freeing its value. The members
// after it move down, so the index is renumbered (as costly as the move).
void object_remove_at(M_json_node_t *obj, size_t i)
{
    // An inline key is left where it is, in the block of the value, which lives on after the
    // removal.
    M_json_member *m = &obj->u.obj.members[i];
    if (!m->key_inline)
        M_free(m->key);
    // Example: removing i = 1 of 5 members moves the 3 after it, so insertion order is kept.
    std::memmove(m, m + 1, (obj->u.obj.len - i - 1) * sizeof(*m));
    obj->u.obj.len--;
    // Runs after len was lowered, so the new table is sized for the members that remain. The index
    // is kept even if the object falls back to 16 members or fewer.
    if (obj->u.obj.index != nullptr)
        obj->u.obj.index = index_rebuild(obj->u.obj.index, obj->u.obj.len, i);
}

// Removes node from its parent's container (not freeing it).
void detach(M_json_node_t *node)
{
    // A node does not know its key or position, so the parent is scanned for the pointer. The cost
    // grows with the number of siblings, for objects with an index too.
    M_json_node_t *p = node->parent;
    if (p == nullptr)
        return;
    if (p->type == M_JSON_TYPE_OBJECT) {
        for (size_t i = 0; i < p->u.obj.len; i++) {
            if (p->u.obj.members[i].value == node) {
                object_remove_at(p, i);
                break;
            }
        }
    } else if (p->type == M_JSON_TYPE_ARRAY) {
        for (size_t i = 0; i < p->u.arr.len; i++) {
            if (p->u.arr.items[i] == node) {
                std::memmove(&p->u.arr.items[i], &p->u.arr.items[i + 1],
                             (p->u.arr.len - i - 1) * sizeof(*p->u.arr.items));
                p->u.arr.len--;
                break;
            }
        }
    }
    node->parent = nullptr;
}

// Does no checks: arr must be an array, and value must have no parent and must not contain arr.
// The public insert tests this before calling.
void array_insert_int(M_json_node_t *arr, M_json_node_t *value, size_t idx)
{
    // Capacity goes 0, 4, 8, 16 and so on, so repeated appends copy each item only a few times on
    // average.
    if (arr->u.arr.len == arr->u.arr.cap) {
        const size_t cap   = arr->u.arr.cap == 0 ? 4 : arr->u.arr.cap * 2;
        auto       **items = static_cast<M_json_node_t **>(M_malloc(cap * sizeof(M_json_node_t *)));
        if (arr->u.arr.len > 0)
            std::memcpy(items, arr->u.arr.items, arr->u.arr.len * sizeof(*items));
        M_free(arr->u.arr.items);
        arr->u.arr.items = items;
        arr->u.arr.cap   = cap;
    }
    // Any position past the end means append; callers pass SIZE_MAX for that. Without the clamp,
    // the length of the move below would wrap around.
    if (idx > arr->u.arr.len)
        idx = arr->u.arr.len;
    // Example: inserting at 1 in an array of 3 moves 2 items up. The growth step above guarantees
    // the extra slot.
    std::memmove(&arr->u.arr.items[idx + 1], &arr->u.arr.items[idx], (arr->u.arr.len - idx) * sizeof(value));
    arr->u.arr.items[idx] = value;
    arr->u.arr.len++;
    value->parent = arr;
}

// The text returned in *out may lie in the node, in buf or in a literal, so it is valid only while
// both node and buf are. Objects, arrays and cleared nodes have no text and give false.
bool scalar_text(const M_json_node_t *node, char *buf, size_t buf_len, const char **out, size_t *out_len)
{
    switch (node->type) {
        case M_JSON_TYPE_STRING:
            *out     = node->u.str != nullptr ? node->u.str : "";
            *out_len = std::strlen(*out);
            return true;
        case M_JSON_TYPE_INTEGER: {
            int n = M_snprintf(buf, buf_len, "%lld", static_cast<long long>(node->u.i));
            *out  = buf;
            *out_len = static_cast<size_t>(n);
            return true;
        }
        case M_JSON_TYPE_DECIMAL:
            // A decimal that cannot be written to buf makes the whole call fail, and *out is not
            // set.
            if (M_decimal_to_str(&node->u.dec, buf, buf_len) != M_DECIMAL_SUCCESS)
                return false;
            *out     = buf;
            *out_len = std::strlen(buf);
            return true;
        case M_JSON_TYPE_BOOL:
            *out     = node->u.b ? "true" : "false";
            *out_len = std::strlen(*out);
            return true;
        case M_JSON_TYPE_NULL:
            *out     = "null";
            *out_len = 4;
            return true;
        default:
            return false;
    }
}

} // namespace

// Follows parent links up from node, so the cost is the depth of the node and not the size of the
// tree.
bool is_ancestor_or_self(const M_json_node_t *candidate, const M_json_node_t *node)
{
    for (const M_json_node_t *n = node; n != nullptr; n = n->parent) {
        if (n == candidate)
            return true;
    }
    return false;
}

M_json_node_t *node_new_inline(M_json_type_t type, const unsigned char *key, size_t key_len, char **key_out,
                               const unsigned char *str, size_t str_len)
{
    // Each text gets one byte more for its terminator. Example: key "id" with string "abc" adds 3
    // + 4 = 7 bytes behind the node, key first.
    const size_t key_room = key != nullptr ? key_len + 1 : 0;
    const size_t str_room = type == M_JSON_TYPE_STRING ? str_len + 1 : 0;
    auto        *n        = static_cast<M_json_node_t *>(M_malloc(sizeof(M_json_node_t) + key_room + str_room));
    // Clears the node part only; the tail is filled in full below.
    std::memset(n, 0, sizeof(*n));
    n->type    = type;
    char *tail = reinterpret_cast<char *>(n + 1);
    if (key != nullptr) {
        std::memcpy(tail, key, key_len);
        tail[key_len] = '\0';
        *key_out      = tail;
        // Moves past the key and its terminator, so that the string does not overwrite it.
        tail += key_room;
    }
    if (type == M_JSON_TYPE_STRING) {
        // An empty string may come with a null str, which must not be passed to memcpy even for
        // zero bytes.
        if (str_len > 0)
            std::memcpy(tail, str, str_len);
        tail[str_len] = '\0';
        n->u.str      = tail;
        // Tells node_free_own not to free str, which points into the middle of this block.
        n->storage    = NODE_STR_INLINE;
    }
    return n;
}

M_json_node_t *node_new(M_json_type_t type)
{
    // Zeroed content is a valid empty container: null arrays, len and cap 0, and no index until
    // object_put builds one.
    auto *n = static_cast<M_json_node_t *>(M_malloc_zero(sizeof(M_json_node_t)));
    n->type = type;
    return n;
}

void array_append(M_json_node_t *arr, M_json_node_t *value)
{
    array_insert_int(arr, value, arr->u.arr.len);
}

M_json_member *object_find(const M_json_node_t *obj, const char *key, size_t key_len)
{
    // The pointer returned leads into the member array and goes stale with the next insertion that
    // grows it or removal that shifts it.
    if (obj->u.obj.index != nullptr) {
        const size_t pos = index_find(obj, key, key_len);
        return pos == SIZE_MAX ? nullptr : &obj->u.obj.members[pos];
    }
    for (size_t i = 0; i < obj->u.obj.len; i++) {
        M_json_member *m = &obj->u.obj.members[i];
        if (m->key_len == key_len && std::memcmp(m->key, key, key_len) == 0)
            return m;
    }
    return nullptr;
}

void object_put(M_json_node_t *obj, char *key, size_t key_len, bool key_inline, M_json_node_t *value)
{
    // value must be free of any other container by now; its former parent is not looked at.
    value->parent = obj;
    M_json_member *m = object_find(obj, key, key_len);
    if (m != nullptr) {
        // The new key (same text) replaces the old one, which may live in the
        // old value's block.
        M_json_node_t *old = m->value;
        // An old inline key needs no free of its own, since it goes with the old value below. The
        // new key has to be in place before that, or the member would point into freed memory.
        if (!m->key_inline)
            M_free(m->key);
        // The index keeps the position and the hash of the same text.
        m->key        = key;
        m->key_inline = key_inline;
        // A repeated key thus keeps its first position in the order but takes the latest value;
        // len does not change.
        m->value      = value;
        old->parent   = nullptr;
        node_destroy_int(old);
        return;
    }
    // Capacity goes 0, 8, 16, 32. Only the array moves: keys and values stay where they are, and
    // the index holds positions instead of pointers, so it remains valid.
    if (obj->u.obj.len == obj->u.obj.cap) {
        const size_t cap     = obj->u.obj.cap == 0 ? 8 : obj->u.obj.cap * 2;
        auto        *members = static_cast<M_json_member *>(M_malloc(cap * sizeof(M_json_member)));
        if (obj->u.obj.len > 0)
            std::memcpy(members, obj->u.obj.members, obj->u.obj.len * sizeof(M_json_member));
        M_free(obj->u.obj.members);
        obj->u.obj.members = members;
        obj->u.obj.cap     = cap;
    }
    obj->u.obj.members[obj->u.obj.len++] = M_json_member{key, key_len, value, key_inline};
    // Example: members 1 to 16 build no index, the 17th builds it for all 17, and from the 18th on
    // each one is added singly.
    if (obj->u.obj.index != nullptr)
        index_add(obj, obj->u.obj.len - 1);
    else if (obj->u.obj.len == INDEX_THRESHOLD + 1)
        index_build(obj);
}

} // namespace quarnix::json

using namespace quarnix::json;

extern "C" {

M_json_node_t *M_json_node_create(M_json_type_t type)
{
    // Relies on the enum running from OBJECT to NULL without a break; UNKNOWN and values outside
    // that range give nullptr.
    if (type < M_JSON_TYPE_OBJECT || type > M_JSON_TYPE_NULL)
        return nullptr;
    return node_new(type);
}

void M_json_node_destroy(M_json_node_t *node)
{
    if (node == nullptr)
        return;
    // Must come first: the parent would otherwise keep a pointer to the freed node. Children need
    // no such step, as their container goes with them.
    detach(node);
    node_destroy_int(node);
}

void M_json_take_from_parent(M_json_node_t *node)
{
    // Afterwards the caller owns the node and may insert it elsewhere or destroy it; the inserts
    // refuse a node that still has a parent.
    if (node != nullptr)
        detach(node);
}

M_json_node_t *M_json_get_parent(const M_json_node_t *node)
{
    return node == nullptr ? nullptr : node->parent;
}

M_json_type_t M_json_node_type(const M_json_node_t *node)
{
    return node == nullptr ? M_JSON_TYPE_UNKNOWN : node->type;
}

bool M_json_set_string(M_json_node_t *node, const char *value)
{
    if (node == nullptr)
        return false;
    char *copy = M_strdup(value); // before clearing: value may point into this node
    node_clear(node);
    node->type  = M_JSON_TYPE_STRING;
    node->u.str = copy;
    return true;
}

bool M_json_set_int(M_json_node_t *node, int64_t value)
{
    if (node == nullptr)
        return false;
    node_clear(node);
    node->type = M_JSON_TYPE_INTEGER;
    node->u.i  = value;
    return true;
}

bool M_json_set_decimal(M_json_node_t *node, const M_decimal_t *value)
{
    if (node == nullptr)
        return false;
    // Worked out in a local copy first, because value may point at this node's own decimal, which
    // node_clear wipes. A null value stores the decimal as M_decimal_create leaves it.
    M_decimal_t d;
    M_decimal_create(&d);
    if (value != nullptr)
        M_decimal_duplicate(&d, value);
    M_decimal_reduce(&d);
    node_clear(node);
    node->type  = M_JSON_TYPE_DECIMAL;
    node->u.dec = d;
    return true;
}

bool M_json_set_bool(M_json_node_t *node, bool value)
{
    if (node == nullptr)
        return false;
    node_clear(node);
    node->type = M_JSON_TYPE_BOOL;
    node->u.b  = value;
    return true;
}

bool M_json_set_null(M_json_node_t *node)
{
    if (node == nullptr)
        return false;
    node_clear(node);
    node->type = M_JSON_TYPE_NULL;
    return true;
}

const char *M_json_get_string(const M_json_node_t *node)
{
    if (node == nullptr || node->type != M_JSON_TYPE_STRING)
        return nullptr;
    // Points to the node's own text: the caller must not free it, and it ends with the next set or
    // destroy of the node.
    return node->u.str;
}

int64_t M_json_get_int(const M_json_node_t *node)
{
    if (node == nullptr)
        return 0;
    switch (node->type) {
        case M_JSON_TYPE_INTEGER:
            return node->u.i;
        case M_JSON_TYPE_STRING:
            return M_str_to_int64(node->u.str);
        case M_JSON_TYPE_DECIMAL: {
            // Each decimal place is divided away, which cuts toward zero without rounding: 1299
            // with 2 places gives 12, and -1299 gives -12.
            int64_t v = node->u.dec.number;
            for (uint8_t i = 0; i < node->u.dec.num_dec; i++)
                v /= 10;
            return v;
        }
        case M_JSON_TYPE_BOOL:
            return node->u.b ? 1 : 0;
        // An array converts to its length, while objects, nulls and a missing node give 0.
        case M_JSON_TYPE_ARRAY:
            return static_cast<int64_t>(node->u.arr.len);
        default:
            return 0;
    }
}

const M_decimal_t *M_json_get_decimal(const M_json_node_t *node)
{
    if (node == nullptr || node->type != M_JSON_TYPE_DECIMAL)
        return nullptr;
    return &node->u.dec;
}

bool M_json_get_bool(const M_json_node_t *node)
{
    if (node == nullptr)
        return false;
    switch (node->type) {
        case M_JSON_TYPE_BOOL:
            return node->u.b;
        case M_JSON_TYPE_STRING:
            return M_str_istrue(node->u.str);
        case M_JSON_TYPE_INTEGER:
            return node->u.i > 0;
        case M_JSON_TYPE_DECIMAL:
            // The sign of the unscaled number is enough. So 0.5 is true here although
            // M_json_get_int gives 0 for it, and negative numbers are false.
            return node->u.dec.number > 0;
        case M_JSON_TYPE_ARRAY:
            return node->u.arr.len > 0;
        default:
            return false;
    }
}

bool M_json_get_value(const M_json_node_t *node, char *buf, size_t buf_len)
{
    if (node == nullptr || buf == nullptr || buf_len == 0)
        return false;
    char        tmp[260]; /* the longest decimal: sign, "0.", 255 places */
    const char *text = nullptr;
    size_t      len  = 0;
    // The text must leave room for its terminator: "true" needs a buf_len of 5. On failure buf is
    // left untouched, never cut short.
    if (!scalar_text(node, tmp, sizeof(tmp), &text, &len) || len >= buf_len)
        return false;
    // memmove, since buf may overlap the text inside the node.
    std::memmove(buf, text, len);
    buf[len] = '\0';
    return true;
}

char *M_json_get_value_dup(const M_json_node_t *node)
{
    if (node == nullptr)
        return nullptr;
    char        tmp[260]; /* the longest decimal: sign, "0.", 255 places */
    const char *text = nullptr;
    size_t      len  = 0;
    if (!scalar_text(node, tmp, sizeof(tmp), &text, &len))
        return nullptr;
    // The copy is needed because text may point into tmp, which ends with this call. The caller
    // owns the result.
    return M_strdup_max(text, len);
}

M_json_node_t *M_json_object_value(const M_json_node_t *node, const char *key)
{
    if (node == nullptr || node->type != M_JSON_TYPE_OBJECT || key == nullptr)
        return nullptr;
    M_json_member *m = object_find(node, key, std::strlen(key));
    return m == nullptr ? nullptr : m->value;
}

const char *M_json_object_value_string(const M_json_node_t *node, const char *key)
{
    // A missing key or a node that is not an object passes on as nullptr, which the getter
    // accepts. The same chain serves the other typed lookups, where an absent member therefore
    // reads as 0 or false.
    return M_json_get_string(M_json_object_value(node, key));
}

int64_t M_json_object_value_int(const M_json_node_t *node, const char *key)
{
    return M_json_get_int(M_json_object_value(node, key));
}

const M_decimal_t *M_json_object_value_decimal(const M_json_node_t *node, const char *key)
{
    return M_json_get_decimal(M_json_object_value(node, key));
}

bool M_json_object_value_bool(const M_json_node_t *node, const char *key)
{
    return M_json_get_bool(M_json_object_value(node, key));
}

M_list_str_t *M_json_object_keys(const M_json_node_t *node)
{
    if (node == nullptr || node->type != M_JSON_TYPE_OBJECT)
        return nullptr;
    // The list is the caller's to destroy, and an empty object gives an empty list, not nullptr.
    M_list_str_t *keys = M_list_str_create(M_LIST_STR_NONE);
    for (size_t i = 0; i < node->u.obj.len; i++)
        M_list_str_insert(keys, node->u.obj.members[i].key);
    return keys;
}

size_t M_json_object_num_children(const M_json_node_t *node)
{
    if (node == nullptr || node->type != M_JSON_TYPE_OBJECT)
        return 0;
    return node->u.obj.len;
}

bool M_json_object_insert(M_json_node_t *node, const char *key, M_json_node_t *value)
{
    // On false the value still belongs to the caller; on true the tree owns it. The ancestor test
    // catches inserting the root of a tree below itself: a root has no parent, so the parent test
    // alone would let that cycle through.
    if (node == nullptr || node->type != M_JSON_TYPE_OBJECT || value == nullptr || value->parent != nullptr ||
        M_str_isempty(key) || is_ancestor_or_self(value, node))
        return false;
    const size_t len = std::strlen(key);
    object_put(node, M_strdup_max(key, len), len, false, value);
    return true;
}

static bool object_insert_new(M_json_node_t *node, const char *key, M_json_node_t *value)
{
    if (M_json_object_insert(node, key, value))
        return true;
    // The value is fresh and was not attached, so it can be destroyed without detaching. The typed
    // inserts rely on this to hand their node over whatever the outcome.
    node_destroy_int(value);
    return false;
}

bool M_json_object_insert_string(M_json_node_t *node, const char *key, const char *value)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_STRING);
    n->u.str         = M_strdup(value);
    return object_insert_new(node, key, n);
}

bool M_json_object_insert_int(M_json_node_t *node, const char *key, int64_t value)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_INTEGER);
    n->u.i           = value;
    return object_insert_new(node, key, n);
}

bool M_json_object_insert_decimal(M_json_node_t *node, const char *key, const M_decimal_t *value)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_DECIMAL);
    // Goes through the setter so that the value is reduced as in M_json_set_decimal; clearing the
    // new, empty node first does no harm.
    M_json_set_decimal(n, value);
    return object_insert_new(node, key, n);
}

bool M_json_object_insert_bool(M_json_node_t *node, const char *key, bool value)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_BOOL);
    n->u.b           = value;
    return object_insert_new(node, key, n);
}

size_t M_json_array_len(const M_json_node_t *node)
{
    if (node == nullptr || node->type != M_JSON_TYPE_ARRAY)
        return 0;
    return node->u.arr.len;
}

M_json_node_t *M_json_array_at(const M_json_node_t *node, size_t idx)
{
    // The index is checked against the length, so looping until nullptr visits all items.
    if (node == nullptr || node->type != M_JSON_TYPE_ARRAY || idx >= node->u.arr.len)
        return nullptr;
    return node->u.arr.items[idx];
}

const char *M_json_array_at_string(const M_json_node_t *node, size_t idx)
{
    return M_json_get_string(M_json_array_at(node, idx));
}

int64_t M_json_array_at_int(const M_json_node_t *node, size_t idx)
{
    return M_json_get_int(M_json_array_at(node, idx));
}

const M_decimal_t *M_json_array_at_decimal(const M_json_node_t *node, size_t idx)
{
    return M_json_get_decimal(M_json_array_at(node, idx));
}

bool M_json_array_at_bool(const M_json_node_t *node, size_t idx)
{
    return M_json_get_bool(M_json_array_at(node, idx));
}

bool M_json_array_insert_at(M_json_node_t *node, M_json_node_t *value, size_t idx)
{
    // Same ownership rule as for objects: a refused value stays with the caller, and a value in
    // another container must be taken out first.
    if (node == nullptr || node->type != M_JSON_TYPE_ARRAY || value == nullptr || value->parent != nullptr ||
        is_ancestor_or_self(value, node))
        return false;
    array_insert_int(node, value, idx);
    return true;
}

bool M_json_array_insert(M_json_node_t *node, M_json_node_t *value)
{
    // SIZE_MAX is beyond any length, so array_insert_int clamps it to the end. The typed appends
    // below do the same.
    return M_json_array_insert_at(node, value, SIZE_MAX);
}

static bool array_insert_new(M_json_node_t *node, M_json_node_t *value, size_t idx)
{
    if (M_json_array_insert_at(node, value, idx))
        return true;
    // Frees the node made by the typed insert when the target is null or not an array, so the
    // caller has nothing to clean up.
    node_destroy_int(value);
    return false;
}

bool M_json_array_insert_at_string(M_json_node_t *node, const char *value, size_t idx)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_STRING);
    n->u.str         = M_strdup(value);
    return array_insert_new(node, n, idx);
}

bool M_json_array_insert_at_int(M_json_node_t *node, int64_t value, size_t idx)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_INTEGER);
    n->u.i           = value;
    return array_insert_new(node, n, idx);
}

bool M_json_array_insert_at_decimal(M_json_node_t *node, const M_decimal_t *value, size_t idx)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_DECIMAL);
    M_json_set_decimal(n, value);
    return array_insert_new(node, n, idx);
}

bool M_json_array_insert_at_bool(M_json_node_t *node, bool value, size_t idx)
{
    M_json_node_t *n = node_new(M_JSON_TYPE_BOOL);
    n->u.b           = value;
    return array_insert_new(node, n, idx);
}

bool M_json_array_insert_string(M_json_node_t *node, const char *value)
{
    return M_json_array_insert_at_string(node, value, SIZE_MAX);
}

bool M_json_array_insert_int(M_json_node_t *node, int64_t value)
{
    return M_json_array_insert_at_int(node, value, SIZE_MAX);
}

bool M_json_array_insert_decimal(M_json_node_t *node, const M_decimal_t *value)
{
    return M_json_array_insert_at_decimal(node, value, SIZE_MAX);
}

bool M_json_array_insert_bool(M_json_node_t *node, bool value)
{
    return M_json_array_insert_at_bool(node, value, SIZE_MAX);
}

const char *M_json_errcode_to_str(M_json_error_t err)
{
    // Indexed by the numeric error code, so the order must match M_json_error_t from 0 up. A new
    // code needs its name at the same position.
    static const char *const names[] = {
        "M_JSON_ERROR_SUCCESS",
        "M_JSON_ERROR_GENERIC",
        "M_JSON_ERROR_MISUSE",
        "M_JSON_ERROR_INVALID_START",
        "M_JSON_ERROR_EXPECTED_END",
        "M_JSON_ERROR_MISSING_COMMENT_CLOSE",
        "M_JSON_ERROR_UNEXPECTED_COMMENT_START",
        "M_JSON_ERROR_INVALID_PAIR_START",
        "M_JSON_ERROR_DUPLICATE_KEY",
        "M_JSON_ERROR_MISSING_PAIR_SEPARATOR",
        "M_JSON_ERROR_OBJECT_UNEXPECTED_CHAR",
        "M_JSON_ERROR_EXPECTED_VALUE",
        "M_JSON_ERROR_UNCLOSED_OBJECT",
        "M_JSON_ERROR_ARRAY_UNEXPECTED_CHAR",
        "M_JSON_ERROR_UNCLOSED_ARRAY",
        "M_JSON_ERROR_UNEXPECTED_NEWLINE",
        "M_JSON_ERROR_UNEXPECTED_CONTROL_CHAR",
        "M_JSON_ERROR_INVALID_UNICODE_ESACPE",
        "M_JSON_ERROR_UNEXPECTED_ESCAPE",
        "M_JSON_ERROR_UNCLOSED_STRING",
        "M_JSON_ERROR_INVALID_BOOL",
        "M_JSON_ERROR_INVALID_NULL",
        "M_JSON_ERROR_INVALID_NUMBER",
        "M_JSON_ERROR_UNEXPECTED_TERMINATION",
        "M_JSON_ERROR_INVALID_IDENTIFIER",
        "M_JSON_ERROR_UNEXPECTED_END",
        "M_JSON_ERROR_MAX_DEPTH",
    };
    const int i = static_cast<int>(err);
    // The negative test comes before the cast to size_t. The strings are static, so callers must
    // not free the result.
    if (i < 0 || static_cast<size_t>(i) >= M_ARRAY_LEN(names))
        return "unknown";
    return names[i];
}

} // extern "C"
