// Match objects: capture index -> (offset, length).
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/text/m_re.h>

#include "quarnix/text/re/m_re_int.hpp"

// Holds the captures of one match as a hash from capture index to a heap-allocated offset and
// length. The hash owns its entries and frees them through entry_free, both when an index is
// replaced and when the match is destroyed. A missing index means the group did not take part.
struct M_re_match {
    M_hash_u64vp_t *captures;
};

static void entry_free(void *entry)
{
    M_re_match_entry_destroy(static_cast<M_re_match_entry_t *>(entry));
}

M_re_match_t *M_re_match_create(void)
{
    auto *m     = static_cast<M_re_match_t *>(M_malloc_zero(sizeof(M_re_match_t)));
    m->captures = M_hash_u64vp_create(8, 75, M_HASH_U64VP_NONE, entry_free);
    return m;
}

void M_re_match_destroy(M_re_match_t *match)
{
    if (match == nullptr)
        return;
    M_hash_u64vp_destroy(match->captures, true);
    M_free(match);
}

void M_re_match_entry_destroy(M_re_match_entry_t *entry)
{
    M_free(entry);
}

// Inserting an index again replaces its entry.
void M_re_match_insert(M_re_match_t *match, size_t idx, size_t offset, size_t len)
{
    if (match == nullptr)
        return;
    auto *entry   = static_cast<M_re_match_entry_t *>(M_malloc_zero(sizeof(M_re_match_entry_t)));
    entry->offset = offset;
    entry->len    = len;
    // The old entry is removed and freed first, so the insertion never meets an existing key.
    M_hash_u64vp_remove(match->captures, idx, true);
    M_hash_u64vp_insert(match->captures, idx, entry);
}

// Returns NULL rather than an empty list when nothing was captured; otherwise the caller owns the
// list, which is created with the ascending-sort flag because hash order is arbitrary.
M_list_u64_t *M_re_match_idxs(const M_re_match_t *match)
{
    if (match == nullptr || M_hash_u64vp_num_keys(match->captures) == 0)
        return nullptr;
    M_list_u64_t        *idxs = M_list_u64_create(M_LIST_U64_SORTASC);
    M_hash_u64vp_enum_t *e    = nullptr;
    uint64_t             key  = 0;
    M_hash_u64vp_enumerate(match->captures, &e);
    while (M_hash_u64vp_enumerate_next(match->captures, e, &key, nullptr))
        M_list_u64_insert(idxs, key);
    M_hash_u64vp_enumerate_free(e);
    return idxs;
}

// Both outputs are optional and are zeroed before any check, so callers that ignore the result
// still read offset 0 and length 0 for an absent index.
bool M_re_match_idx(const M_re_match_t *match, size_t idx, size_t *offset, size_t *len)
{
    if (offset != nullptr)
        *offset = 0;
    if (len != nullptr)
        *len = 0;
    if (match == nullptr)
        return false;
    void *v = nullptr;
    if (!M_hash_u64vp_get(match->captures, idx, &v))
        return false;
    const auto *entry = static_cast<const M_re_match_entry_t *>(v);
    if (offset != nullptr)
        *offset = static_cast<size_t>(entry->offset);
    if (len != nullptr)
        *len = static_cast<size_t>(entry->len);
    return true;
}

void M_re_match_adjust_offset(M_re_match_t *match, ssize_t adjust)
{
    if (match == nullptr)
        return;
    M_hash_u64vp_enum_t *e   = nullptr;
    uint64_t             key = 0;
    void                *v   = nullptr;
    M_hash_u64vp_enumerate(match->captures, &e);
    while (M_hash_u64vp_enumerate_next(match->captures, e, &key, &v)) {
        auto *entry = static_cast<M_re_match_entry_t *>(v);
        // A negative adjust works through unsigned wrap-around: offset 5 with adjust -2 becomes 3.
        // Lengths do not depend on the starting point and stay as they are.
        entry->offset += static_cast<uint64_t>(adjust);
    }
    M_hash_u64vp_enumerate_free(e);
}
