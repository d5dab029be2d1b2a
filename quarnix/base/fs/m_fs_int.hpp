// Private parts of the file-system module: scoped owners of the library
// containers, the shared object layouts and the functions the sources of this
// module call in each other.
#ifndef QUARNIX_BASE_FS_M_FS_INT_HPP
#define QUARNIX_BASE_FS_M_FS_INT_HPP

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

namespace quarnix::fs_int {

constexpr size_t k_path_max = 1024;

size_t slen(const char *s) noexcept;
char  *sdup(const char *s);            // NULL for NULL
char  *sdupn(const char *s, size_t n); // always a new NUL-terminated copy
bool   seq(const char *a, const char *b) noexcept;
bool   starts_with(const char *s, const char *prefix) noexcept;

// The containers below are thin owners of the library's own containers
// (M_buf, M_list_str, M_hash_strvp), so this module's sources can keep a
// scoped, value-like interface.

// Growable text.
class sbuf {
public:
    sbuf() = default;
    sbuf(const sbuf &) = delete;
    sbuf &operator=(const sbuf &) = delete;
    ~sbuf() { M_buf_cancel(buf_); }

    void        add(const char *s, size_t n) { M_buf_add_bytes(buf_, s, n); }
    void        add(const char *s) { add(s, slen(s)); }
    void        add_chr(char c) { M_buf_add_char(buf_, c); }
    void        truncate(size_t n) noexcept { M_buf_truncate(buf_, n); }
    size_t      len() const noexcept { return M_buf_len(buf_); }
    const char *str() const noexcept;
    char       *finish(); // always a string (possibly empty)

private:
    M_buf_t *buf_ = M_buf_create();
};

// Growable byte buffer with a consumed front (used by buffered files).
class bytebuf {
public:
    bytebuf() = default;
    bytebuf(const bytebuf &) = delete;
    bytebuf &operator=(const bytebuf &) = delete;
    ~bytebuf() { M_buf_cancel(buf_); }

    size_t               len() const noexcept { return M_buf_len(buf_); }
    const unsigned char *data() const noexcept;
    // Space for n more bytes at the end; commit() what was written there.
    unsigned char *reserve(size_t n);
    void           commit(size_t n) noexcept { M_buf_direct_write_end(buf_, n); }
    void           add(const unsigned char *d, size_t n) { M_buf_add_bytes(buf_, d, n); }
    void           drop(size_t n) noexcept { M_buf_drop(buf_, n); } // from the front
    void           clear() noexcept { M_buf_truncate(buf_, 0); }

private:
    M_buf_t *buf_ = M_buf_create();
};

// Vector of owned strings.
class strvec {
public:
    strvec() = default;
    strvec(const strvec &) = delete;
    strvec &operator=(const strvec &) = delete;
    ~strvec() { M_list_str_destroy(list_); }

    size_t      size() const noexcept { return M_list_str_len(list_); }
    bool        empty() const noexcept { return size() == 0; }
    const char *at(size_t i) const noexcept { return M_list_str_at(list_, i); }
    const char *back() const noexcept { return M_list_str_last(list_); }
    void        push(const char *s) { M_list_str_insert(list_, s != nullptr ? s : ""); }
    void        push_n(const char *s, size_t n) { push_owned(sdupn(s, n)); }
    void        push_owned(char *s) { insert_owned(SIZE_MAX, s); }
    void        insert_owned(size_t idx, char *s);
    void        pop() noexcept { M_list_str_remove_last(list_); }
    void        clear() noexcept;
    void        append_from(const strvec &o, size_t start);

private:
    M_list_str_t *list_ = M_list_str_create(M_LIST_STR_NONE);
};

// Set of strings.
class strset {
public:
    strset() = default;
    strset(const strset &) = delete;
    strset &operator=(const strset &) = delete;
    ~strset() { M_hash_strvp_destroy(set_, false); }

    bool   contains(const char *s) const noexcept;
    bool   insert(const char *s); // false when present already
    bool   remove(const char *s) noexcept;
    size_t size() const noexcept { return M_hash_strvp_num_keys(set_) + (has_empty_ ? 1 : 0); }

private:
    M_hash_strvp_t *set_       = M_hash_strvp_create(16, 75, M_HASH_STR_NONE, nullptr);
    bool            has_empty_ = false; // the map takes no empty key
};

/* ---- paths ---- */

M_fs_system_t sys_type(M_fs_system_t t) noexcept;
bool          is_unix(M_fs_system_t t) noexcept;
void          componentize(strvec &out, const char *path, M_fs_system_t type);
// Joins the first n parts (all when n is SIZE_MAX); NULL for none.
char *join_parts(const strvec &parts, M_fs_system_t type, size_t n = SIZE_MAX);
M_fs_error_t readlink_int(char **out, const char *path, bool last, uint32_t flags);
// Result of stat or lstat (follow) mapped to a file type.
M_fs_type_t type_from_mode(mode_t mode) noexcept;

/* ---- information and permissions ---- */

struct perm_entry {
    bool              isset;
    uint32_t          mode;
    M_fs_perms_type_t type;
};

} // namespace quarnix::fs_int

struct M_fs_perms {
    char                         *user;
    char                         *group;
    uint32_t                      uid;
    uint32_t                      gid;
    quarnix::fs_int::perm_entry   file[3];
    quarnix::fs_int::perm_entry   dir[3];
};

struct M_fs_info_s {
    char         *user;
    char         *group;
    M_fs_type_t   type;
    bool          hidden;
    uint64_t      size;
    M_time_t      atime;
    M_time_t      mtime;
    M_time_t      ctime;
    M_time_t      btime;
    M_fs_perms_t *perms;
};

struct M_fs_file {
    int                      fd;
    size_t                   buf_size;
    quarnix::fs_int::bytebuf read_buf;
    quarnix::fs_int::bytebuf write_buf;
    size_t                   read_offset; /* read-ahead of the system position */
    bool                     close_fd;    /* false for wrapped standard streams */
};

struct M_fs_dir_entry {
    char         *name;
    char         *resolved_name;
    M_fs_info_t  *info;
    M_fs_type_t   type;
    bool          hidden;
};

struct M_fs_progress {
    char        *path;
    M_fs_type_t  type;
    M_fs_error_t result;
    uint64_t     count_total;
    uint64_t     count;
    uint64_t     size_total;
    uint64_t     size_total_progress;
    uint64_t     size_current;
    uint64_t     size_current_progress;
};

namespace quarnix::fs_int {

/* Internal option of info_from_stat: an owner or group that cannot be looked
 * up is left unnamed instead of failing (the mode is still filled in). */
constexpr uint32_t k_info_tolerant = 1u << 16;
/* Internal walk option: read full information with k_info_tolerant. Used by
 * copy so that no entry is dropped for an unknown owner. */
constexpr uint32_t k_walk_tolerant_info = 1u << 31;

// Fills a new information object from a stat result (and the creation time
// of the platform when known).
M_fs_error_t info_from_stat(M_fs_info_t **info, const struct stat *st, int64_t btime, uint32_t flags);
// lstat or stat (follow) of a normalised path, with creation time.
M_fs_error_t stat_path(const char *path, bool follow, struct stat *st, int64_t *btime);
mode_t       perms_update_mode(mode_t mode, const M_fs_perms_t *perms, bool isdir) noexcept;

/* ---- files ---- */

M_fs_error_t file_open_sys(M_fs_file_t *fd, const char *path, uint32_t mode, const M_fs_perms_t *perms);
M_fs_error_t file_write_sys(M_fs_file_t *fd, const unsigned char *buf, size_t count, size_t *wrote_len);
M_fs_error_t file_read_sys(M_fs_file_t *fd, unsigned char *buf, size_t count, size_t *read_len);
M_fs_error_t file_seek_sys(M_fs_file_t *fd, int64_t offset, M_fs_file_seek_t from);
M_fs_error_t file_fsync_sys(M_fs_file_t *fd);
void         file_close_sys(M_fs_file_t *fd);

} // namespace quarnix::fs_int

#endif
