// INI writer: brings the element tree in line with the value store, then
// prints it in the dialect of the settings.
#include "quarnix/formats/ini/m_ini_int.h"

#include "quarnix/base/internal/m_cxx.hpp"

#include <quarnix/base/m_math.h>
#include <quarnix/base/m_printf.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using quarnix::m_owned;

namespace {

// The test for zero matters because strchr() finds the terminator when asked for '\0', so an unset
// character would seem to occur in every string.
bool has_char(const char *s, unsigned char c) { return c != 0 && std::strchr(s, static_cast<char>(c)) != NULL; }

// The reader trims names and unquoted values, so whitespace at either end is lost unless quotes
// protect it. An empty string has no edge and gives false.
bool edge_space(const char *s)
{
    size_t len = std::strlen(s);
    return len > 0 && (M_chr_isspace(s[0]) || M_chr_isspace(s[len - 1]));
}

// Whether a name (key or section) would read back as itself.
bool name_ok(const char *s, const M_ini_settings_t *info)
{
    // Names are printed without quoting, so a character that would split the line, start a comment
    // or open a quoted stretch cannot be carried at all.
    if (edge_space(s) || has_char(s, info->element_delim) || has_char(s, info->comment) || has_char(s, info->quote))
        return false;
    // strpbrk() matches any single character of the ending, so with "\r\n" a lone '\r' is enough
    // to refuse the name.
    if (info->line_ending != NULL && std::strpbrk(s, info->line_ending) != NULL)
        return false;
    return true;
}

// Appends a value so that the reader gives it back unchanged. False when the
// dialect cannot carry it.
bool add_value(M_buf_t *buf, const char *val, const M_ini_settings_t *info)
{
    const unsigned char quote  = info->quote;
    const unsigned char escape = info->escape;
    // These values would be trimmed or cut short if printed bare. The key/value delimiter is not
    // among them because the reader splits at the first one only: a=b=c gives key a and value b=c.
    bool                special =
        edge_space(val) || has_char(val, info->element_delim) || has_char(val, info->comment) ||
        (info->line_ending != NULL && std::strpbrk(val, info->line_ending) != NULL);
    bool has_quote  = has_char(val, quote);
    bool has_escape = has_char(val, escape);

    if (quote == 0) {
        // The text is added even though the result is false, so a caller that does not want it has
        // to cut the buffer back itself.
        if (special) {
            M_buf_add_str(buf, val); // for a comment line
            return false;
        }
        // Without quoting an escape pair is still undone when reading:
        // escape characters are doubled.
        for (const char *p = val; *p != '\0'; p++) {
            // With '\' as escape, the value a\\b is printed with four backslashes, and the reader
            // reduces each pair to one.
            if (escape != 0 && static_cast<unsigned char>(*p) == escape)
                M_buf_add_char(buf, static_cast<char>(escape));
            M_buf_add_char(buf, *p);
        }
        return true;
    }
    if (!special && !has_quote && !has_escape) {
        M_buf_add_str(buf, val);
        return true;
    }
    // Without an escape character there is no way to mark a quote inside the value as part of it.
    if (has_quote && escape == 0) {
        M_buf_add_str(buf, val); // for a comment line
        return false;
    }
    char *q = M_str_quote(val, quote, escape);
    M_buf_add_str(buf, q);
    M_free(q);
    return true;
}

// The comment text must already have passed comment_ok() if the output is to read back, since
// nothing is checked here.
void add_comment(M_buf_t *buf, const char *comment, const M_ini_settings_t *info, bool trailing)
{
    if (trailing && (info->padding & M_INI_PADDING_BEFORE_COMMENT_CHAR))
        M_buf_add_char(buf, ' ');
    M_buf_add_char(buf, static_cast<char>(info->comment));
    // The reader keeps the leading space of a whole-line comment, so "# x" is stored as " x".
    // Adding the padding regardless would make the gap grow by one space on each read and write.
    if ((info->padding & M_INI_PADDING_AFTER_COMMENT_CHAR) && !M_chr_isspace(comment[0]))
        M_buf_add_char(buf, ' ');
    M_buf_add_str(buf, comment);
}

// A delimiter inside a comment would end the line early, and the remainder would read back as an
// entry of its own. Quotes need no check, because the reader ignores them once a comment has
// begun.
bool comment_ok(const char *comment, const M_ini_settings_t *info)
{
    if (info->comment == 0 || has_char(comment, info->element_delim))
        return false;
    return info->line_ending == NULL || std::strpbrk(comment, info->line_ending) == NULL;
}

void add_line_ending(M_buf_t *buf, const M_ini_settings_t *info)
{
    if (info->line_ending != NULL)
        M_buf_add_str(buf, info->line_ending);
    else
        M_buf_add_char(buf, static_cast<char>(info->element_delim));
}

char *join_key(const char *sect, const char *key)
{
    if (sect == NULL)
        return M_strdup(key);
    return M_ini_full_key(sect, key);
}

// Writer state of one stored key.
struct key_state {
    const ini_kv_entry *e;   // the store's key and values
    // Stays NULL for a key with fewer than two values, so test it before indexing.
    bool         *taken;     // values already given to a line
    size_t        remaining; // values not yet given to a line
    // Once set, sync_element() drops further lines of the key and sync_tree() adds no new ones for
    // it.
    bool          gone;      // the key left the working copy
};

// The states array has nkeys slots, and the mark stored in each entry is its index. The scratch
// buffer is reused to build lookup names.
struct tree_sync {
    M_ini_t                *ini;
    const M_ini_settings_t *info;
    key_state              *states;
    size_t                  nkeys;
    M_buf_t                *scratch;
};

// Builds the name the store uses, such as "net/port" for key port in section net, and follows the
// entry's mark to its state. The marks are valid only after the first loop of sync_tree() has set
// them.
key_state *state_of(tree_sync &ts, const char *sect, const char *key)
{
    M_buf_truncate(ts.scratch, 0);
    if (sect != NULL) {
        M_buf_add_str(ts.scratch, sect);
        M_buf_add_char(ts.scratch, '/');
    }
    M_buf_add_str(ts.scratch, key);
    ini_kv_entry *e = quarnix::ini::kvs_entry(ts.ini->kvs, M_buf_peek(ts.scratch));
    return e == NULL ? NULL : &ts.states[e->mark];
}

// NULL and the empty string are different values: "key" alone has no value, while "key=" has an
// empty one.
bool same_val(const char *a, const char *b)
{
    if (a == NULL || b == NULL)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// Call this once per index and only for keys with two or more values, as the taken array exists
// for those alone. Taking the last open value closes the key, so no new line is made for it.
void take(key_state *s, size_t i)
{
    s->taken[i] = true;
    s->remaining--;
    if (s->remaining == 0)
        s->gone = true;
}

// Decides the value of one existing key/value line; false removes the line.
bool sync_element(tree_sync &ts, M_ini_element_t *elem, const char *sect)
{
    // This step changes the key's state, so it must run exactly once per line and in list order:
    // the first line of a key has the first claim on its values.
    key_state *s = state_of(ts, sect, elem->text);
    if (s == NULL)
        return false; // no longer in the store
    size_t n = s->e->n;
    // An earlier line has already settled this key, so a repeated one is dropped.
    if (s->gone)
        return false;
    if (n == 0) {
        // A key without values is written as the bare name.
        quarnix::ini::element_set_val(elem, NULL);
        s->gone = true;
        return true;
    }
    // The first line survives and receives the stored value, even when its own text differed; that
    // is how a changed value reaches its old place in the file.
    if (n == 1) {
        quarnix::ini::element_set_val(elem, quarnix::ini::entry_val(s->e, 0));
        s->gone = true;
        return true;
    }
    switch (ts.info->multivals) {
        case M_INI_MULTIVALS_USE_LAST:
        case M_INI_MULTIVALS_USE_FIRST: {
            // One line stands for the whole key. For stored values a, b and c, the last-value mode
            // runs through to index 2, while the first-value mode stops at index 0. Setting gone
            // then keeps the other values from getting lines.
            bool   last = ts.info->multivals == M_INI_MULTIVALS_USE_LAST;
            size_t pick = n;
            for (size_t i = 0; i < n; i++) {
                if (!s->taken[i]) {
                    pick = i;
                    if (!last)
                        break;
                }
            }
            quarnix::ini::element_set_val(elem, quarnix::ini::entry_val(s->e, pick));
            s->gone = true;
            return true;
        }
        // Each stored value can keep one matching line. With values a and b and two lines holding
        // a, the first line takes index 0, the second finds no open match and is removed, and
        // sync_tree() later adds a line for b.
        case M_INI_MULTIVALS_KEEP_EXISTING:
            for (size_t i = 0; i < n; i++) {
                if (!s->taken[i] && same_val(quarnix::ini::entry_val(s->e, i), elem->val)) {
                    take(s, i);
                    return true;
                }
            }
            return false;
        // Old lines of a multi-value key are dropped here with nothing marked as taken, so
        // sync_tree() writes all its values again as new lines.
        default:
            return false;
    }
}

// Filters one list: drops lines whose key left. Reports whether a key/value
// line was removed and whether one remains.
void sync_list(tree_sync &ts, M_ini_elements_t *list, const char *sect, bool *removed, bool *kept)
{
    *removed   = false;
    *kept      = false;
    // An empty list leaves both flags false, so a section without lines does not count as emptied.
    size_t len = M_list_len(list->list);
    if (len == 0)
        return;
    // Decisions are recorded first and applied afterwards, so the indexes stay valid while the
    // list is being read.
    bool *drop = static_cast<bool *>(M_malloc_zero(len * sizeof(*drop)));
    for (size_t i = 0; i < len; i++) {
        M_ini_element_t *e = static_cast<M_ini_element_t *>(const_cast<void *>(M_list_at(list->list, i)));
        if (e->type != M_INI_ELEMENT_TYPE_KV)
            continue;
        if (sync_element(ts, e, sect)) {
            *kept = true;
        } else {
            drop[i]  = true;
            *removed = true;
        }
    }
    if (*removed) {
        // One pass rebuild: removing lines one at a time would be quadratic.
        static const M_list_callbacks cbs = {NULL, NULL, NULL, NULL};
        M_list_t                     *out = M_list_create(&cbs, M_LIST_NONE);
        for (size_t i = 0; i < len; i++) {
            void *e = const_cast<void *>(M_list_at(list->list, i));
            if (drop[i])
                M_ini_element_destroy(static_cast<M_ini_element_t *>(e));
            else
                M_list_insert(out, e);
        }
        // The surviving elements are now also held by the new list, so only the container may go
        // here, not its contents.
        M_list_destroy(list->list, false);
        // Give the fresh list the owning callbacks of an element list.
        M_ini_elements_t *tmp = M_ini_elements_create();
        size_t            n   = M_list_len(out);
        for (size_t i = 0; i < n; i++)
            M_list_insert(tmp->list, M_list_at(out, i));
        M_list_destroy(out, false);
        list->list = tmp->list;
        // Frees the wrapper only; its inner list has just been handed over to the caller's list.
        M_free(tmp);
    }
    M_free(drop);
}

// Root position for a new key outside sections.
struct root_cursor {
    // Found on the first new root key and then moved along, so the root is searched once and new
    // keys keep their store order.
    bool   set;
    size_t pos;
};

// The returned list stays in the section table; callers insert into it but must not destroy it.
M_ini_elements_t *section_list_for(tree_sync &ts, const char *sect)
{
    void *found = NULL;
    if (M_hash_strvp_get(ts.ini->sections, sect, &found))
        return static_cast<M_ini_elements_t *>(found);
    M_ini_elements_t *list = M_ini_elements_create();
    M_hash_strvp_insert(ts.ini->sections, sect, list);
    // A header left from an earlier removal is used again.
    size_t n = M_ini_elements_len(ts.ini->root);
    // Removing an emptied section takes its list out of the table but leaves its header in the
    // root. Finding that header again keeps the section in its old place and avoids printing it
    // twice.
    for (size_t i = 0; i < n; i++) {
        const M_ini_element_t *e = M_ini_elements_at(ts.ini->root, i);
        if (e->type == M_INI_ELEMENT_TYPE_SECTION && M_str_caseeq(e->text, sect))
            return list;
    }
    M_ini_element_t *hdr = M_ini_element_create(M_INI_ELEMENT_TYPE_SECTION);
    hdr->text            = M_strdup(sect);
    M_ini_elements_insert(ts.ini->root, hdr);
    return list;
}

void add_new_line(tree_sync &ts, const char *full, const char *val, root_cursor &rc)
{
    // A full name such as "net/port", split at its slash, goes to section net as key port. A name
    // with no split point, or one that starts with the slash, becomes a root line under its whole
    // name.
    const char      *slash = quarnix::ini::section_split(ts.ini, full);
    M_ini_element_t *e     = M_ini_element_create(M_INI_ELEMENT_TYPE_KV);
    e->val                 = M_strdup(val);
    if (slash != NULL && slash != full) {
        m_owned<char> sect(M_strdup_max(full, static_cast<size_t>(slash - full)));
        e->text = M_strdup(slash + 1);
        M_ini_elements_insert(section_list_for(ts, sect.get()), e);
        return;
    }
    e->text = M_strdup(full);
    // Root keys must come before the first section header, or they would read back as part of that
    // section. Without a header, the end of the root is used.
    if (!rc.set) {
        size_t n = M_ini_elements_len(ts.ini->root);
        rc.pos   = n;
        for (size_t i = 0; i < n; i++) {
            if (M_ini_elements_at(ts.ini->root, i)->type == M_INI_ELEMENT_TYPE_SECTION) {
                rc.pos = i;
                break;
            }
        }
        rc.set = true;
    }
    M_ini_elements_insert_at(ts.ini->root, e, rc.pos);
    // New headers are appended to the end of the root, behind this position, so the saved index
    // remains correct while sections are being added.
    rc.pos++;
}

// Brings the tree in line with the store.
void sync_tree(M_ini_t *ini, const M_ini_settings_t *info)
{
    // The order matters: number the store's entries, let existing lines claim values, discard
    // emptied sections, and only then add lines for what is left. Adding earlier would duplicate
    // values that still have a line.
    tree_sync ts{ini, info, NULL, quarnix::ini::kvs_nkeys(ini->kvs), M_buf_create()};
    if (ts.nkeys > 0)
        ts.states = static_cast<key_state *>(M_malloc_zero(ts.nkeys * sizeof(*ts.states)));
    for (size_t i = 0; i < ts.nkeys; i++) {
        ini_kv_entry *e = quarnix::ini::kvs_entry_at(ini->kvs, i);
        e->mark         = i;
        key_state &s    = ts.states[i];
        s.e             = e;
        s.remaining     = e->n;
        // Keys with no value or a single one are settled by the gone flag alone and need no array.
        if (s.remaining > 1)
            s.taken = static_cast<bool *>(M_malloc_zero(s.remaining * sizeof(*s.taken)));
    }

    bool removed = false;
    bool kept    = false;
    sync_list(ts, ini->root, NULL, &removed, &kept);

    // Sections whose last key/value line went lose their other lines too.
    M_list_str_t        *emptied = M_list_str_create(M_LIST_STR_NONE);
    M_hash_strvp_enum_t *en      = NULL;
    const char          *name    = NULL;
    void                *list    = NULL;
    M_hash_strvp_enumerate(ini->sections, &en);
    while (M_hash_strvp_enumerate_next(ini->sections, en, &name, &list)) {
        sync_list(ts, static_cast<M_ini_elements_t *>(list), name, &removed, &kept);
        // Both flags are needed: a section that held only comments or blank lines had nothing
        // removed, and so it stays.
        if (removed && !kept)
            M_list_str_insert(emptied, name);
    }
    M_hash_strvp_enumerate_free(en);
    size_t ne = M_list_str_len(emptied);
    for (size_t i = 0; i < ne; i++)
        M_hash_strvp_remove(ini->sections, M_list_str_at(emptied, i), true);
    M_list_str_destroy(emptied);

    // Values without a line get new lines, in store order.
    root_cursor rc{false, 0};
    for (size_t i = 0; i < ts.nkeys; i++) {
        key_state &s = ts.states[i];
        if (s.gone)
            continue;
        const char *full = s.e->key;
        size_t      n    = s.e->n;
        if (n == 0) {
            add_new_line(ts, full, NULL, rc);
            continue;
        }
        for (size_t j = 0; j < n; j++) {
            // A missing array means the key has a single value that no line has claimed, so it
            // gets its line here.
            if (s.taken == NULL || !s.taken[j])
                add_new_line(ts, full, quarnix::ini::entry_val(s.e, j), rc);
        }
    }

    for (size_t i = 0; i < ts.nkeys; i++)
        M_free(ts.states[i].taken);
    M_free(ts.states);
    M_buf_cancel(ts.scratch);
}

// Declared ahead because the two printing functions call each other: a section header prints the
// lines of its section.
bool print_list(M_buf_t *buf, const M_ini_t *ini, const M_ini_elements_t *list, const char *sect,
                const M_ini_settings_t *info, M_buf_t *scratch);

// False means the dialect cannot express the element. Text printed up to that point stays in the
// buffer, and M_ini_write() discards it along with the rest.
bool print_element(M_buf_t *buf, const M_ini_t *ini, const M_ini_element_t *e, const char *sect,
                   const M_ini_settings_t *info, M_buf_t *scratch)
{
    switch (e->type) {
        case M_INI_ELEMENT_TYPE_COMMENT:
            if (!comment_ok(M_str_safe(e->text), info))
                return false;
            add_comment(buf, M_str_safe(e->text), info, false);
            add_line_ending(buf, info);
            return true;
        case M_INI_ELEMENT_TYPE_EMPTY_LINE:
            add_line_ending(buf, info);
            return true;
        case M_INI_ELEMENT_TYPE_SECTION: {
            // Section display names are stored under the name plus a slash, "net/" for section
            // net, which keeps them apart from a key called net.
            M_buf_truncate(scratch, 0);
            M_buf_add_str(scratch, e->text);
            M_buf_add_char(scratch, '/');
            const char *disp = M_hash_dict_get_direct(ini->display, M_buf_peek(scratch));
            if (M_str_isempty(disp))
                return true; // the section went: neither header nor lines
            // The reader ends a header at the first ']', so a name containing one would come back
            // shortened.
            if (!name_ok(disp, info) || has_char(disp, ']') || disp[0] == '[')
                return false;
            M_buf_add_char(buf, '[');
            M_buf_add_str(buf, disp);
            M_buf_add_char(buf, ']');
            if (e->comment != NULL) {
                if (!comment_ok(e->comment, info))
                    return false;
                add_comment(buf, e->comment, info, true);
            }
            add_line_ending(buf, info);
            // The lookup uses the normalised name in the element, not the display name. An emptied
            // section that still has a display name prints its header alone.
            const M_ini_elements_t *slist =
                static_cast<const M_ini_elements_t *>(M_hash_strvp_get_direct(ini->sections, e->text));
            if (slist == NULL)
                return true;
            // The header's own text names the section's lines.
            m_owned<char> name(M_strdup(e->text));
            return print_list(buf, ini, slist, name.get(), info, scratch);
        }
        case M_INI_ELEMENT_TYPE_KV: {
            m_owned<char> full(join_key(sect, e->text));
            const char   *disp = quarnix::ini::key_display_get(ini, full.get());
            if (M_str_isempty(disp))
                return true;
            // Declared outside the branch because disp may point into it and is still needed by
            // write_kv_body().
            m_owned<char> whole;
            if (sect == NULL && std::strchr(e->text, '/') != NULL) {
                // A line outside sections naming "section/key" prints both parts.
                whole.reset(quarnix::ini::display_full(ini, full.get()));
                disp = whole.get();
            }
            if (!quarnix::ini::write_kv_body(buf, e, disp, info))
                return false;
            add_line_ending(buf, info);
            return true;
        }
        default:
            return true;
    }
}

bool print_list(M_buf_t *buf, const M_ini_t *ini, const M_ini_elements_t *list, const char *sect,
                const M_ini_settings_t *info, M_buf_t *scratch)
{
    size_t n = M_ini_elements_len(list);
    for (size_t i = 0; i < n; i++) {
        if (!print_element(buf, ini, M_ini_elements_at(list, i), sect, info, scratch))
            return false;
    }
    return true;
}

// Writes a temporary file next to the target and renames it over the path, so other processes find
// either the old content or the complete new one. Sharing the directory keeps both on one file
// system, which rename() requires.
M_fs_error_t replace_file(const char *path, const char *text, size_t len)
{
    // Keep the permissions of the file being replaced.
    mode_t      mode = 0666;
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return M_FS_ERROR_INVALID;
        mode = st.st_mode & 07777;
    }
    char *tmp = NULL;
    int   fd  = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        M_free(tmp);
        tmp = NULL;
        M_asprintf(&tmp, "%s.%016llx.tmp", path, static_cast<unsigned long long>(M_rand(NULL)));
        // O_EXCL refuses a name that already exists. Only that failure leads to another random
        // name, up to 16 in all; other errors, such as a missing directory, would not go away by
        // retrying.
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        // Read errno before freeing the name, since later calls may overwrite it.
        M_fs_error_t res = M_fs_error_from_syserr(errno);
        M_free(tmp);
        return res == M_FS_ERROR_SUCCESS ? M_FS_ERROR_GENERIC : res;
    }
    M_fs_error_t res = M_FS_ERROR_SUCCESS;
    size_t       off = 0;
    // write() may accept less than it was given. If 4 of 10 bytes go through, the next round sends
    // the remaining 6 from offset 4.
    while (off < len) {
        ssize_t w = write(fd, text + off, len - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // A result of zero sets no errno and could repeat forever, so it is reported as a full
            // disk.
            res = M_fs_error_from_syserr(w < 0 ? errno : ENOSPC);
            break;
        }
        off += static_cast<size_t>(w);
    }
    // The data has to reach the disk before the rename; otherwise a crash could leave the final
    // name pointing to an incomplete file.
    if (res == M_FS_ERROR_SUCCESS && fsync(fd) != 0)
        res = M_fs_error_from_syserr(errno);
    // The descriptor is closed after a failure too, and a delayed write error can surface here. An
    // earlier error takes precedence.
    if (close(fd) != 0 && res == M_FS_ERROR_SUCCESS)
        res = M_fs_error_from_syserr(errno);
    if (res == M_FS_ERROR_SUCCESS && rename(tmp, path) != 0)
        res = M_fs_error_from_syserr(errno);
    if (res != M_FS_ERROR_SUCCESS) {
        unlink(tmp);
        if (res == M_FS_ERROR_SUCCESS)
            res = M_FS_ERROR_GENERIC;
    }
    M_free(tmp);
    return res;
}

} // namespace

namespace quarnix {
namespace ini {

// Adds the complete body even when it returns false, so the result only says whether the line
// would read back. The line ending is left to the caller.
bool write_kv_body(M_buf_t *buf, const M_ini_element_t *elem, const char *key, const M_ini_settings_t *info)
{
    // A key starting with '[' would be taken for a section header, and one containing the
    // delimiter would be split too early: key a=b with value c reads back as key a with value b=c.
    bool ok = name_ok(M_str_safe(key), info) && M_str_safe(key)[0] != '[' && !has_char(M_str_safe(key), info->kv_delim);
    M_buf_add_str(buf, key);
    // No value prints the bare key, while an empty value still prints the delimiter.
    if (elem->val != NULL) {
        if (info->padding & M_INI_PADDING_BEFORE_KV_DELIM)
            M_buf_add_char(buf, ' ');
        M_buf_add_char(buf, static_cast<char>(info->kv_delim));
        if (info->padding & M_INI_PADDING_AFTER_KV_DELIM)
            M_buf_add_char(buf, ' ');
        if (!add_value(buf, elem->val, info))
            ok = false;
    }
    if (elem->comment != NULL) {
        if (!comment_ok(elem->comment, info))
            ok = false;
        add_comment(buf, elem->comment, info, true);
    }
    return ok;
}

} // namespace ini
} // namespace quarnix

extern "C" {

bool M_ini_writer_write_element_kv(const M_ini_element_t *elem, const char *key, const M_ini_settings_t *info,
                                   M_buf_t *buf)
{
    if (elem == NULL || info == NULL || buf == NULL || elem->type != M_INI_ELEMENT_TYPE_KV || M_str_isempty(key))
        return false;
    // Remembering the length lets a failed write leave the caller's earlier text as it was.
    size_t start = M_buf_len(buf);
    if (!quarnix::ini::write_kv_body(buf, elem, key, info)) {
        M_buf_truncate(buf, start);
        return false;
    }
    add_line_ending(buf, info);
    return true;
}

// Writing changes the tree: lines are updated, removed and added to match the store before
// anything is printed. The returned string belongs to the caller and is freed with M_free().
char *M_ini_write(M_ini_t *ini, const M_ini_settings_t *info)
{
    if (ini == NULL || info == NULL)
        return NULL;
    sync_tree(ini, info);
    M_buf_t *buf     = M_buf_create();
    M_buf_t *scratch = M_buf_create();
    bool     ok      = print_list(buf, ini, ini->root, NULL, info, scratch);
    M_buf_cancel(scratch);
    // An empty result is reported as NULL, just like an element that cannot be written.
    if (!ok || M_buf_len(buf) == 0) {
        M_buf_cancel(buf);
        return NULL;
    }
    return M_buf_finish_str(buf, NULL);
}

M_fs_error_t M_ini_write_file(M_ini_t *ini, const char *path, const M_ini_settings_t *info)
{
    if (M_str_isempty(path))
        return M_FS_ERROR_INVALID;
    // The text is finished before the file is touched, so content that cannot be written, or is
    // empty, leaves an existing file unchanged.
    char *text = M_ini_write(ini, info);
    if (text == NULL)
        return M_FS_ERROR_INVALID;
    M_fs_error_t res = replace_file(path, text, std::strlen(text));
    M_free(text);
    return res;
}

} // extern "C"
