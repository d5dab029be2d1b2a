// One INI line: comment, blank line, section header or key/value line.
#include "quarnix/formats/ini/m_ini_int.h"

#include "quarnix/base/internal/m_cxx.hpp"

#include <cstring>

namespace {

// inline_texts holds one bit per text: 1 for text, 2 for val, 4 for comment. A set bit means the
// string lies inside the element's own block, where passing it to M_free would be an error.
void free_text(M_ini_element_t *elem, char **slot, uint8_t bit)
{
    if (!(elem->inline_texts & bit))
        M_free(*slot);
    // The bit must go with the old string: the next one put in this slot is a separate allocation,
    // and with the bit still set it would never be freed. The other bits stay, so 7 without 2
    // becomes 5.
    elem->inline_texts = static_cast<uint8_t>(elem->inline_texts & ~bit);
    *slot              = NULL;
}

void set_text(M_ini_element_t *elem, char **slot, uint8_t bit, const char *val)
{
    // The copy is made before the old string is released, so val may point to the text being
    // replaced.
    char *copy = M_strdup(val);
    free_text(elem, slot, bit);
    *slot = copy;
}

// Leaves all three pointers null and all bits clear, so the element can be freed or given new
// texts.
void clear_texts(M_ini_element_t *elem)
{
    free_text(elem, &elem->text, 1);
    free_text(elem, &elem->val, 2);
    free_text(elem, &elem->comment, 4);
}

// With the wrong type nothing is freed and the caller still owns the element.
bool destroy_typed(M_ini_element_t *elem, M_ini_element_type_t type)
{
    if (elem == NULL || elem->type != type)
        return false;
    clear_texts(elem);
    M_free(elem);
    return true;
}

} // namespace

namespace quarnix {
namespace ini {

// Places the element and its strings in one allocation, so building a line costs one M_malloc and
// a single M_free releases it all. key must not be null; val and comment may be.
M_ini_element_t *element_create_kv(const char *key, const char *val, const char *comment)
{
    // Each text's length with its terminator, measured once.
    const size_t     klen  = std::strlen(key) + 1;
    const size_t     vlen  = val ? std::strlen(val) + 1 : 0;
    const size_t     clen  = comment ? std::strlen(comment) + 1 : 0;
    // The strings follow the structure in the order key, value, comment. For key "ab", value "c"
    // and no comment the lengths are 3, 2 and 0, so 5 extra bytes are taken and the value starts 3
    // bytes after the key.
    char            *block = static_cast<char *>(M_malloc(sizeof(M_ini_element_t) + klen + vlen + clen));
    M_ini_element_t *elem  = reinterpret_cast<M_ini_element_t *>(block);
    char            *cur   = block + sizeof(M_ini_element_t);
    // The block does not come from M_malloc_zero, so fields have to be set one by one here,
    // including the pointers that stay null.
    elem->type             = M_INI_ELEMENT_TYPE_KV;
    elem->text             = static_cast<char *>(std::memcpy(cur, key, klen));
    elem->val              = val ? static_cast<char *>(std::memcpy(cur + klen, val, vlen)) : NULL;
    elem->comment          = comment ? static_cast<char *>(std::memcpy(cur + klen + vlen, comment, clen)) : NULL;
    // All three bits are set, even for an absent text: its pointer is null, and set_text clears
    // the bit when a text is put there.
    elem->inline_texts     = 7;
    return elem;
}

void element_set_val(M_ini_element_t *elem, const char *val)
{
    // An unchanged value is left where it is, which avoids an allocation. The pointer comparison
    // also covers the case where both are null.
    if (elem->val == val || (elem->val != NULL && val != NULL && std::strcmp(elem->val, val) == 0))
        return;
    set_text(elem, &elem->val, 2, val);
}

} // namespace ini
} // namespace quarnix

extern "C" {

M_ini_element_t *M_ini_element_create(M_ini_element_type_t type)
{
    // Zeroed memory means no texts and no inline bits, so strings set later are freed one by one.
    M_ini_element_t *elem = static_cast<M_ini_element_t *>(M_malloc_zero(sizeof(*elem)));
    elem->type            = type;
    return elem;
}

void M_ini_element_destroy(M_ini_element_t *elem)
{
    if (elem == NULL)
        return;
    // Handles both layouts: separately allocated texts are freed here, and inline ones go with the
    // block.
    clear_texts(elem);
    M_free(elem);
}

M_ini_element_type_t M_ini_element_get_type(const M_ini_element_t *elem)
{
    return elem == NULL ? M_INI_ELEMENT_TYPE_UNKNOWN : elem->type;
}

M_ini_element_t *M_ini_element_duplicate(const M_ini_element_t *elem)
{
    if (elem == NULL)
        return NULL;
    // The copy starts with no inline bits and gets its own strings, even if the source is a single
    // block. Copying the structure as a whole would leave pointers into the source's memory.
    M_ini_element_t *dup = M_ini_element_create(elem->type);
    dup->text            = M_strdup(elem->text);
    dup->val             = M_strdup(elem->val);
    dup->comment         = M_strdup(elem->comment);
    return dup;
}

// The text field is shared by all types: it is the body of a comment, the name of a section or the
// key of a key/value line. The type test keeps one from being read as another. The string stays
// owned by the element and is valid until that text is changed or the element destroyed.
const char *M_ini_element_comment_get_val(const M_ini_element_t *elem)
{
    return (elem != NULL && elem->type == M_INI_ELEMENT_TYPE_COMMENT) ? elem->text : NULL;
}

const char *M_ini_element_section_get_name(const M_ini_element_t *elem)
{
    return (elem != NULL && elem->type == M_INI_ELEMENT_TYPE_SECTION) ? elem->text : NULL;
}

const char *M_ini_element_section_get_comment(const M_ini_element_t *elem)
{
    return (elem != NULL && elem->type == M_INI_ELEMENT_TYPE_SECTION) ? elem->comment : NULL;
}

const char *M_ini_element_kv_get_key(const M_ini_element_t *elem)
{
    return (elem != NULL && elem->type == M_INI_ELEMENT_TYPE_KV) ? elem->text : NULL;
}

const char *M_ini_element_kv_get_val(const M_ini_element_t *elem)
{
    return (elem != NULL && elem->type == M_INI_ELEMENT_TYPE_KV) ? elem->val : NULL;
}

const char *M_ini_element_kv_get_comment(const M_ini_element_t *elem)
{
    return (elem != NULL && elem->type == M_INI_ELEMENT_TYPE_KV) ? elem->comment : NULL;
}

// The setters copy what they are given and refuse null, so they can replace a text but not remove
// it.
bool M_ini_element_comment_set_val(M_ini_element_t *elem, const char *val)
{
    if (elem == NULL || val == NULL || elem->type != M_INI_ELEMENT_TYPE_COMMENT)
        return false;
    set_text(elem, &elem->text, 1, val);
    return true;
}

bool M_ini_element_section_set_name(M_ini_element_t *elem, const char *name)
{
    if (elem == NULL || name == NULL || elem->type != M_INI_ELEMENT_TYPE_SECTION)
        return false;
    set_text(elem, &elem->text, 1, name);
    return true;
}

bool M_ini_element_section_set_comment(M_ini_element_t *elem, const char *comment)
{
    if (elem == NULL || comment == NULL || elem->type != M_INI_ELEMENT_TYPE_SECTION)
        return false;
    set_text(elem, &elem->comment, 4, comment);
    return true;
}

bool M_ini_element_kv_set_key(M_ini_element_t *elem, const char *key)
{
    if (elem == NULL || key == NULL || elem->type != M_INI_ELEMENT_TYPE_KV)
        return false;
    set_text(elem, &elem->text, 1, key);
    return true;
}

// Unlike element_set_val, this checks the type, refuses null and copies even an equal value.
bool M_ini_element_kv_set_val(M_ini_element_t *elem, const char *val)
{
    if (elem == NULL || val == NULL || elem->type != M_INI_ELEMENT_TYPE_KV)
        return false;
    set_text(elem, &elem->val, 2, val);
    return true;
}

bool M_ini_element_kv_set_comment(M_ini_element_t *elem, const char *comment)
{
    if (elem == NULL || comment == NULL || elem->type != M_INI_ELEMENT_TYPE_KV)
        return false;
    set_text(elem, &elem->comment, 4, comment);
    return true;
}

// Changes the element in place, so pointers to it, such as the one in its list, remain valid.
bool M_ini_element_kv_to_comment(M_ini_element_t *elem, const M_ini_settings_t *info)
{
    if (elem == NULL || info == NULL || elem->type != M_INI_ELEMENT_TYPE_KV)
        return false;
    M_buf_t *buf = M_buf_create();
    // A line that could not be read back still becomes a comment: it is kept
    // only for the reader of the file.
    (void)quarnix::ini::write_kv_body(buf, elem, elem->text, info);
    char *line = M_buf_finish_str(buf, NULL);
    // A value spanning lines would break the comment apart: such breaks
    // become spaces (the comment only serves the reader of the file).
    for (char *p = line; p != NULL && *p != '\0'; p++) {
        // Characters are replaced one at a time: with "\r\n" as line ending, "a\r\nb" becomes "a"
        // and "b" with two spaces between. The loop stops before the terminator, which strchr
        // would otherwise count as a match.
        if (static_cast<unsigned char>(*p) == info->element_delim ||
            (info->line_ending != NULL && std::strchr(info->line_ending, *p) != NULL))
            *p = ' ';
    }
    // Trailing spaces would not survive a read.
    M_str_trim(line);
    // The old texts may go only now, as the line was written from them. Clearing also resets the
    // inline bits, so the new text is later freed as a separate allocation.
    clear_texts(elem);
    elem->type = M_INI_ELEMENT_TYPE_COMMENT;
    // The element takes over the finished buffer; an empty string stands in if there was none.
    elem->text = (line != NULL) ? line : M_strdup("");
    return true;
}

bool M_ini_element_destroy_kv(M_ini_element_t *elem) { return destroy_typed(elem, M_INI_ELEMENT_TYPE_KV); }

bool M_ini_element_destroy_comment(M_ini_element_t *elem)
{
    return destroy_typed(elem, M_INI_ELEMENT_TYPE_COMMENT);
}

bool M_ini_element_destroy_section(M_ini_element_t *elem)
{
    return destroy_typed(elem, M_INI_ELEMENT_TYPE_SECTION);
}

/* ---- Element lists ------------------------------------------------------ */

static void elem_free_cb(void *arg) { M_ini_element_destroy(static_cast<M_ini_element_t *>(arg)); }

// Used for copying list values, so a copied list gets elements of its own.
static void *elem_dup_cb(const void *arg) { return M_ini_element_duplicate(static_cast<const M_ini_element_t *>(arg)); }

M_ini_elements_t *M_ini_elements_create(void)
{
    static const M_list_callbacks cbs = {NULL, NULL, elem_dup_cb, elem_free_cb};
    M_ini_elements_t             *d   = static_cast<M_ini_elements_t *>(M_malloc_zero(sizeof(*d)));
    d->list                           = M_list_create(&cbs, M_LIST_NONE);
    return d;
}

void M_ini_elements_destroy(M_ini_elements_t *d)
{
    if (d == NULL)
        return;
    // The elements are released with the list through elem_free_cb, so pointers obtained from it
    // must not be used afterwards.
    M_list_destroy(d->list, true);
    M_free(d);
}

// The list keeps the pointer itself, so after a successful insert the caller must not destroy the
// element. If d is null nothing is taken and the caller still owns val.
bool M_ini_elements_insert(M_ini_elements_t *d, M_ini_element_t *val)
{
    if (d == NULL || val == NULL)
        return false;
    return M_list_insert(d->list, val);
}

bool M_ini_elements_insert_at(M_ini_elements_t *d, M_ini_element_t *val, size_t idx)
{
    if (d == NULL || val == NULL)
        return false;
    return M_list_insert_at(d->list, val, idx);
}

size_t M_ini_elements_len(const M_ini_elements_t *d) { return d == NULL ? 0 : M_list_len(d->list); }

M_ini_element_t *M_ini_elements_at(const M_ini_elements_t *d, size_t idx)
{
    if (d == NULL)
        return NULL;
    // The element stays in the list: it may be modified but not destroyed. The cast is needed
    // because M_list_at returns a const pointer.
    return static_cast<M_ini_element_t *>(const_cast<void *>(M_list_at(d->list, idx)));
}

// Hands the element to the caller, who must destroy it or insert it elsewhere.
M_ini_element_t *M_ini_elements_take_at(M_ini_elements_t *d, size_t idx)
{
    if (d == NULL)
        return NULL;
    return static_cast<M_ini_element_t *>(M_list_take_at(d->list, idx));
}

bool M_ini_elements_remove_at(M_ini_elements_t *d, size_t idx)
{
    if (d == NULL)
        return false;
    return M_list_remove_at(d->list, idx);
}

M_ini_elements_t *M_ini_elements_duplicate(const M_ini_elements_t *d)
{
    if (d == NULL)
        return NULL;
    M_ini_elements_t *dup = M_ini_elements_create();
    size_t            len = M_list_len(d->list);
    // Each element is copied through M_ini_element_duplicate in index order, and the new list
    // takes over the copies.
    for (size_t i = 0; i < len; i++)
        M_list_insert(dup->list, M_ini_element_duplicate(M_ini_elements_at(d, i)));
    return dup;
}

} // extern "C"
