// EMV load store: RIDs with contact and contactless AIDs, field values at
// AID, RID and global level, CAPKs and device configuration values.
#include <zorvane/qx_load.h>

#include "devices/lib/load/qx_load_form.hpp"

#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include <cstring>

namespace {

// Keeps terminal settings in nested hash maps and answers a lookup by falling back from the
// specific level to the general one. The length of an identifier picks its level, and its first
// ten characters find the RID entry, which has separate maps for each interface. Setting a field
// creates the RID and AID entries it needs, while lookups leave the store as it is. Merging
// replays RID and AID fields and CAPKs through the public setters, so their rules hold for copies
// too. Each parent map frees its children through a destructor callback. A separate check tests
// whether a text has a given value form.
constexpr size_t k_rid_len = 10;

// Created only by rid_ensure, which fills all four slots at once, so code holding a load_rid uses
// its maps without null checks.
struct load_rid {
    M_hash_strvp_t  *aids[2];   // AID -> field map, per interface (0 contact, 1 contactless)
    M_hash_u64str_t *fields[2]; // RID-level fields per interface
};

// Owns its five strings. QX_load_add_capk refuses empty parts, so a stored record has all of them
// set.
struct capk {
    char *rid;
    char *index;
    char *modulus;
    char *exponent;
    char *checksum;
};

M_hash_u64str_t *field_map_create() { return M_hash_u64str_create(8, 75, M_HASH_U64STR_KEYS_ORDERED); }

void field_map_free(void *p) { M_hash_u64str_destroy(static_cast<M_hash_u64str_t *>(p)); }

M_hash_strvp_t *aid_map_create()
{
    // AIDs match without regard to case. The destructor makes the AID map the owner of its field
    // maps, so they go with it when it is destroyed with true.
    return M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, field_map_free);
}

// Destructor of the values in QX_load::rids. The void pointer must be a load_rid from rid_ensure.
void rid_free(void *p)
{
    auto *r = static_cast<load_rid *>(p);
    for (int i = 0; i < 2; i++) {
        // Passing true runs field_map_free on each AID's field map; the RID-level map below holds
        // plain strings and needs no such flag.
        M_hash_strvp_destroy(r->aids[i], true);
        M_hash_u64str_destroy(r->fields[i]);
    }
    M_free(r);
}

void capk_free(void *p)
{
    auto *k = static_cast<capk *>(p);
    M_free(k->rid);
    M_free(k->index);
    M_free(k->modulus);
    M_free(k->exponent);
    M_free(k->checksum);
    M_free(k);
}

// Destructor of the values in QX_load::capks: destroying the inner map with true runs capk_free on
// each key of that RID.
void capk_map_free(void *p) { M_hash_strvp_destroy(static_cast<M_hash_strvp_t *>(p), true); }

// Any interface number other than 0 counts as contactless, so 1 and 2 both give slot 1 and the
// result can index the two-element arrays directly.
inline int iface_idx(int iface) { return iface == 0 ? 0 : 1; }

enum class id_kind { global, rid, aid, invalid };

// Judges by length alone; the characters are not checked. "A000000003" has 10 and is a RID,
// "A0000000031010" has 14 and is an AID, nine characters are invalid, and an empty identifier
// means the global level.
id_kind classify(const char *id)
{
    const size_t len = M_str_len(id);
    if (len == 0)
        return id_kind::global;
    if (len < k_rid_len)
        return id_kind::invalid;
    return len == k_rid_len ? id_kind::rid : id_kind::aid;
}

// The RID of an identifier (its first 10 characters).
struct rid_key {
    // Ten characters and the terminator, held in the object itself, so a temporary rid_key lives
    // long enough for the call it is passed to.
    char text[k_rid_len + 1];
    explicit rid_key(const char *id)
    {
        // Copies ten bytes without looking at the length, so id must have at least ten characters.
        // Callers make sure of that first, through classify or a length test.
        std::memcpy(text, id, k_rid_len);
        text[k_rid_len] = '\0';
    }
};

} // namespace

// QX_load_create sets all four maps, which is why the functions below test only the store pointer.
// RIDs in rids and capks are matched without regard to case.
struct QX_load {
    M_hash_strvp_t  *rids;   // RID -> load_rid
    M_hash_u64str_t *global; // field -> value
    M_hash_strvp_t  *capks;  // RID -> (index -> capk)
    M_hash_u64str_t *config; // config id -> value
};

namespace {

// Takes a RID or a whole AID, since only the first ten characters form the key: "A0000000031010"
// finds the entry "A000000003". Returns null when the RID is not stored.
load_rid *rid_get(const QX_load_t *load, const char *id)
{
    return static_cast<load_rid *>(M_hash_strvp_get_direct(load->rids, rid_key(id).text));
}

load_rid *rid_ensure(QX_load_t *load, const char *id)
{
    load_rid *r = rid_get(load, id);
    if (r != nullptr)
        return r;
    r = static_cast<load_rid *>(M_malloc_zero(sizeof(load_rid)));
    for (int i = 0; i < 2; i++) {
        // Both interfaces get their maps now, even if only one is ever used; readers index either
        // slot without testing it.
        r->aids[i]   = aid_map_create();
        r->fields[i] = field_map_create();
    }
    // From here the rids map owns the entry and releases it through rid_free.
    M_hash_strvp_insert(load->rids, rid_key(id).text, r);
    return r;
}

// Accepts a null RID entry, so the result of rid_get can be passed straight in. The key is the
// full AID, not the part after the RID.
M_hash_u64str_t *aid_fields(const load_rid *r, const char *aid, int idx)
{
    return r == nullptr ? nullptr : static_cast<M_hash_u64str_t *>(M_hash_strvp_get_direct(r->aids[idx], aid));
}

// The field map at exactly the level the identifier names.
M_hash_u64str_t *level_map(const QX_load_t *load, const char *id, int iface)
{
    const int idx = iface_idx(iface);
    switch (classify(id)) {
        case id_kind::global:
            // The global level has one map for both interfaces, so iface makes no difference here.
            return load->global;
        case id_kind::rid: {
            const load_rid *r = rid_get(load, id);
            return r == nullptr ? nullptr : r->fields[idx];
        }
        case id_kind::aid:
            return aid_fields(rid_get(load, id), id, idx);
        default:
            return nullptr;
    }
}

const char *map_get(const M_hash_u64str_t *m, uint64_t field)
{
    return m == nullptr ? nullptr : M_hash_u64str_get_direct(m, field);
}

// An entry can exist with no fields in it, for instance after its last field was removed; such a
// map counts as absent.
bool map_nonempty(const M_hash_u64str_t *m) { return m != nullptr && M_hash_u64str_num_keys(m) > 0; }

const capk *capk_get(const QX_load_t *load, const char *rid, const char *index)
{
    if (load == nullptr || M_str_len(rid) != k_rid_len || M_str_isempty(index))
        return nullptr;
    auto *keys = static_cast<M_hash_strvp_t *>(M_hash_strvp_get_direct(load->capks, rid));
    return keys == nullptr ? nullptr : static_cast<const capk *>(M_hash_strvp_get_direct(keys, index));
}

// Appends to the given list, or creates one at the first key. With no keys the list comes back as
// it was, so null in gives null out. The set flag keeps an AID present on both interfaces from
// being listed twice.
M_list_str_t *str_keys(const M_hash_strvp_t *m, M_list_str_t *list)
{
    M_hash_strvp_enum_t *e   = nullptr;
    const char          *key = nullptr;
    M_hash_strvp_enumerate(m, &e);
    while (M_hash_strvp_enumerate_next(m, e, &key, nullptr)) {
        if (list == nullptr)
            list = M_list_str_create(M_LIST_STR_SET);
        M_list_str_insert(list, key);
    }
    M_hash_strvp_enumerate_free(e);
    return list;
}

// Writes every field of one map of src into dest at the identifier's level.
void copy_fields(QX_load_t *dest, const M_hash_u64str_t *fields, const char *id, int iface)
{
    M_hash_u64str_enum_t *e     = nullptr;
    uint64_t              field = 0;
    const char           *value = nullptr;
    M_hash_u64str_enumerate(fields, &e);
    // Values in these maps are never empty, because the setter removes a field instead of storing
    // an empty value. Copying therefore only adds or overwrites.
    while (M_hash_u64str_enumerate_next(fields, e, &field, &value))
        QX_load_set_emvfield(dest, id, field, value, iface);
    M_hash_u64str_enumerate_free(e);
}

// Copies one interface slot of each RID. Entries without fields are not carried over, as dest gets
// a RID or AID only when a field is set on it.
void copy_iface(QX_load_t *dest, const QX_load_t *src, int idx)
{
    M_hash_strvp_enum_t *re  = nullptr;
    const char          *rid = nullptr;
    void                *rv  = nullptr;
    M_hash_strvp_enumerate(src->rids, &re);
    while (M_hash_strvp_enumerate_next(src->rids, re, &rid, &rv)) {
        const auto          *r   = static_cast<const load_rid *>(rv);
        M_hash_strvp_enum_t *ae  = nullptr;
        const char          *aid = nullptr;
        void                *av  = nullptr;
        M_hash_strvp_enumerate(r->aids[idx], &ae);
        while (M_hash_strvp_enumerate_next(r->aids[idx], ae, &aid, &av))
            copy_fields(dest, static_cast<const M_hash_u64str_t *>(av), aid, idx);
        M_hash_strvp_enumerate_free(ae);
        copy_fields(dest, r->fields[idx], rid, idx);
    }
    M_hash_strvp_enumerate_free(re);
}

// Values from src replace those under the same key in dest; keys found only in dest stay.
void merge_u64str(M_hash_u64str_t *dest, const M_hash_u64str_t *src)
{
    M_hash_u64str_enum_t *e   = nullptr;
    uint64_t              key = 0;
    const char           *val = nullptr;
    M_hash_u64str_enumerate(src, &e);
    while (M_hash_u64str_enumerate_next(src, e, &key, &val))
        M_hash_u64str_insert(dest, key, val);
    M_hash_u64str_enumerate_free(e);
}

} // namespace

extern "C" {

QX_load_t *QX_load_create(void)
{
    auto *l   = static_cast<QX_load_t *>(M_malloc_zero(sizeof(QX_load_t)));
    // The callbacks given here and for capks decide how nested values are freed, so they must
    // match the types that rid_ensure and QX_load_add_capk insert.
    l->rids   = M_hash_strvp_create(8, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, rid_free);
    l->global = field_map_create();
    l->capks  = M_hash_strvp_create(16, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, capk_map_free);
    l->config = field_map_create();
    return l;
}

void QX_load_destroy(QX_load_t *load)
{
    if (load == nullptr)
        return;
    // The true flag is needed for the nested maps: it makes the destructor callbacks run on the
    // values.
    M_hash_strvp_destroy(load->rids, true);
    M_hash_u64str_destroy(load->global);
    M_hash_strvp_destroy(load->capks, true);
    M_hash_u64str_destroy(load->config);
    M_free(load);
}

// A merge into a fresh store, so the copy shares no maps with the source and has to be destroyed
// separately.
QX_load_t *QX_load_duplicate(const QX_load_t *load)
{
    if (load == nullptr)
        return nullptr;
    QX_load_t *dup = QX_load_create();
    QX_load_merge(&dup, load);
    return dup;
}

// Where both stores hold a value, the one from src wins; what only *dest holds is kept. For
// example, a field set to "100" in *dest and "200" in src ends as "200".
void QX_load_merge(QX_load_t **dest, const QX_load_t *src)
{
    if (dest == nullptr || src == nullptr)
        return;
    // No endless recursion: QX_load_duplicate calls back with a store it has just created, so the
    // second call skips this branch.
    if (*dest == nullptr) {
        *dest = QX_load_duplicate(src);
        return;
    }
    QX_load_t *d = *dest;
    copy_iface(d, src, 0);
    copy_iface(d, src, 1);
    merge_u64str(d->global, src->global);

    M_hash_strvp_enum_t *ce   = nullptr;
    const char          *rid  = nullptr;
    void                *keys = nullptr;
    M_hash_strvp_enumerate(src->capks, &ce);
    while (M_hash_strvp_enumerate_next(src->capks, ce, &rid, &keys)) {
        auto                *km = static_cast<M_hash_strvp_t *>(keys);
        M_hash_strvp_enum_t *ke = nullptr;
        void                *kv = nullptr;
        M_hash_strvp_enumerate(km, &ke);
        while (M_hash_strvp_enumerate_next(km, ke, nullptr, &kv)) {
            const auto *k = static_cast<const capk *>(kv);
            // A key of the same RID and index in the destination is replaced and moves to the end
            // of that RID's order.
            QX_load_add_capk(d, k->rid, k->index, k->modulus, k->exponent, k->checksum);
        }
        M_hash_strvp_enumerate_free(ke);
    }
    M_hash_strvp_enumerate_free(ce);
    // Config values are inserted directly because an empty string is a legal value there, unlike
    // for EMV fields.
    merge_u64str(d->config, src->config);
}

// Writes at exactly the level the identifier names. An empty value removes the field, so later
// lookups fall through to the next level. Invalid identifiers are ignored, and iface has no effect
// at the global level.
void QX_load_set_emvfield(QX_load_t *load, const char *id, uint64_t field, const char *value, int iface)
{
    if (load == nullptr)
        return;
    const int        idx  = iface_idx(iface);
    M_hash_u64str_t *map  = nullptr;
    const id_kind    kind = classify(id);
    if (kind == id_kind::invalid)
        return;
    if (kind == id_kind::global) {
        map = load->global;
    } else {
        // Runs for removals as well, so clearing a field of an unknown RID or AID still leaves an
        // empty entry behind. QX_load_has_raid sees such an AID, QX_load_has_conless does not.
        load_rid *r = rid_ensure(load, id);
        if (kind == id_kind::rid) {
            map = r->fields[idx];
        } else {
            map = aid_fields(r, id, idx);
            if (map == nullptr) {
                map = field_map_create();
                M_hash_strvp_insert(r->aids[idx], id, map);
            }
        }
    }
    if (M_str_isempty(value))
        M_hash_u64str_remove(map, field);
    else
        M_hash_u64str_insert(map, field, value);
}

void QX_load_set_configfield(QX_load_t *load, uint64_t configid, const char *value)
{
    // Only a null value is refused; an empty string is stored, so this function cannot remove an
    // entry.
    if (load == nullptr || value == nullptr)
        return;
    M_hash_u64str_insert(load->config, configid, value);
}

// Returns 1 when the key was stored and 0 when it was refused, which happens if the RID is not
// exactly ten characters long or any other part is empty. A refused call changes nothing.
int QX_load_add_capk(QX_load_t *load, const char *rid, const char *index, const char *modulus, const char *exponent,
                     const char *checksum)
{
    if (load == nullptr || M_str_len(rid) != k_rid_len || M_str_isempty(index) || M_str_isempty(modulus) ||
        M_str_isempty(exponent) || M_str_isempty(checksum))
        return 0;
    auto *keys = static_cast<M_hash_strvp_t *>(M_hash_strvp_get_direct(load->capks, rid));
    if (keys == nullptr) {
        // The first key of a RID creates its inner map; capk_free makes that map the owner of the
        // records.
        keys = M_hash_strvp_create(16, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, capk_free);
        M_hash_strvp_insert(load->capks, rid, keys);
    }
    auto *k     = static_cast<capk *>(M_malloc_zero(sizeof(capk)));
    k->rid      = M_strdup(rid);
    k->index    = M_strdup(index);
    k->modulus  = M_strdup(modulus);
    k->exponent = M_strdup(exponent);
    k->checksum = M_strdup(checksum);
    // A key of the same index goes first, so the new one takes the end.
    M_hash_strvp_remove(keys, index, true);
    M_hash_strvp_insert(keys, index, k);
    return 1;
}

// Searches from the AID to the RID to the global level, and at each of the first two tries
// contactless before contact when iface is not 0. A contactless AID query thus has five steps: AID
// contactless, AID contact, RID contactless, RID contact, global. A contact query never sees
// contactless values.
const char *QX_load_get_emvfield(const QX_load_t *load, const char *id, uint64_t field, int iface)
{
    if (load == nullptr)
        return nullptr;
    const id_kind kind = classify(id);
    if (kind == id_kind::invalid)
        return nullptr;
    if (kind == id_kind::global)
        return map_get(load->global, field);
    const load_rid *r = rid_get(load, id);
    const char     *v = nullptr;
    if (r != nullptr) {
        if (kind == id_kind::aid) {
            if (iface != 0 && (v = map_get(aid_fields(r, id, 1), field)) != nullptr)
                return v;
            if ((v = map_get(aid_fields(r, id, 0), field)) != nullptr)
                return v;
        }
        if (iface != 0 && (v = map_get(r->fields[1], field)) != nullptr)
            return v;
        if ((v = map_get(r->fields[0], field)) != nullptr)
            return v;
    }
    // Also reached when the RID is unknown, so a well-formed identifier that is not stored still
    // gets the global value.
    return map_get(load->global, field);
}

// Like QX_load_get_emvfield but without crossing interfaces: a contactless query tries the AID and
// then the RID in slot 1 and stops. Global values count as contact and are returned only for iface
// 0.
const char *QX_load_get_emvfield_exact_iface(const QX_load_t *load, const char *id, uint64_t field, int iface)
{
    if (load == nullptr)
        return nullptr;
    const id_kind kind = classify(id);
    const int     idx  = iface_idx(iface);
    if (kind == id_kind::invalid)
        return nullptr;
    if (kind == id_kind::global)
        return idx == 0 ? map_get(load->global, field) : nullptr;
    const load_rid *r = rid_get(load, id);
    const char     *v = nullptr;
    if (r != nullptr) {
        if (kind == id_kind::aid && (v = map_get(aid_fields(r, id, idx), field)) != nullptr)
            return v;
        if ((v = map_get(r->fields[idx], field)) != nullptr)
            return v;
    }
    return idx == 0 ? map_get(load->global, field) : nullptr;
}

const char *QX_load_get_configfield(const QX_load_t *load, uint64_t configid)
{
    return load == nullptr ? nullptr : M_hash_u64str_get_direct(load->config, configid);
}

// Looks only at contact AIDs and at the AID's own fields, with no fallback to RID or global
// values. Returns 0 for an unknown AID as well as for a missing limit.
int64_t QX_load_get_nocvm_amount(const QX_load_t *load, const char *aid, bool partial)
{
    if (load == nullptr || classify(aid) != id_kind::aid)
        return 0;
    const load_rid *r = rid_get(load, aid);
    if (r == nullptr)
        return 0;
    const size_t         aid_len = std::strlen(aid);
    int64_t              amount  = 0;
    M_hash_strvp_enum_t *e       = nullptr;
    const char          *key     = nullptr;
    void                *fields  = nullptr;
    M_hash_strvp_enumerate(r->aids[0], &e);
    while (M_hash_strvp_enumerate_next(r->aids[0], e, &key, &fields)) {
        const size_t klen  = std::strlen(key);
        // In partial mode the stored AID must be a prefix of the given one: stored
        // "A0000000031010" matches "A000000003101001" (14 of 16 characters), but not the other way
        // round. The length test comes first to rule out longer stored AIDs.
        const bool   match = partial ? (klen <= aid_len && M_str_caseeq_max(key, aid, klen))
                                     : M_str_caseeq(key, aid);
        if (!match)
            continue;
        const char *v = map_get(static_cast<const M_hash_u64str_t *>(fields), QX_LOAD_EMV_NOCVM_LIMIT);
        // The first match in map order ends the search, even if it has no limit; a later or longer
        // match is not considered.
        amount        = v == nullptr ? 0 : M_atofi100(v);
        break;
    }
    M_hash_strvp_enumerate_free(e);
    return amount;
}

M_list_str_t *QX_load_get_rids(const QX_load_t *load)
{
    return load == nullptr ? nullptr : str_keys(load->rids, nullptr);
}

// With both interface bits set the result is the union, contact AIDs first. Null means no AIDs, no
// interface bit, or an unknown or malformed RID.
M_list_str_t *QX_load_get_aids(const QX_load_t *load, const char *rid, uint32_t ifaces)
{
    if (load == nullptr || M_str_len(rid) != k_rid_len)
        return nullptr;
    const load_rid *r = rid_get(load, rid);
    if (r == nullptr)
        return nullptr;
    M_list_str_t *list = nullptr;
    if (ifaces & QX_LOAD_IFACE_CONTACT)
        list = str_keys(r->aids[0], list);
    if (ifaces & QX_LOAD_IFACE_CONTACTLESS)
        list = str_keys(r->aids[1], list);
    return list;
}

// Lists only what is set at the identifier's own level, with nothing inherited; a field that
// QX_load_get_emvfield finds through fallback may be missing here. An empty level gives null, not
// an empty list.
M_list_u64_t *QX_load_get_emvfields(const QX_load_t *load, const char *id, int iface)
{
    if (load == nullptr)
        return nullptr;
    const M_hash_u64str_t *m = level_map(load, id, iface);
    if (!map_nonempty(m))
        return nullptr;
    M_list_u64_t         *list  = M_list_u64_create(M_LIST_U64_NONE);
    M_hash_u64str_enum_t *e     = nullptr;
    uint64_t              field = 0;
    M_hash_u64str_enumerate(m, &e);
    while (M_hash_u64str_enumerate_next(m, e, &field, nullptr))
        M_list_u64_insert(list, field);
    M_hash_u64str_enumerate_free(e);
    return list;
}

// Answers for whichever interface iface selects, contact included, and asks whether any field is
// set for it. For a RID only the RID-level fields count, not those of its AIDs.
bool QX_load_has_conless(const QX_load_t *load, const char *id, int iface)
{
    if (load == nullptr)
        return false;
    const int     idx  = iface_idx(iface);
    const id_kind kind = classify(id);
    switch (kind) {
        case id_kind::invalid:
            return false;
        case id_kind::rid: {
            const load_rid *r = rid_get(load, id);
            return r != nullptr && map_nonempty(r->fields[idx]);
        }
        case id_kind::aid: {
            const load_rid *r = rid_get(load, id);
            // RID-level fields apply to the AIDs below, so an AID that is not stored itself still
            // passes when its RID has fields on this interface.
            return r != nullptr && (map_nonempty(aid_fields(r, id, idx)) || map_nonempty(r->fields[idx]));
        }
        case id_kind::global:
            break;
    }
    // The global map is shared by both interfaces, so the floor limit field belonging to the
    // interface is what tells them apart here.
    if (map_get(load->global, idx == 0 ? QX_LOAD_EMV_OFFLINE_FLOOR_LIMIT : QX_LOAD_EMV_CTLS_FLOOR_LIMIT) != nullptr)
        return true;
    bool                 found = false;
    M_hash_strvp_enum_t *re    = nullptr;
    void                *rv    = nullptr;
    M_hash_strvp_enumerate(load->rids, &re);
    // The search stops through the loop condition instead of a return, so both enumerators are
    // freed on every path.
    while (!found && M_hash_strvp_enumerate_next(load->rids, re, nullptr, &rv)) {
        const auto          *r  = static_cast<const load_rid *>(rv);
        M_hash_strvp_enum_t *ae = nullptr;
        void                *av = nullptr;
        M_hash_strvp_enumerate(r->aids[idx], &ae);
        while (!found && M_hash_strvp_enumerate_next(r->aids[idx], ae, nullptr, &av))
            found = map_nonempty(static_cast<const M_hash_u64str_t *>(av)) || map_nonempty(r->fields[idx]);
        M_hash_strvp_enumerate_free(ae);
        // Needed for a RID that has no AIDs on this interface, where the inner loop never runs.
        found = found || map_nonempty(r->fields[idx]);
    }
    M_hash_strvp_enumerate_free(re);
    return found;
}

bool QX_load_has_contact(const QX_load_t *load, const char *id) { return QX_load_has_conless(load, id, 0); }
bool QX_load_has_cless(const QX_load_t *load, const char *id) { return QX_load_has_conless(load, id, 1); }

// Asks whether AIDs are stored, not whether they have fields: a RID needs at least one AID on the
// interface, and an AID must be present itself.
bool QX_load_has_raid(const QX_load_t *load, const char *id, uint32_t ifaces)
{
    if (load == nullptr)
        return false;
    const id_kind kind = classify(id);
    if (kind != id_kind::rid && kind != id_kind::aid)
        return false;
    const load_rid *r = rid_get(load, id);
    if (r == nullptr)
        return false;
    int idx = -1;
    // Only one interface is examined. With both bits set it is contact, and an AID stored just for
    // contactless gives false.
    if (ifaces & QX_LOAD_IFACE_CONTACT)
        idx = 0;
    else if (ifaces & QX_LOAD_IFACE_CONTACTLESS)
        idx = 1;
    if (idx < 0)
        return false;
    if (kind == id_kind::rid)
        return M_hash_strvp_num_keys(r->aids[idx]) > 0;
    return M_hash_strvp_get(r->aids[idx], id, nullptr);
}

M_list_str_t *QX_load_capks_rids(const QX_load_t *load)
{
    if (load == nullptr)
        return nullptr;
    M_list_str_t        *list = nullptr;
    M_hash_strvp_enum_t *e    = nullptr;
    const char          *rid  = nullptr;
    void                *keys = nullptr;
    M_hash_strvp_enumerate(load->capks, &e);
    while (M_hash_strvp_enumerate_next(load->capks, e, &rid, &keys)) {
        if (M_hash_strvp_num_keys(static_cast<M_hash_strvp_t *>(keys)) == 0)
            continue;
        if (list == nullptr)
            list = M_list_str_create(M_LIST_STR_NONE);
        // RIDs are already unique as keys of one map, so a plain list does here, without the set
        // flag used in str_keys.
        M_list_str_insert(list, rid);
    }
    M_hash_strvp_enumerate_free(e);
    return list;
}

M_list_str_t *QX_loaddata_capk_key_indexes(const QX_load_t *load, const char *rid)
{
    if (load == nullptr || M_str_len(rid) != k_rid_len)
        return nullptr;
    auto *keys = static_cast<M_hash_strvp_t *>(M_hash_strvp_get_direct(load->capks, rid));
    return keys == nullptr ? nullptr : str_keys(keys, nullptr);
}

// The returned text belongs to the store, as with the exponent and checksum below. It is freed
// when the key is replaced or the store destroyed, so copy it to keep it longer.
const char *QX_load_capk_modulus(const QX_load_t *load, const char *rid, const char *index)
{
    const capk *k = capk_get(load, rid, index);
    return k == nullptr ? nullptr : k->modulus;
}

const char *QX_load_capk_exponent(const QX_load_t *load, const char *rid, const char *index)
{
    const capk *k = capk_get(load, rid, index);
    return k == nullptr ? nullptr : k->exponent;
}

const char *QX_load_capk_checksum(const QX_load_t *load, const char *rid, const char *index)
{
    const capk *k = capk_get(load, rid, index);
    return k == nullptr ? nullptr : k->checksum;
}

} // extern "C"

// Checks the form only and converts nothing. An empty text passes as hex and digits, because their
// loops find no offending character, but fails as an amount.
bool zorvane::load::reads_as(value_form kind, const char *s)
{
    size_t n = M_str_len(s);
    switch (kind) {
        case value_form::hex:
            // An odd number of hex characters passes; pairs are not required.
            for (size_t i = 0; i < n; i++) {
                if (!M_chr_ishex(s[i]))
                    return false;
            }
            return true;
        case value_form::digits:
            for (size_t i = 0; i < n; i++) {
                if (!M_chr_isdigit(s[i]))
                    return false;
            }
            return true;
        case value_form::amount: {
            // i is the position in the text and d counts digits on both sides of the point, so the
            // point itself does not use up any of the 15.
            size_t i = 0;
            size_t d = 0;
            while (i < n && M_chr_isdigit(s[i]))
                i++, d++;
            if (i < n && s[i] == '.') {
                i++;
                while (i < n && M_chr_isdigit(s[i]))
                    i++, d++;
            }
            // i == n rejects leftovers such as a sign or a second point: "1.2.3" stops at i = 3 of
            // 5. "12.50" passes with d = 4, and so do ".5" and "5."; a lone "." fails because d is
            // 0.
            return i == n && d > 0 && d <= 15;
        }
        case value_form::flag:
        case value_form::text: return true;
    }
    // Reached only for a kind outside the listed enumerators, which is treated as no match.
    return false;
}
