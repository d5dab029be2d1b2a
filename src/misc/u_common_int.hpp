// Small helpers shared by the payment modules: caller-supplied error
// buffers, hex digits and wiping of memory that held card data.
#ifndef ZORVANE_SRC_MISC_U_COMMON_INT_HPP
#define ZORVANE_SRC_MISC_U_COMMON_INT_HPP

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_str.h>

#include <cstddef>

namespace zorvane::misc {

// Formats into error (error_len bytes); nothing when there is no buffer.
void set_error(char *error, size_t error_len, const char *fmt, ...) M_PRINTF(3, 4);

// Empties error when there is a buffer.
void clear_error(char *error, size_t error_len);

// Overwrites memory that held card data; not removed by the optimiser.
void wipe(void *p, size_t len);

// Creates the directory with missing parents, readable, writable and
// searchable by its owner only whatever the umask (the database, logs and
// device logs live in such directories); an existing one is left as it is.
// Returns the file system's result.
int make_private_dir(const char *path);

// Permission bits of the library's settings files: their owner's alone
// (they hold the administrative secrets and the database password).
constexpr int k_private_file_mode = 0600;
constexpr int k_private_dir_mode  = 0700;

// Sets exactly these permission bits on an existing file or directory,
// whatever the umask it was made under; false when that fails.
bool set_mode(const char *path, int mode);

// Takes the group's and others' permission bits off an existing file or
// directory (one an earlier version left readable by others); the owner's
// bits stay. Nothing when the path does not exist.
void tighten(const char *path);

// Value of a hex digit; 0 for any other character (callers check the text).
inline unsigned hexval(char c)
{
    const int v = M_chr_xdigit(c);
    return v < 0 ? 0U : static_cast<unsigned>(v);
}

// True when the n characters are all decimal digits (a NUL is not one).
inline bool all_digits(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (!M_chr_isdigit(s[i]))
            return false;
    }
    return true;
}

} // namespace zorvane::misc

#endif
