// INI documents: creation, names, key/value and section operations.
#include "quarnix/formats/ini/m_ini_int.h"

#include "quarnix/base/internal/m_cxx.hpp"

#include <cstring>

using quarnix::m_owned;

namespace {

// Adapts M_ini_elements_destroy to the void pointer callback of the sections table, which owns its
// element lists.
void elements_free_cb(void *arg) { M_ini_elements_destroy(static_cast<M_ini_elements_t *>(arg)); }

// The trailing "/" is what tells a section name from a key name throughout this code.
bool ends_with_slash(const char *s) { return !M_str_isempty(s) && s[std::strlen(s) - 1] == '/'; }

// Text after the first "/" of a full name, or the whole name.
const char *key_part(const char *name)
{
    const char *slash = std::strchr(name, '/');
    return slash == NULL ? name : slash + 1;
}

// Whether the full key lies in the section whose slot ("name/") is given.
bool in_section(const char *key, const char *slot)
{
    // The slot carries its "/", so "net/" matches "net/host" but not "network/host". The key must
    // also be longer than the slot, which guarantees at least one character after the "/".
    size_t len = std::strlen(slot);
    return std::strlen(key) > len && M_str_casecmpsort_max(key, slot, len) == 0;
}

// Keys of the store lying in a section (slot "name/").
M_list_str_t *section_keys(const M_ini_t *ini, const char *slot)
{
    // The caller destroys the list, which is empty rather than null when no key matches. Every
    // stored key is looked at, so the cost grows with the whole document.
    M_list_str_t *out = M_list_str_create(M_LIST_STR_NONE);
    size_t        n   = quarnix::ini::kvs_nkeys(ini->kvs);
    for (size_t i = 0; i < n; i++) {
        const char *k = quarnix::ini::kvs_entry_at(ini->kvs, i)->key;
        if (in_section(k, slot))
            M_list_str_insert(out, k);
    }
    return out;
}

// Normalised section name (without a trailing "/"); NULL for an empty one.
char *norm_section(const M_ini_t *ini, const char *name)
{
    // The result is owned by the caller. One trailing "/" is removed, so "net" and "net/" name the
    // same section, while "/" alone ends up empty and gives NULL.
    if (M_str_isempty(name))
        return NULL;
    char  *norm = quarnix::ini::norm_name(ini, name);
    size_t len  = std::strlen(norm);
    if (len > 0 && norm[len - 1] == '/')
        norm[--len] = '\0';
    // Normalising can also empty a name: "_" has nothing left when whitespace is ignored.
    if (len == 0) {
        M_free(norm);
        return NULL;
    }
    return norm;
}

// Builds the form under which the display table files a section: "net" becomes "net/". The caller
// frees the result.
char *slot_of(const char *section)
{
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, section);
    M_buf_add_char(buf, '/');
    return M_buf_finish_str(buf, NULL);
}

// A section can exist in three ways: with an element list, with a display name, or merely because
// some key lies in it. The sections table is keyed without the "/", the display table with it. The
// scan over all keys comes last because it is the costly test.
bool section_known(const M_ini_t *ini, const char *sect)
{
    if (M_hash_strvp_get_direct(ini->sections, sect) != NULL)
        return true;
    m_owned<char> slot(slot_of(sect));
    if (M_hash_dict_get_direct(ini->display, slot.get()) != NULL)
        return true;
    M_list_str_t *k   = section_keys(ini, slot.get());
    bool          any = M_list_str_len(k) > 0;
    M_list_str_destroy(k);
    return any;
}

bool rename_section(M_ini_t *ini, const char *old_name, const char *new_name)
{
    // Both names are normalised before they are compared, so spellings that differ only in dropped
    // characters count as equal.
    m_owned<char> olds(norm_section(ini, old_name));
    m_owned<char> news(norm_section(ini, new_name));
    if (!olds || !news || !section_known(ini, olds.get()))
        return false;
    // A new name differing only in case would find the section itself in section_known, so the
    // test for a name already in use must be skipped for it.
    bool case_only = M_str_caseeq(olds.get(), news.get());
    if (!case_only && section_known(ini, news.get()))
        return false;

    m_owned<char> oslot(slot_of(olds.get()));
    m_owned<char> nslot(slot_of(news.get()));
    // The display name is the new name as passed, without its "/".
    m_owned<char> disp(M_strdup(new_name));
    size_t        dlen = std::strlen(disp.get());
    if (dlen > 0 && disp.get()[dlen - 1] == '/')
        disp.get()[dlen - 1] = '\0';
    // Lookups in the display table ignore case, so the existing slot still matches and only the
    // shown spelling has to change.
    if (case_only) {
        M_hash_dict_insert(ini->display, nslot.get(), disp.get());
        return true;
    }
    M_hash_dict_remove(ini->display, oslot.get());
    M_hash_dict_insert(ini->display, nslot.get(), disp.get());

    // The keys are gathered before the first rename, because section_keys walks the store by index
    // and the loop below changes that store.
    M_list_str_t *keys = section_keys(ini, oslot.get());
    size_t        n    = M_list_str_len(keys);
    for (size_t i = 0; i < n; i++) {
        const char *k = M_list_str_at(keys, i);
        M_buf_t    *b = M_buf_create();
        M_buf_add_str(b, nslot.get());
        M_buf_add_str(b, key_part(k));
        m_owned<char> nk(M_buf_finish_str(b, NULL));
        const char   *kd = quarnix::ini::key_display_get(ini, k);
        m_owned<char> kdisp(M_strdup(kd != NULL ? kd : key_part(k)));
        M_ini_kvs_rename(ini->kvs, k, nk.get());
        quarnix::ini::key_display_set(ini, nk.get(), kdisp.get());
    }
    M_list_str_destroy(keys);
    return true;
}

} // namespace

namespace quarnix {
namespace ini {

// Pointer to the n-th "/" of s (1-based), or NULL.
static const char *nth_slash(const char *s, size_t n)
{
    // n counts down at each "/", so it must be at least 1; callers handle a count of 0 themselves.
    for (const char *p = s; *p != '\0'; p++) {
        if (*p == '/' && --n == 0)
            return p;
    }
    return NULL;
}

// Returns which "/" of a normalised name, counted from 1, ends the section part; 0 means the key
// has no section. Only names with two or more slashes are ambiguous and need the tables.
size_t split_slash(const M_ini_t *ini, const char *norm)
{
    size_t count = 0;
    for (const char *p = norm; *p != '\0'; p++)
        count += (*p == '/');
    if (count <= 1)
        return count;
    // A section whose name holds "/" is known by its list or display name:
    // the longest such prefix is the section.
    M_buf_t *buf = M_buf_create();
    size_t   res = 1;
    // Tries the longest prefix first. For "a/b/c" it looks up "a/b" in the sections table and
    // "a/b/" in the display table; if either is there the answer is 2 and the key is "c".
    // Otherwise the result is 1, which makes the section "a" and the key "b/c".
    for (size_t n = count; n >= 1; n--) {
        const char *slash = nth_slash(norm, n);
        M_buf_truncate(buf, 0);
        M_buf_add_bytes(buf, norm, static_cast<size_t>(slash - norm));
        bool known = M_hash_strvp_get_direct(ini->sections, M_buf_peek(buf)) != NULL;
        M_buf_add_char(buf, '/');
        if (known || M_hash_dict_get_direct(ini->display, M_buf_peek(buf)) != NULL) {
            res = n;
            break;
        }
    }
    M_buf_cancel(buf);
    return res;
}

// The pointer leads into norm, at the "/" itself, so the key part starts one character later.
const char *section_split(const M_ini_t *ini, const char *norm)
{
    size_t n = split_slash(ini, norm);
    return n == 0 ? NULL : nth_slash(norm, n);
}

// Display full name of a stored key.
char *display_full(const M_ini_t *ini, const char *key)
{
    // The shown name is put together from two separate records, the key's and its section's. With
    // "My Net" recorded for "mynet/" and "Host Name" for "mynet/hostname", the result is "My
    // Net/Host Name". A part without a record falls back to its stored spelling.
    const char *kdisp = key_display_get(ini, key);
    const char *slash = section_split(ini, key);
    if (slash == NULL)
        return M_strdup(kdisp != NULL ? kdisp : key);
    // The + 1 keeps the "/" in the copy, as the slots of the display table need it.
    m_owned<char> slot(M_strdup_max(key, static_cast<size_t>(slash - key) + 1));
    const char   *sdisp = M_hash_dict_get_direct(ini->display, slot.get());
    M_buf_t      *buf   = M_buf_create();
    if (sdisp != NULL)
        M_buf_add_str(buf, sdisp);
    else
        M_buf_add_bytes(buf, key, static_cast<size_t>(slash - key));
    M_buf_add_char(buf, '/');
    M_buf_add_str(buf, kdisp != NULL ? kdisp : slash + 1);
    return M_buf_finish_str(buf, NULL);
}

// Records the display names of a key stored for the first time.
void record_display(M_ini_t *ini, const char *norm, const char *display)
{
    if (display == NULL)
        return;
    // Normalising drops no "/": the name as passed splits at the same one.
    size_t      n     = split_slash(ini, norm);
    const char *dcut  = (n == 0) ? NULL : nth_slash(display, n);
    const char *ncut  = (n == 0) ? NULL : nth_slash(norm, n);
    // The first spelling wins: a later store under another spelling of the same key leaves the
    // recorded name alone. Only the part after the section's "/" is kept here, since the section
    // has its own record.
    if (key_display_get(ini, norm) == NULL)
        key_display_set(ini, norm, dcut == NULL ? display : dcut + 1);
    if (ncut == NULL || dcut == NULL)
        return;
    // Storing "My Net/Host" with whitespace ignored files "My Net" under the slot "MyNet/". This
    // record also makes the section visible to section_known and M_ini_kv_sections, even if it was
    // never inserted by itself.
    m_owned<char> nslot(M_strdup_max(norm, static_cast<size_t>(ncut - norm) + 1));
    if (M_hash_dict_get_direct(ini->display, nslot.get()) == NULL) {
        m_owned<char> dsect(M_strdup_max(display, static_cast<size_t>(dcut - display)));
        M_hash_dict_insert(ini->display, nslot.get(), dsect.get());
    }
}

// Values are element lists owned by the table and released through elements_free_cb, so each list
// may sit in one table only. Names are compared without regard to case.
M_hash_strvp_t *sections_create()
{
    return M_hash_strvp_create(16, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED, elements_free_cb);
}

// One table serves two kinds of entry: section slots, whose names end in "/", and keys, whose
// names do not. Lookups ignore case.
M_hash_dict_t *display_create() { return M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED); }

// Returns a new string that the caller frees. Case is kept; it is the tables that ignore it.
char *norm_name(const M_ini_t *ini, const char *name)
{
    // "/" is not among the dropped characters: normalising the whole name
    // normalises each of its parts.
    return M_ini_internal_key(M_strdup(name), ini->ignore_whitespace);
}

// Takes an already normalised name, with the name as passed alongside for display. The mode picks
// the store operation: 0 sets the value, 1 inserts one, and anything else adds the key without a
// value.
bool kv_insert_int(M_ini_t *ini, const char *norm, const char *display, const char *val, int mode)
{
    // The name is tested again after normalising, which can remove a whole key part: with
    // whitespace ignored "net/_" becomes "net/", which would look like a section slot.
    if (M_str_isempty(norm) || ends_with_slash(norm))
        return false;
    bool ok;
    switch (mode) {
        case 0:
            ok = M_ini_kvs_val_set(ini->kvs, norm, val);
            break;
        case 1:
            ok = M_ini_kvs_val_insert(ini->kvs, norm, val);
            break;
        default:
            ok = M_ini_kvs_val_add_key(ini->kvs, norm);
            break;
    }
    record_display(ini, norm, display);
    return ok;
}

} // namespace ini
} // namespace quarnix

extern "C" {

// The whitespace choice is fixed at creation. Stored names are normalised according to it, so
// changing it later would leave existing keys out of reach.
M_ini_t *M_ini_create(bool ignore_whitespace)
{
    M_ini_t *ini           = static_cast<M_ini_t *>(M_malloc_zero(sizeof(*ini)));
    ini->root              = M_ini_elements_create();
    ini->sections          = quarnix::ini::sections_create();
    ini->kvs               = M_ini_kvs_create();
    ini->display           = quarnix::ini::display_create();
    ini->ignore_whitespace = ignore_whitespace;
    return ini;
}

// Makes a deep copy that shares no element lists with the source, so either document can be
// destroyed first.
M_ini_t *M_ini_duplicate(const M_ini_t *ini)
{
    if (ini == NULL)
        return NULL;
    M_ini_t *dup           = static_cast<M_ini_t *>(M_malloc_zero(sizeof(*dup)));
    dup->root              = M_ini_elements_duplicate(ini->root);
    dup->sections          = quarnix::ini::sections_create();
    dup->kvs               = M_ini_kvs_duplicate(ini->kvs);
    dup->display           = M_hash_dict_duplicate(ini->display);
    dup->ignore_whitespace = ini->ignore_whitespace;
    M_hash_strvp_enum_t *en   = NULL;
    const char          *name = NULL;
    void                *list = NULL;
    // The lists are copied one by one, because each sections table frees the lists it holds;
    // putting the same pointer in both would free it twice.
    M_hash_strvp_enumerate(ini->sections, &en);
    while (M_hash_strvp_enumerate_next(ini->sections, en, &name, &list))
        M_hash_strvp_insert(dup->sections, name, M_ini_elements_duplicate(static_cast<M_ini_elements_t *>(list)));
    M_hash_strvp_enumerate_free(en);
    return dup;
}

void M_ini_destroy(M_ini_t *ini)
{
    if (ini == NULL)
        return;
    M_ini_elements_destroy(ini->root);
    M_hash_strvp_destroy(ini->sections, true);
    M_ini_kvs_destroy(ini->kvs);
    M_hash_dict_destroy(ini->display);
    M_free(ini);
}

// Only a null section leaves out the "/": an empty one with the key "host" gives "/host". The
// caller frees the result.
char *M_ini_full_key(const char *section, const char *key)
{
    if (section == NULL && key == NULL)
        return NULL;
    if (section == NULL)
        return M_strdup(key);
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, section);
    M_buf_add_char(buf, '/');
    M_buf_add_str(buf, key);
    return M_buf_finish_str(buf, NULL);
}

// Both outputs are cleared first, so they are defined on every path, and either may be null if not
// wanted. The caller frees what it receives.
void M_ini_split_key(const char *s, char **section, char **key)
{
    if (section != NULL)
        *section = NULL;
    if (key != NULL)
        *key = NULL;
    if (s == NULL)
        return;
    // The cut is at the first "/", without consulting a document: "a/b/c" gives "a" and "b/c".
    // "a/" gives the section "a" and leaves the key null.
    const char *slash = std::strchr(s, '/');
    if (slash == NULL) {
        if (key != NULL && *s != '\0')
            *key = M_strdup(s);
        return;
    }
    if (section != NULL)
        *section = M_strdup_max(s, static_cast<size_t>(slash - s));
    if (key != NULL && slash[1] != '\0')
        *key = M_strdup(slash + 1);
}

// Compacts the string in place and returns the same pointer. Underscores and dashes go as well as
// spaces and tabs, so "my_host-name" becomes "myhostname". The write index never passes the read
// index, so no unread character is overwritten.
char *M_ini_delete_whitespace(char *s)
{
    if (s == NULL)
        return NULL;
    size_t o = 0;
    for (size_t i = 0; s[i] != '\0'; i++) {
        char c = s[i];
        if (c != ' ' && c != '_' && c != '-' && c != '\t')
            s[o++] = c;
    }
    s[o] = '\0';
    return s;
}

// Works on the caller's own buffer and returns it, so ownership does not change.
char *M_ini_internal_key(char *s, bool ignore_whitespace)
{
    return ignore_whitespace ? M_ini_delete_whitespace(s) : s;
}

/* ---- Keys --------------------------------------------------------------- */

static ini_kv_entry *entry_of(const M_ini_t *ini, const char *key)
{
    // Shared lookup behind the read functions; it accepts a null document and an empty key, so
    // they need no checks of their own.
    if (ini == NULL || M_str_isempty(key))
        return NULL;
    // Without whitespace dropping the normalised name equals the one passed, so the lookup can do
    // without a copy.
    if (!ini->ignore_whitespace)
        return quarnix::ini::kvs_entry(ini->kvs, key);
    m_owned<char> norm(quarnix::ini::norm_name(ini, key));
    return quarnix::ini::kvs_entry(ini->kvs, norm.get());
}

bool M_ini_kv_has_key(const M_ini_t *ini, const char *key)
{
    ini_kv_entry *e = entry_of(ini, key);
    // A key held without values answers false here, although entry_of finds it.
    return e != NULL && e->n > 0;
}

// *val is null after every failure. The value is not copied: it belongs to the document and the
// caller must not free it.
bool M_ini_kv_get(const M_ini_t *ini, const char *key, size_t idx, const char **val)
{
    if (val != NULL)
        *val = NULL;
    ini_kv_entry *e = entry_of(ini, key);
    if (e == NULL || idx >= e->n)
        return false;
    if (val != NULL)
        *val = quarnix::ini::entry_val(e, idx);
    return true;
}

const char *M_ini_kv_get_direct(const M_ini_t *ini, const char *key, size_t idx)
{
    const char *val = NULL;
    M_ini_kv_get(ini, key, idx, &val);
    return val;
}

M_list_str_t *M_ini_kv_get_vals(const M_ini_t *ini, const char *key)
{
    // Null is returned only for bad arguments; a key that does not exist gives an empty list.
    if (ini == NULL || M_str_isempty(key))
        return NULL;
    M_list_str_t *out = M_list_str_create(M_LIST_STR_NONE);
    ini_kv_entry *e   = entry_of(ini, key);
    size_t        n   = (e == NULL) ? 0 : e->n;
    for (size_t i = 0; i < n; i++)
        M_list_str_insert(out, quarnix::ini::entry_val(e, i));
    return out;
}

size_t M_ini_kv_len(const M_ini_t *ini, const char *key)
{
    ini_kv_entry *e = entry_of(ini, key);
    return e == NULL ? 0 : e->n;
}

M_list_str_t *M_ini_kv_keys(const M_ini_t *ini)
{
    // An empty document gives NULL, not an empty list.
    if (ini == NULL || quarnix::ini::kvs_nkeys(ini->kvs) == 0)
        return NULL;
    M_list_str_t *out = M_list_str_create(M_LIST_STR_NONE);
    size_t        n   = quarnix::ini::kvs_nkeys(ini->kvs);
    for (size_t i = 0; i < n; i++) {
        m_owned<char> disp(quarnix::ini::display_full(ini, quarnix::ini::kvs_entry_at(ini->kvs, i)->key));
        M_list_str_insert(out, disp.get());
    }
    return out;
}

M_list_str_t *M_ini_kv_sections(const M_ini_t *ini)
{
    if (ini == NULL)
        return NULL;
    M_list_str_t      *out  = NULL;
    M_hash_dict_enum_t *en  = NULL;
    const char        *key  = NULL;
    const char        *val  = NULL;
    M_hash_dict_enumerate(ini->display, &en);
    while (M_hash_dict_enumerate_next(ini->display, en, &key, &val)) {
        // Skips the entries that belong to keys; only section slots end in "/".
        if (!ends_with_slash(key))
            continue;
        // The list is made when the first section turns up, so the result is NULL if there is
        // none.
        if (out == NULL)
            out = M_list_str_create(M_LIST_STR_NONE);
        M_list_str_insert(out, val);
    }
    M_hash_dict_enumerate_free(en);
    return out;
}

static bool kv_store(M_ini_t *ini, const char *key, const char *val, int mode)
{
    // A name ending in "/" denotes a section and cannot hold a value. This is tested before
    // normalising, and again by kv_insert_int afterwards.
    if (ini == NULL || M_str_isempty(key) || ends_with_slash(key))
        return false;
    m_owned<char> norm(quarnix::ini::norm_name(ini, key));
    return quarnix::ini::kv_insert_int(ini, norm.get(), key, val, mode);
}

bool M_ini_kv_set(M_ini_t *ini, const char *key, const char *val) { return kv_store(ini, key, val, 0); }

bool M_ini_kv_insert(M_ini_t *ini, const char *key, const char *val) { return kv_store(ini, key, val, 1); }

bool M_ini_kv_add_key(M_ini_t *ini, const char *key) { return kv_store(ini, key, NULL, 2); }

bool M_ini_kv_remove(M_ini_t *ini, const char *key)
{
    if (ini == NULL || M_str_isempty(key))
        return false;
    m_owned<char> norm(quarnix::ini::norm_name(ini, key));
    // The display name is dropped only once the key itself is gone. The section's own record
    // stays, so M_ini_kv_sections goes on listing a section whose last key was removed.
    if (!M_ini_kvs_remove(ini->kvs, norm.get()))
        return false;
    M_hash_dict_remove(ini->display, norm.get());
    return true;
}

bool M_ini_kv_remove_vals(M_ini_t *ini, const char *key)
{
    // entry_of returns NULL for a null document or an empty key too, so this one test also guards
    // the use of ini below.
    if (entry_of(ini, key) == NULL)
        return false;
    m_owned<char> norm(quarnix::ini::norm_name(ini, key));
    return M_ini_kvs_val_remove_all(ini->kvs, norm.get());
}

bool M_ini_kv_remove_val_at(M_ini_t *ini, const char *key, size_t idx)
{
    if (entry_of(ini, key) == NULL)
        return false;
    m_owned<char> norm(quarnix::ini::norm_name(ini, key));
    return M_ini_kvs_val_remove_at(ini->kvs, norm.get(), idx);
}

bool M_ini_kv_rename(M_ini_t *ini, const char *key, const char *new_key)
{
    if (ini == NULL || M_str_isempty(key) || M_str_isempty(new_key))
        return false;
    // Both names must be of the same kind: a section cannot become a key or the reverse. Identical
    // names are refused, but a change of case alone is accepted.
    bool old_sect = ends_with_slash(key);
    if (old_sect != ends_with_slash(new_key) || M_str_eq(key, new_key))
        return false;
    if (old_sect)
        return rename_section(ini, key, new_key);

    m_owned<char> oldn(quarnix::ini::norm_name(ini, key));
    m_owned<char> newn(quarnix::ini::norm_name(ini, new_key));
    if (!M_ini_kvs_has_key(ini->kvs, oldn.get()))
        return false;
    // Names equal but for case denote the same stored key, so the test for a name already in use
    // is skipped and only the display name is updated.
    bool case_only = M_str_caseeq(oldn.get(), newn.get());
    if (!case_only && M_ini_kvs_has_key(ini->kvs, newn.get()))
        return false;
    if (case_only) {
        quarnix::ini::key_display_set(ini, newn.get(), key_part(new_key));
        return true;
    }
    if (!M_ini_kvs_rename(ini->kvs, oldn.get(), newn.get()))
        return false;
    quarnix::ini::record_display(ini, newn.get(), new_key);
    return true;
}

/* ---- Sections ----------------------------------------------------------- */

bool M_ini_section_insert(M_ini_t *ini, const char *name)
{
    if (ini == NULL)
        return false;
    m_owned<char> sect(norm_section(ini, name));
    if (!sect)
        return false;
    // An existing list is kept, so inserting a section twice returns true and loses no elements.
    if (M_hash_strvp_get_direct(ini->sections, sect.get()) == NULL)
        M_hash_strvp_insert(ini->sections, sect.get(), M_ini_elements_create());
    m_owned<char> slot(slot_of(sect.get()));
    if (M_hash_dict_get_direct(ini->display, slot.get()) == NULL) {
        m_owned<char> disp(M_strdup(name));
        size_t        len = std::strlen(disp.get());
        // len is at least 1 here, because norm_section has already refused an empty name.
        if (disp.get()[len - 1] == '/')
            disp.get()[len - 1] = '\0';
        M_hash_dict_insert(ini->display, slot.get(), disp.get());
    }
    return true;
}

bool M_ini_section_get(const M_ini_t *ini, const char *name, M_ini_elements_t **elems)
{
    if (elems != NULL)
        *elems = NULL;
    if (ini == NULL)
        return false;
    // An empty name or "/" stands for the lines outside any section, held in root.
    if (M_str_isempty(name) || M_str_eq(name, "/")) {
        if (elems != NULL)
            *elems = ini->root;
        return true;
    }
    m_owned<char>     sect(norm_section(ini, name));
    // Only sections with an element list are found. One known merely through its keys or its
    // display name gives false, although section_known would accept it. The list remains owned by
    // the document.
    M_ini_elements_t *list =
        sect ? static_cast<M_ini_elements_t *>(M_hash_strvp_get_direct(ini->sections, sect.get())) : NULL;
    if (list == NULL)
        return false;
    if (elems != NULL)
        *elems = list;
    return true;
}

M_ini_elements_t *M_ini_section_get_direct(const M_ini_t *ini, const char *name)
{
    M_ini_elements_t *elems = NULL;
    M_ini_section_get(ini, name, &elems);
    return elems;
}

bool M_ini_section_remove(M_ini_t *ini, const char *name)
{
    if (ini == NULL)
        return false;
    m_owned<char> sect(norm_section(ini, name));
    if (!sect || !section_known(ini, sect.get()))
        return false;
    // A section may be recorded in up to three places, and all are cleared: its element list, its
    // display slot, and its keys with their display names. Whatever is left would make
    // section_known report the section again.
    M_hash_strvp_remove(ini->sections, sect.get(), true);
    m_owned<char> slot(slot_of(sect.get()));
    M_hash_dict_remove(ini->display, slot.get());
    // The keys are collected before any is removed, because removing while walking the store by
    // index would shift the entries still to be visited.
    M_list_str_t *keys = section_keys(ini, slot.get());
    size_t        n    = M_list_str_len(keys);
    for (size_t i = 0; i < n; i++) {
        const char *k = M_list_str_at(keys, i);
        M_hash_dict_remove(ini->display, k);
        M_ini_kvs_remove(ini->kvs, k);
    }
    M_list_str_destroy(keys);
    return true;
}

} // extern "C"
