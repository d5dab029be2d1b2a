/* File system: result codes, paths and normalisation, file information and
 * permissions, files, directories, walking, copy, move, delete and progress.
 *
 * Every text returned belongs to the caller and is freed with M_free. Paths
 * longer than M_fs_path_get_path_max() are refused. */
#ifndef QUARNIX_BASE_M_FS_H
#define QUARNIX_BASE_M_FS_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_time.h>

/* The C interface to paths, files, directories and their metadata, built on opaque handles. Calls
   that can fail return an M_fs_error_t and deliver their result through a pointer argument, while
   pure path functions return new text directly. Permission objects feed the open, mkdir and
   set_perms calls, and also travel inside an info object, which in turn travels inside a directory
   entry; each of these hand-overs moves ownership inward. A walk produces such entries, one by one
   to a callback or gathered in a list. Copy, move and delete report through a progress object that
   their callback may only read. */
M_BEGIN_IMPORTS

/* ---- result codes ---------------------------------------------------------- */

typedef enum {
    M_FS_ERROR_SUCCESS       = 0,
    M_FS_ERROR_GENERIC       = 1,
    M_FS_ERROR_INVALID       = 2,  /* E2BIG, ENOSYS, bad arguments */
    M_FS_ERROR_PERMISSION    = 3,  /* EPERM, EACCES */
    M_FS_ERROR_NOT_SUPPORTED = 4,  /* ENOTSUP */
    M_FS_ERROR_IO            = 5,  /* EIO */
    M_FS_ERROR_SEEK          = 6,  /* ESPIPE */
    M_FS_ERROR_READONLY      = 7,  /* EROFS */
    M_FS_ERROR_QUOTA         = 8,  /* EDQUOT */
    M_FS_ERROR_DNE           = 9,  /* ENOENT */
    M_FS_ERROR_NAMETOOLONG   = 10, /* ENAMETOOLONG */
    M_FS_ERROR_FILE_EXISTS   = 11, /* EEXIST */
    M_FS_ERROR_FILE_2BIG     = 12, /* EFBIG */
    M_FS_ERROR_FILE_2MANY    = 13, /* ENFILE, EMFILE */
    M_FS_ERROR_ISDIR         = 14, /* EISDIR */
    M_FS_ERROR_NOTDIR        = 15, /* ENOTDIR */
    M_FS_ERROR_DIR_NOTEMPTY  = 16, /* ENOTEMPTY */
    M_FS_ERROR_LINK_LOOP     = 17, /* ELOOP */
    M_FS_ERROR_LINK_2MANY    = 18, /* EMLINK */
    M_FS_ERROR_NOT_SAMEDEV   = 19, /* EXDEV */
    /* Has no errno behind it: it reflects the caller's own decision to stop, so treat it apart
       from real failures. */
    M_FS_ERROR_CANCELED      = 20  /* a progress callback returned false */
} M_fs_error_t;

/* The mapping is many to one: EPERM and EACCES both become 3, ENFILE and EMFILE both 13. Keep the
   errno value itself if that difference matters, and read it before another library call can
   overwrite it. */
M_API M_fs_error_t M_fs_error_from_syserr(int err);

/* ---- paths ----------------------------------------------------------------- */

typedef enum {
    M_FS_SYSTEM_AUTO    = 0, /* the running system's own (Unix) */
    M_FS_SYSTEM_WINDOWS = 1,
    M_FS_SYSTEM_UNIX    = 2
} M_fs_system_t;

/* Bits to be joined with "|". The functions take them as uint32_t because a combination is not
   itself an enumerator: ABSOLUTE with HOME is 1 | 16 = 17. */
typedef enum {
    M_FS_PATH_NORM_NONE            = 0,
    M_FS_PATH_NORM_ABSOLUTE        = 1 << 0,
    M_FS_PATH_NORM_RESOLVE_SYMLINK = 1 << 1,
    /* Leaves the last component out, which suits a path about to be created. To refuse a missing
       component anywhere, join it with the next bit: 4 | 8 = 12. */
    M_FS_PATH_NORM_SYMLINKS_FAILDNE = 1 << 2,     /* a non-final link component that does not exist fails (9) */
    M_FS_PATH_NORM_SYMLINKS_FAILDNELAST = 1 << 3, /* the same for the final component */
    M_FS_PATH_NORM_HOME            = 1 << 4,      /* expand a leading "~" */
    M_FS_PATH_NORM_NOPARENT        = 1 << 5       /* keep ".." components */
} M_fs_path_norm_t;

/* Plain numbers, not bits, and not interchangeable with the walk filter: a pipe is 3 here but 1 <<
   2 = 4 there, and 4 here means a symbolic link. */
typedef enum {
    M_FS_TYPE_UNKNOWN = 0,
    M_FS_TYPE_FILE    = 1,
    M_FS_TYPE_DIR     = 2,
    M_FS_TYPE_PIPE    = 3,
    M_FS_TYPE_SYMLINK = 4
} M_fs_type_t;

/* The layouts stay hidden, so callers hold only pointers obtained from the functions below and
   fields can change without rebuilding them. */
struct M_fs_info_s;
typedef struct M_fs_info_s M_fs_info_t;
struct M_fs_perms;
typedef struct M_fs_perms M_fs_perms_t;
struct M_fs_file;
typedef struct M_fs_file M_fs_file_t;

/* Argument and result share one type, so AUTO can be settled to a concrete system once, before any
   rule is chosen from it. */
M_API M_fs_system_t M_fs_path_get_system_type(M_fs_system_t sys_type);
M_API char M_fs_path_get_system_sep(M_fs_system_t sys_type);
M_API size_t M_fs_path_get_path_max(M_fs_system_t sys_type);
/* The same text can differ by system: "C:\dir" is absolute under Windows rules but an ordinary
   relative name under Unix ones. */
M_API bool M_fs_path_isabs(const char *p, M_fs_system_t sys_type);
/* Needs no system argument because UNC paths ("\\server\share") exist only under Windows rules. */
M_API bool M_fs_path_isunc(const char *p);
/* The counterpart of M_fs_path_join_parts: split here, edit the list, then join it again. The join
   takes the list as const, so the caller still has to destroy it. */
M_API M_list_str_t *M_fs_path_componentize_path(const char *path, M_fs_system_t sys_type) M_MALLOC;
M_API char *M_fs_path_join_parts(const M_list_str_t *path, M_fs_system_t sys_type) M_MALLOC;
/* num must equal the number of parts that follow, since a variadic function cannot count them.
   Passing 3 with only "a" and "b" reads an argument that is not there, which is undefined
   behaviour the compiler will not report. */
M_API char *M_fs_path_join_vparts(M_fs_system_t sys_type, size_t num, ...) M_MALLOC;
M_API char *M_fs_path_join(const char *p1, const char *p2, M_fs_system_t sys_type) M_MALLOC;
/* Resolves a link target read from the link at path/part: an absolute target
 * as is, a relative one joined to the link's directory. */
M_API char *M_fs_path_join_resolved(const char *path, const char *part, const char *resolved_name,
                                    M_fs_system_t sys_type) M_MALLOC;
/* Unlike the POSIX function of the same purpose, which may alter its argument or return static
   storage, this takes const text and gives a new string. */
M_API char *M_fs_path_dirname(const char *path, M_fs_system_t sys_type) M_MALLOC;
M_API char *M_fs_path_basename(const char *path, M_fs_system_t sys_type) M_MALLOC;
/* Takes both a path and an info because the two systems differ: Unix hides by a leading dot in the
   name, Windows by a file attribute. */
M_API bool M_fs_path_ishidden(const char *path, const M_fs_info_t *info);
/* A link's target may be relative to the directory holding the link, not to the current one; pass
   it through M_fs_path_join_resolved before using it elsewhere. */
M_API M_fs_error_t M_fs_path_readlink(char **out, const char *path);
M_API M_fs_error_t M_fs_path_get_cwd(char **cwd);
/* The current directory belongs to the whole process, so a change also alters how other threads
   resolve relative paths. */
M_API M_fs_error_t M_fs_path_set_cwd(const char *path);
/* flags: M_fs_path_norm_t bits. */
M_API M_fs_error_t M_fs_path_norm(char **out, const char *path, uint32_t flags, M_fs_system_t sys_type);
M_API char *M_fs_path_user_confdir(M_fs_system_t sys_type) M_MALLOC;
M_API char *M_fs_path_tmpdir(M_fs_system_t sys_type) M_MALLOC;
/* The user's home and temporary directories of the platform. */
M_API char *M_fs_path_mac_home(void) M_MALLOC;
M_API char *M_fs_path_mac_tmpdir(void) M_MALLOC;
/* Meant for sizing the caller's buffer in the reentrant getpw*_r lookups, which fail with ERANGE
   when it is too small. The next function does the same for getgr*_r. */
M_API size_t M_fs_unx_getpw_r_size(void);
M_API size_t M_fs_unx_getgr_r_size(void);

/* ---- file information and permissions ------------------------------------- */

typedef enum {
    M_FS_PATH_INFO_FLAGS_NONE            = 0,
    M_FS_PATH_INFO_FLAGS_FOLLOW_SYMLINKS = 1 << 0,
    M_FS_PATH_INFO_FLAGS_BASIC           = 1 << 1 /* type, size and times only */
} M_fs_info_flags_t;

/* Plain numbers, not bits: USER is 0, so USER | GROUP is just GROUP. Setting all three classes
   takes three calls. */
typedef enum {
    M_FS_PERMS_WHO_USER  = 0,
    M_FS_PERMS_WHO_GROUP = 1,
    M_FS_PERMS_WHO_OTHER = 2
} M_fs_perms_who_t;

/* The bit order is the reverse of POSIX, where read is 4 and execute 1. Read and write is 1 | 2 =
   3 here but 6 there, so never pass an octal digit such as the 4 of 0640: here it means execute. */
typedef enum {
    M_FS_PERMS_MODE_NONE  = 0,
    M_FS_PERMS_MODE_READ  = 1 << 0,
    M_FS_PERMS_MODE_WRITE = 1 << 1,
    M_FS_PERMS_MODE_EXEC  = 1 << 2
} M_fs_perms_mode_t;

/* Kept separately for each class, as the getters show by taking a who. One object can thus hold an
   exact mode for the user and an addition for the group. */
typedef enum {
    M_FS_PERMS_TYPE_EXACT  = 0,
    M_FS_PERMS_TYPE_ADD    = 1,
    M_FS_PERMS_TYPE_REMOVE = 2
} M_fs_perms_type_t;

M_API M_fs_error_t M_fs_info(M_fs_info_t **info, const char *path, uint32_t flags);
/* Asks about the open file instead of a name, so the answer still concerns the same file if the
   path is renamed or replaced meanwhile. */
M_API M_fs_error_t M_fs_info_file(M_fs_info_t **info, M_fs_file_t *fd, uint32_t flags);
M_API M_fs_info_t *M_fs_info_create(void) M_MALLOC;
M_API void M_fs_info_destroy(M_fs_info_t *info);
M_API const char *M_fs_info_get_user(const M_fs_info_t *info);
M_API const char *M_fs_info_get_group(const M_fs_info_t *info);
M_API M_fs_type_t M_fs_info_get_type(const M_fs_info_t *info);
M_API bool M_fs_info_get_ishidden(const M_fs_info_t *info);
M_API uint64_t M_fs_info_get_size(const M_fs_info_t *info);
M_API M_time_t M_fs_info_get_atime(const M_fs_info_t *info);
M_API M_time_t M_fs_info_get_mtime(const M_fs_info_t *info);
/* On Unix this is the time of the last status change, such as a chmod, and not the creation time. */
M_API M_time_t M_fs_info_get_ctime(const M_fs_info_t *info);
M_API M_time_t M_fs_info_get_btime(const M_fs_info_t *info);
/* The permissions stay owned by info, which took them over when they were set. Copy them with
   M_fs_perms_dup to change them or to keep them after info is destroyed. */
M_API const M_fs_perms_t *M_fs_info_get_perms(const M_fs_info_t *info);
/* This and the setters below receive no path or file handle: they fill in the object, and do not
   change the file it describes. */
M_API void M_fs_info_set_user(M_fs_info_t *info, const char *user);
M_API void M_fs_info_set_group(M_fs_info_t *info, const char *group);
M_API void M_fs_info_set_type(M_fs_info_t *info, M_fs_type_t type);
M_API void M_fs_info_set_hidden(M_fs_info_t *info, bool hidden);
M_API void M_fs_info_set_size(M_fs_info_t *info, uint64_t size);
M_API void M_fs_info_set_atime(M_fs_info_t *info, M_time_t t);
M_API void M_fs_info_set_mtime(M_fs_info_t *info, M_time_t t);
M_API void M_fs_info_set_ctime(M_fs_info_t *info, M_time_t t);
M_API void M_fs_info_set_btime(M_fs_info_t *info, M_time_t t);
/* Takes perms over. */
M_API void M_fs_info_set_perms(M_fs_info_t *info, M_fs_perms_t *perms);

M_API M_fs_perms_t *M_fs_perms_create(void) M_MALLOC;
M_API void M_fs_perms_destroy(M_fs_perms_t *perms);
/* Needed before a hand-over when the caller wants to keep its own object, as with
   M_fs_info_set_perms or a merge into a NULL destination. */
M_API M_fs_perms_t *M_fs_perms_dup(const M_fs_perms_t *perms) M_MALLOC;
/* With *dest NULL, src itself becomes *dest (do not free it separately);
 * otherwise src is merged into *dest and left unchanged. */
M_API void M_fs_perms_merge(M_fs_perms_t **dest, M_fs_perms_t *src);
M_API void M_fs_perms_set_mode(M_fs_perms_t *perms, uint32_t mode, M_fs_perms_who_t who, M_fs_perms_type_t type);
/* Directories have their own modes because execute means something else there: the right to pass
   through. Files can get read and write (3) while directories get all three bits (7) from the same
   object. */
M_API void M_fs_perms_set_dir_mode(M_fs_perms_t *perms, uint32_t mode, M_fs_perms_who_t who, M_fs_perms_type_t type);
M_API void M_fs_perms_unset_mode(M_fs_perms_t *perms, M_fs_perms_who_t who);
M_API void M_fs_perms_unset_dir_mode(M_fs_perms_t *perms, M_fs_perms_who_t who);
M_API uint32_t M_fs_perms_get_mode(const M_fs_perms_t *perms, M_fs_perms_who_t who);
M_API M_fs_perms_type_t M_fs_perms_get_type(const M_fs_perms_t *perms, M_fs_perms_who_t who);
/* Tells a class that was never set from one set to no rights at all; the mode alone cannot, as
   M_FS_PERMS_MODE_NONE is 0. */
M_API bool M_fs_perms_get_isset(const M_fs_perms_t *perms, M_fs_perms_who_t who);
M_API uint32_t M_fs_perms_get_dir_mode(const M_fs_perms_t *perms, M_fs_perms_who_t who);
M_API M_fs_perms_type_t M_fs_perms_get_dir_type(const M_fs_perms_t *perms, M_fs_perms_who_t who);
M_API bool M_fs_perms_get_dir_isset(const M_fs_perms_t *perms, M_fs_perms_who_t who);
M_API const char *M_fs_perms_get_user(const M_fs_perms_t *perms);
M_API const char *M_fs_perms_get_group(const M_fs_perms_t *perms);
M_API M_fs_error_t M_fs_perms_set_user(M_fs_perms_t *perms, const char *user);
M_API M_fs_error_t M_fs_perms_set_group(M_fs_perms_t *perms, const char *group);
/* Takes the number together with the name, for callers that already know the uid;
   M_fs_perms_set_user has only the name to go by. */
M_API M_fs_error_t M_fs_perms_set_user_int(M_fs_perms_t *perms, const char *user, uint32_t uid);
M_API M_fs_error_t M_fs_perms_set_group_int(M_fs_perms_t *perms, const char *group, uint32_t gid);
/* isdir chooses between the file modes and the directory modes. The result uses POSIX numbering,
   so user 3 and group 1 with nothing for others corresponds to 0640. */
M_API uint16_t M_fs_perms_to_mode(const M_fs_perms_t *perms, bool isdir);
M_API M_fs_error_t M_fs_perms_set_perms(const M_fs_perms_t *perms, const char *path);
M_API M_fs_error_t M_fs_perms_set_perms_file(const M_fs_perms_t *perms, M_fs_file_t *fd);
/* mode: M_fs_perms_mode_t bits; 0 asks whether the path exists. */
M_API M_fs_error_t M_fs_perms_can_access(const char *path, uint32_t mode);

/* ---- files ----------------------------------------------------------------- */

typedef enum {
    M_FS_FILE_MODE_NONE           = 0,
    M_FS_FILE_MODE_READ           = 1 << 0,
    M_FS_FILE_MODE_WRITE          = 1 << 1,
    M_FS_FILE_MODE_NOCREATE       = 1 << 2,
    M_FS_FILE_MODE_APPEND         = 1 << 3,
    M_FS_FILE_MODE_OVERWRITE      = 1 << 4, /* truncate; for copy and move: replace the destination */
    M_FS_FILE_MODE_PRESERVE_PERMS = 1 << 5, /* copy and move */
    M_FS_FILE_MODE_NOCLOSEEXEC    = 1 << 6
} M_fs_file_mode_t;

/* A NORMAL transfer may stop short without an error, for example 1000 bytes of 4096 asked for, so
   the caller must look at the returned length and continue from there. */
typedef enum {
    M_FS_FILE_RW_NORMAL = 0,
    M_FS_FILE_RW_FULL   = 1 << 0 /* repeat until done, end of file or error */
} M_fs_file_read_write_t;

/* Two separate layers: the buffer of the file handle, and the operating system's own cache. Both
   bits together, 1 | 2 = 3, cover the whole way. */
typedef enum {
    M_FS_FILE_SYNC_NONE   = 0,
    M_FS_FILE_SYNC_BUFFER = 1 << 0,
    M_FS_FILE_SYNC_OS     = 1 << 1
} M_fs_file_sync_t;

/* Not the numbering of the C library, where SEEK_CUR is 1 and SEEK_END is 2; here those two are
   swapped, so the C constants must not be passed in. */
typedef enum {
    M_FS_FILE_SEEK_BEGIN = 0,
    M_FS_FILE_SEEK_END   = 1,
    M_FS_FILE_SEEK_CUR   = 2
} M_fs_file_seek_t;

/* The values equal the standard Unix descriptors 0, 1 and 2. */
typedef enum {
    M_FS_IOSTREAM_IN  = 0,
    M_FS_IOSTREAM_OUT = 1,
    M_FS_IOSTREAM_ERR = 2
} M_fs_iostream_t;

/* perms is const and stays with the caller, who can free it or use it for further files. The
   handle stored in *fd is to be released with M_fs_file_close. */
M_API M_fs_error_t M_fs_file_open(M_fs_file_t **fd, const char *path, size_t buf_size, uint32_t mode,
                                  const M_fs_perms_t *perms);
M_API M_fs_error_t M_fs_file_open_iostream(M_fs_file_t **fd, M_fs_iostream_t stream);
/* Returns nothing, so it cannot report a failure to write out buffered data. Call M_fs_file_sync
   first and check its result when that matters. */
M_API void M_fs_file_close(M_fs_file_t *fd);
M_API M_fs_error_t M_fs_file_read(M_fs_file_t *fd, unsigned char *buf, size_t buf_len, size_t *read_len,
                                  uint32_t flags);
M_API M_fs_error_t M_fs_file_write(M_fs_file_t *fd, const unsigned char *buf, size_t count, size_t *wrote_len,
                                   uint32_t flags);
/* The offset is signed because seeking from END or CUR can go backwards: -10 from END stands ten
   bytes before the end. */
M_API M_fs_error_t M_fs_file_seek(M_fs_file_t *fd, int64_t offset, M_fs_file_seek_t from);
M_API M_fs_error_t M_fs_file_sync(M_fs_file_t *fd, uint32_t type);
/* Use *bytes_read as the length; file content may contain NUL bytes, so string functions would
   stop early. */
M_API M_fs_error_t M_fs_file_read_bytes(const char *path, size_t max_read, unsigned char **buf, size_t *bytes_read);
M_API M_fs_error_t M_fs_file_write_bytes(const char *path, const unsigned char *buf, size_t write_len, uint32_t mode,
                                         size_t *bytes_written);

/* ---- directories, walking, copy, move, delete ------------------------------ */

typedef enum {
    M_FS_DIR_WALK_FILTER_NONE        = 0,
    M_FS_DIR_WALK_FILTER_FILE        = 1 << 0,
    M_FS_DIR_WALK_FILTER_DIR         = 1 << 1,
    M_FS_DIR_WALK_FILTER_PIPE        = 1 << 2,
    M_FS_DIR_WALK_FILTER_SYMLINK     = 1 << 3,
    M_FS_DIR_WALK_FILTER_HIDDEN      = 1 << 4,
    M_FS_DIR_WALK_FILTER_RECURSE     = 1 << 5,
    /* Following links is what can lead a walk back into a directory it is already in; callbacks
       should then be ready for result 17. */
    M_FS_DIR_WALK_FILTER_FOLLOWSYMLINK = 1 << 6,
    M_FS_DIR_WALK_FILTER_JAIL_FAIL   = 1 << 7,
    M_FS_DIR_WALK_FILTER_JAIL_SKIP   = 1 << 8,
    M_FS_DIR_WALK_FILTER_AS_SET      = 1 << 9,
    M_FS_DIR_WALK_FILTER_READ_INFO_BASIC = 1 << 10,
    M_FS_DIR_WALK_FILTER_READ_INFO_FULL  = 1 << 11,
    M_FS_DIR_WALK_FILTER_CASECMP     = 1 << 12
} M_fs_dir_walk_filter_t;

/* Keys, not bits: a sort takes one primary and one secondary. NONE is 4, so a zeroed variable
   means sorting by name ignoring case, not leaving the order alone. */
typedef enum {
    M_FS_DIR_SORT_NAME_CASECMP = 0,
    M_FS_DIR_SORT_NAME_CMP     = 1,
    M_FS_DIR_SORT_ISDIR        = 2,
    M_FS_DIR_SORT_ISHIDDEN     = 3,
    M_FS_DIR_SORT_NONE         = 4,
    M_FS_DIR_SORT_SIZE         = 5,
    M_FS_DIR_SORT_ATIME        = 6,
    M_FS_DIR_SORT_MTIME        = 7,
    M_FS_DIR_SORT_CTIME        = 8
} M_fs_dir_sort_t;

typedef enum {
    M_FS_PROGRESS_NOEXTRA    = 0,
    M_FS_PROGRESS_COUNT      = 1 << 0,
    M_FS_PROGRESS_SIZE_TOTAL = 1 << 1,
    M_FS_PROGRESS_SIZE_CUR   = 1 << 2
} M_fs_progress_flags_t;

struct M_fs_dir_entry;
typedef struct M_fs_dir_entry M_fs_dir_entry_t;
struct M_fs_dir_entries;
typedef struct M_fs_dir_entries M_fs_dir_entries_t;
struct M_fs_progress;
typedef struct M_fs_progress M_fs_progress_t;

/* Receives the walked path, an entry it now owns, and 0 or 17 (a directory
 * loop). Returning false stops the walk. */
typedef bool (*M_fs_dir_walk_cb_t)(const char *path, M_fs_dir_entry_t *entry, M_fs_error_t res, void *thunk);
/* Returning false cancels the operation (20). */
typedef bool (*M_fs_progress_cb_t)(const M_fs_progress_t *p);

M_API M_fs_error_t M_fs_dir_mkdir(const char *path, bool create_parents, const M_fs_perms_t *perms);
/* The link comes first and the target second, the opposite of POSIX symlink(); swapped arguments
   still compile. */
M_API M_fs_error_t M_fs_symlink(const char *link_path, const char *target);

M_API M_fs_dir_entry_t *M_fs_dir_entry_create(void) M_MALLOC;
M_API void M_fs_dir_entry_destroy(M_fs_dir_entry_t *entry);
M_API M_fs_type_t M_fs_dir_entry_get_type(const M_fs_dir_entry_t *entry);
M_API bool M_fs_dir_entry_get_ishidden(const M_fs_dir_entry_t *entry);
M_API const char *M_fs_dir_entry_get_name(const M_fs_dir_entry_t *entry);
M_API const char *M_fs_dir_entry_get_resolved_name(const M_fs_dir_entry_t *entry);
M_API const M_fs_info_t *M_fs_dir_entry_get_info(const M_fs_dir_entry_t *entry);
M_API void M_fs_dir_entry_set_type(M_fs_dir_entry_t *entry, M_fs_type_t type);
M_API void M_fs_dir_entry_set_hidden(M_fs_dir_entry_t *entry, bool hidden);
M_API void M_fs_dir_entry_set_name(M_fs_dir_entry_t *entry, const char *name);
M_API void M_fs_dir_entry_set_resolved_name(M_fs_dir_entry_t *entry, const char *name);
/* Takes info over and destroys the previous one. */
M_API void M_fs_dir_entry_set_info(M_fs_dir_entry_t *entry, M_fs_info_t *info);

M_API M_fs_dir_entries_t *M_fs_dir_entries_create(void) M_MALLOC;
M_API void M_fs_dir_entries_destroy(M_fs_dir_entries_t *d);
/* Takes the entry over. */
M_API bool M_fs_dir_entries_insert(M_fs_dir_entries_t *d, M_fs_dir_entry_t *val);
M_API size_t M_fs_dir_entries_len(const M_fs_dir_entries_t *d);
/* Only lends the entry, which the list goes on owning. M_fs_dir_entries_take_at removes it and
   hands it to the caller, who must then destroy it. */
M_API const M_fs_dir_entry_t *M_fs_dir_entries_at(const M_fs_dir_entries_t *d, size_t idx);
M_API M_fs_dir_entry_t *M_fs_dir_entries_take_at(M_fs_dir_entries_t *d, size_t idx);
/* Later entries move down by one, so removing index 2 turns the old index 3 into 2. Loop from the
   end, or do not advance after a removal. */
M_API bool M_fs_dir_entries_remove_at(M_fs_dir_entries_t *d, size_t idx);
/* Removes the entries from start to end, both included. */
M_API bool M_fs_dir_entries_remove_range(M_fs_dir_entries_t *d, size_t start, size_t end);
/* Appends src's entries to *dest and destroys src; an empty or missing
 * *dest is replaced by src. */
M_API void M_fs_dir_entries_merge(M_fs_dir_entries_t **dest, M_fs_dir_entries_t *src);
/* The secondary key decides only between entries equal under the primary one: ISDIR then NAME_CMP
   groups directories together and orders each group by name. */
M_API void M_fs_dir_entries_sort(M_fs_dir_entries_t *d, M_fs_dir_sort_t primary_sort, bool primary_asc,
                                 M_fs_dir_sort_t secondary_sort, bool secondary_asc);

/* filter: M_fs_dir_walk_filter_t bits. */
M_API void M_fs_dir_walk(const char *path, const char *pattern, uint32_t filter, M_fs_dir_walk_cb_t cb, void *thunk);
M_API M_fs_dir_entries_t *M_fs_dir_walk_entries(const char *path, const char *pattern, uint32_t filter) M_MALLOC;
/* Keeps only the paths; use M_fs_dir_walk_entries when type or file information is needed too, to
   avoid asking for each path again. */
M_API M_list_str_t *M_fs_dir_walk_strs(const char *path, const char *pattern, uint32_t filter) M_MALLOC;
M_API M_fs_dir_entry_t *M_fs_dir_walk_fill_entry(const char *full_path, const char *rel_path, M_fs_type_t type,
                                                 M_fs_info_t *info, uint32_t filter) M_MALLOC;

/* mode: M_FS_FILE_MODE_OVERWRITE and M_FS_FILE_MODE_PRESERVE_PERMS;
 * progress_flags: M_fs_progress_flags_t bits. */
M_API M_fs_error_t M_fs_copy(const char *path_old, const char *path_new, uint32_t mode, M_fs_progress_cb_t cb,
                             uint32_t progress_flags);
/* Within one file system a rename is enough, but it cannot cross to another (EXDEV), where the
   data has to be copied and the source deleted. */
M_API M_fs_error_t M_fs_move(const char *path_old, const char *path_new, uint32_t mode, M_fs_progress_cb_t cb,
                             uint32_t progress_flags);
/* Without remove_children a directory that still has content cannot be removed, which is the case
   M_FS_ERROR_DIR_NOTEMPTY describes. */
M_API M_fs_error_t M_fs_delete(const char *path, bool remove_children, M_fs_progress_cb_t cb,
                               uint32_t progress_flags);

M_API M_fs_progress_t *M_fs_progress_create(void) M_MALLOC;
M_API void M_fs_progress_destroy(M_fs_progress_t *p);
M_API void M_fs_progress_clear(M_fs_progress_t *p);
M_API const char *M_fs_progress_get_path(const M_fs_progress_t *p);
M_API M_fs_type_t M_fs_progress_get_type(const M_fs_progress_t *p);
M_API M_fs_error_t M_fs_progress_get_result(const M_fs_progress_t *p);
M_API uint64_t M_fs_progress_get_count_total(const M_fs_progress_t *p);
M_API uint64_t M_fs_progress_get_count(const M_fs_progress_t *p);
M_API uint64_t M_fs_progress_get_size_total(const M_fs_progress_t *p);
/* Read against M_fs_progress_get_size_total: 300 of 1200 bytes is 25 percent. Check the total for
   0 before dividing, as with empty files. */
M_API uint64_t M_fs_progress_get_size_total_progess(const M_fs_progress_t *p);
M_API uint64_t M_fs_progress_get_size_current(const M_fs_progress_t *p);
M_API uint64_t M_fs_progress_get_size_current_progress(const M_fs_progress_t *p);
/* The setters serve the side that makes the report; a callback receives a const object and has
   only the getters. */
M_API void M_fs_progress_set_path(M_fs_progress_t *p, const char *path);
M_API void M_fs_progress_set_type(M_fs_progress_t *p, M_fs_type_t type);
M_API void M_fs_progress_set_result(M_fs_progress_t *p, M_fs_error_t result);
M_API void M_fs_progress_set_count_total(M_fs_progress_t *p, uint64_t count);
M_API void M_fs_progress_set_count(M_fs_progress_t *p, uint64_t count);
M_API void M_fs_progress_set_size_total(M_fs_progress_t *p, uint64_t size);
M_API void M_fs_progress_set_size_total_progess(M_fs_progress_t *p, uint64_t size);
M_API void M_fs_progress_set_size_current(M_fs_progress_t *p, uint64_t size);
M_API void M_fs_progress_set_size_current_progress(M_fs_progress_t *p, uint64_t size);

M_END_IMPORTS

#endif
