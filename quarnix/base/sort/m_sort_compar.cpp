// Comparators shared by every container. Each receives the addresses of two
// element slots; the slots hold pointers (to strings, integers or blobs).
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_sort.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace {

// A null slot and a slot holding a null pointer both come out as NULL, so the string and integer
// comparators treat the two alike.
inline const void *slot_ptr(const void *slot)
{
    return slot == NULL ? NULL : *static_cast<const void *const *>(slot);
}

// Follows two levels, slot to pointer to integer. A missing integer reads as 0 and therefore ties
// with a stored 0. The memcpy lets the integer sit at any alignment.
inline uint64_t slot_u64(const void *slot)
{
    const void *p = slot_ptr(slot);
    if (p == NULL)
        return 0;
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

extern "C" {

int M_sort_compar_str(const void *arg1, const void *arg2, void *thunk)
{
    (void)thunk;
    return M_str_cmpsort(static_cast<const char *>(slot_ptr(arg1)), static_cast<const char *>(slot_ptr(arg2)));
}

int M_sort_compar_str_desc(const void *arg1, const void *arg2, void *thunk)
{
    // Descending order swaps the arguments instead of negating the result, since negating INT_MIN
    // would overflow. Equal elements still give 0, so a stable sort keeps their original order in
    // this direction too.
    return M_sort_compar_str(arg2, arg1, thunk);
}

int M_sort_compar_str_casecmp(const void *arg1, const void *arg2, void *thunk)
{
    (void)thunk;
    return M_str_casecmpsort(static_cast<const char *>(slot_ptr(arg1)), static_cast<const char *>(slot_ptr(arg2)));
}

int M_sort_compar_str_casecmp_desc(const void *arg1, const void *arg2, void *thunk)
{
    return M_sort_compar_str_casecmp(arg2, arg1, thunk);
}

int M_sort_compar_u64(const void *arg1, const void *arg2, void *thunk)
{
    (void)thunk;
    uint64_t a = slot_u64(arg1);
    uint64_t b = slot_u64(arg2);
    // Compared rather than subtracted: a 64-bit difference cut down to int can lose its sign or
    // become 0, as with 4294967296 and 0.
    if (a < b)
        return -1;
    return a > b ? 1 : 0;
}

int M_sort_compar_u64_desc(const void *arg1, const void *arg2, void *thunk)
{
    return M_sort_compar_u64(arg2, arg1, thunk);
}

// Orders by the pointer values in the slots and never reads what they point to. A null slot sorts
// before every real slot, even one that holds a null pointer.
int M_sort_compar_vp(const void *arg1, const void *arg2, void *thunk)
{
    (void)thunk;
    if (arg1 == arg2)
        return 0;
    if (arg1 == NULL)
        return -1;
    if (arg2 == NULL)
        return 1;
    // Relational operators on pointers into unrelated objects have no specified result, so the
    // addresses are compared as integers.
    uintptr_t a = reinterpret_cast<uintptr_t>(slot_ptr(arg1));
    uintptr_t b = reinterpret_cast<uintptr_t>(slot_ptr(arg2));
    if (a < b)
        return -1;
    return a > b ? 1 : 0;
}

int M_sort_compar_vp_desc(const void *arg1, const void *arg2, void *thunk)
{
    return M_sort_compar_vp(arg2, arg1, thunk);
}

int M_sort_compar_binwraped(const void *arg1, const void *arg2, void *thunk)
{
    (void)thunk;
    if (arg1 == arg2)
        return 0;
    if (arg1 == NULL)
        return -1;
    if (arg2 == NULL)
        return 1;
    const unsigned char *b1 = static_cast<const unsigned char *>(slot_ptr(arg1));
    const unsigned char *b2 = static_cast<const unsigned char *>(slot_ptr(arg2));
    if (b1 == b2)
        return 0;
    if (b1 == NULL)
        return -1;
    if (b2 == NULL)
        return 1;
    // Each blob starts with its payload length as a 64-bit integer in native byte order. The
    // ranges compared include that prefix, so a 5-byte payload is passed as 13 bytes. The stored
    // length must match the real payload, because it alone sets how far the comparison may read.
    uint64_t l1;
    uint64_t l2;
    std::memcpy(&l1, b1, sizeof(l1));
    std::memcpy(&l2, b2, sizeof(l2));
    return M_mem_cmpsort(b1, sizeof(l1) + static_cast<size_t>(l1), b2, sizeof(l2) + static_cast<size_t>(l2));
}

} // extern "C"
