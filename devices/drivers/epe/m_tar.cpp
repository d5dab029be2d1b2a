// Tar archives in memory: 512-byte ustar headers, data padded to 512, an
// all-zero block at the end. Only name, mode, size, type flag, user and
// group names and prefix are read; checksum, magic, owner ids, times and
// link names are not looked at.
#include "devices/drivers/epe/m_tar.h"

#include <quarnix/base.h>

#include <cstring>

namespace {

constexpr size_t k_block     = 512;
constexpr size_t k_name_off  = 0;
constexpr size_t k_name_len  = 100;
constexpr size_t k_mode_off  = 100;
constexpr size_t k_mode_len  = 8;
constexpr size_t k_size_off  = 124;
constexpr size_t k_size_len  = 12;
constexpr size_t k_type_off  = 156;
constexpr size_t k_uname_off = 265;
constexpr size_t k_gname_off = 297;
constexpr size_t k_owner_len = 32;
constexpr size_t k_pfx_off   = 345;
constexpr size_t k_pfx_len   = 155;

// The header fields the permissions are made of, kept as stored: most
// callers never ask for the permissions, so they are built on first use.
struct owner_fields {
    unsigned char mode[k_mode_len];
    unsigned char uname[k_owner_len];
    unsigned char gname[k_owner_len];
};

// One archive member. name, perms and data are separate allocations owned by the record, so their
// addresses stay the same when the array of records is moved. perms stays null until
// M_tar_get_record_perms builds it from owner, and data is null for a member of size 0.
struct record {
    char           *name;
    char            type;
    M_fs_perms_t   *perms;
    unsigned char  *data;
    uint64_t        size;
    owner_fields    owner;
};

// A short header field copied into out (width + 1 bytes), up to its first NUL.
char *field_into(char *out, const unsigned char *field, size_t len)
{
    size_t n = M_str_len_max(reinterpret_cast<const char *>(field), len);
    M_mem_copy(out, field, n);
    out[n] = '\0';
    return out;
}

// Needs k_block readable bytes. Each round gathers 64 bytes in acc and stops at the first nonzero
// group, so a header that starts with a name is told apart in the first round.
bool all_zero(const unsigned char *b)
{
    uint64_t acc = 0;
    for (size_t i = 0; i < k_block; i += 64) {
        for (size_t j = 0; j < 64; j += 8) {
            uint64_t w;
            // Copied rather than read through a cast pointer, since b may have any alignment.
            std::memcpy(&w, b + i + j, sizeof(w));
            acc |= w;
        }
        if (acc != 0)
            return false;
    }
    return true;
}

// Octal number: leading blanks skipped, digits up to the first other byte.
uint64_t octal(const unsigned char *p, size_t len)
{
    size_t i = 0;
    while (i < len && (p[i] == ' ' || p[i] == '\t'))
        i++;
    uint64_t v = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '7'; i++)
        v = (v << 3) | static_cast<uint64_t>(p[i] - '0');
    return v;
}

// One octal digit to mode flags: '6' is 4 + 2, read and write; '5' is 4 + 1, read and execute.
uint32_t rights(char digit)
{
    uint32_t d = static_cast<uint32_t>(digit - '0') & 7u;
    uint32_t m = M_FS_PERMS_MODE_NONE;
    if (d & 4u)
        m |= M_FS_PERMS_MODE_READ;
    if (d & 2u)
        m |= M_FS_PERMS_MODE_WRITE;
    if (d & 1u)
        m |= M_FS_PERMS_MODE_EXEC;
    return m;
}

// Works on terminated copies because the stored fields may fill their whole width without a NUL,
// and because trimming changes the text in place. The caller owns the result.
M_fs_perms_t *perms_of(const owner_fields &f)
{
    M_fs_perms_t *perms = M_fs_perms_create();
    char          mode_buf[k_mode_len + 1];
    char         *mode  = field_into(mode_buf, f.mode, k_mode_len);
    M_str_trim(mode);
    size_t n = M_str_len(mode);
    // The last three digits count, so "0000644" gives "644": read and write for the user, read for
    // group and others. Fewer than three characters would put d before the buffer; a character
    // outside 0 to 7 leaves the mode unset.
    if (n > 2) {
        const char *d = mode + n - 3;
        bool        ok = true;
        for (size_t i = 0; i < 3; i++)
            ok = ok && d[i] >= '0' && d[i] <= '7';
        if (ok) {
            M_fs_perms_set_mode(perms, rights(d[0]), M_FS_PERMS_WHO_USER, M_FS_PERMS_TYPE_EXACT);
            M_fs_perms_set_mode(perms, rights(d[1]), M_FS_PERMS_WHO_GROUP, M_FS_PERMS_TYPE_EXACT);
            M_fs_perms_set_mode(perms, rights(d[2]), M_FS_PERMS_WHO_OTHER, M_FS_PERMS_TYPE_EXACT);
        }
    }
    // Names as the archive holds them: never looked up on this system.
    char  user_buf[k_owner_len + 1];
    char  grp_buf[k_owner_len + 1];
    char *user = field_into(user_buf, f.uname, k_owner_len);
    char *grp  = field_into(grp_buf, f.gname, k_owner_len);
    M_str_trim(user);
    M_str_trim(grp);
    if (!M_str_isempty(user))
        M_fs_perms_set_user_int(perms, user, 0);
    if (!M_str_isempty(grp))
        M_fs_perms_set_group_int(perms, grp, 0);
    return perms;
}

// Frees what the record owns, not the record itself, which is an element of the recs array.
void record_free(record *r)
{
    M_free(r->name);
    M_fs_perms_destroy(r->perms);
    M_free(r->data);
}

} // namespace

// Growing array of records in archive order: num are in use, cap are allocated. The loaders append
// to it and the getters index it. Names, data and permissions handed out belong to the archive and
// end with M_tar_destroy.
struct M_tar {
    record *recs;
    size_t  num;
    size_t  cap;
};

extern "C" {

// Zeroed memory is already a valid empty archive: no array, and a cap of 0 that makes the first
// load allocate one.
M_tar_t *M_tar_create(void) { return static_cast<M_tar_t *>(M_malloc_zero(sizeof(M_tar_t))); }

void M_tar_destroy(M_tar_t *tar)
{
    if (tar == nullptr)
        return;
    for (size_t i = 0; i < tar->num; i++)
        record_free(&tar->recs[i]);
    M_free(tar->recs);
    M_free(tar);
}

M_tar_result_t M_tar_load_record(M_tar_t *tar, const unsigned char *data, size_t *length)
{
    if (tar == nullptr || length == nullptr || (data == nullptr && *length != 0))
        return M_TAR_INVALID_ARGS;
    // Cleared before the checks below, so that running short or reaching the end reports nothing
    // consumed. Those returns also leave the archive unchanged, and the caller can try again from
    // the same position with more bytes.
    size_t avail = *length;
    *length      = 0;
    if (avail < k_block)
        return M_TAR_MORE_DATA;
    if (all_zero(data))
        return M_TAR_END;

    uint64_t size = octal(data + k_size_off, k_size_len);
    // Data and padding must be there; compared without overflow.
    uint64_t room = static_cast<uint64_t>(avail - k_block);
    // Tested before the padding is added; it also ensures that size fits size_t in the casts
    // further down.
    if (size > room)
        return M_TAR_MORE_DATA;
    // The outer remainder keeps a multiple of 512 as it is. 700 leaves 188, so 324 are added to
    // make 1024; 512 leaves 0 and gets no padding.
    uint64_t padded = size + ((k_block - size % k_block) % k_block);
    if (padded > room)
        return M_TAR_MORE_DATA;

    // Zeroed so that perms starts as null, the mark for permissions not built yet.
    record r{};
    // "prefix/name" when there is a prefix, one allocation either way.
    const char *name  = reinterpret_cast<const char *>(data + k_name_off);
    const char *pfx   = reinterpret_cast<const char *>(data + k_pfx_off);
    // Both lengths are bounded by the field width, since a full field has no NUL. Prefix "usr" and
    // name "bin" give a total of 7.
    size_t      nlen  = M_str_len_max(name, k_name_len);
    size_t      plen  = M_str_len_max(pfx, k_pfx_len);
    size_t      total = plen > 0 ? plen + 1 + nlen : nlen;
    r.name            = static_cast<char *>(M_malloc(total + 1));
    if (plen > 0) {
        M_mem_copy(r.name, pfx, plen);
        r.name[plen] = '/';
    }
    M_mem_copy(r.name + (plen > 0 ? plen + 1 : 0), name, nlen);
    r.name[total] = '\0';
    r.type  = static_cast<char>(data[k_type_off]);
    M_mem_copy(r.owner.mode, data + k_mode_off, k_mode_len);
    M_mem_copy(r.owner.uname, data + k_uname_off, k_owner_len);
    M_mem_copy(r.owner.gname, data + k_gname_off, k_owner_len);
    r.size  = size;
    r.data  = size > 0 ? static_cast<unsigned char *>(M_memdup(data + k_block, static_cast<size_t>(size))) : nullptr;

    // Capacity goes 8, 16, 32 and so on. Growing may move the records, so no record pointer may be
    // held across a load.
    if (tar->num == tar->cap) {
        size_t ncap = tar->cap == 0 ? 8 : tar->cap * 2;
        tar->recs   = static_cast<record *>(M_realloc(tar->recs, ncap * sizeof(record)));
        tar->cap    = ncap;
    }
    // The array element takes over the allocations of r, which must not be freed here.
    tar->recs[tar->num++] = r;
    *length               = k_block + static_cast<size_t>(padded);
    return M_TAR_RECORD_ADDED;
}

M_tar_result_t M_tar_load_all_records(M_tar_t *tar, const unsigned char *data, size_t length)
{
    if (tar == nullptr || (data == nullptr && length != 0))
        return M_TAR_INVALID_ARGS;
    size_t off = 0;
    for (;;) {
        size_t         len = length - off;
        M_tar_result_t res = M_tar_load_record(tar, data == nullptr ? nullptr : data + off, &len);
        // Records taken before this point stay in the archive whatever the result. Data that stops
        // right after a record, without a zero block, ends here with M_TAR_MORE_DATA.
        if (res != M_TAR_RECORD_ADDED)
            return res;
        // len is now the bytes consumed: at least 512, so the loop advances, and never more than
        // remained, so length - off cannot wrap.
        off += len;
    }
}

size_t M_tar_num_records(const M_tar_t *tar) { return tar == nullptr ? 0 : tar->num; }

char M_tar_get_record_type(const M_tar_t *tar, size_t idx)
{
    return (tar == nullptr || idx >= tar->num) ? 0 : tar->recs[idx].type;
}

const char *M_tar_get_record_name(const M_tar_t *tar, size_t idx)
{
    return (tar == nullptr || idx >= tar->num) ? nullptr : tar->recs[idx].name;
}

const unsigned char *M_tar_get_record_data(const M_tar_t *tar, size_t idx, size_t *len)
{
    // Set first so that a bad index also reports 0. A null result alone does not tell a bad index
    // from an empty member.
    if (len != nullptr)
        *len = 0;
    if (tar == nullptr || idx >= tar->num)
        return nullptr;
    if (len != nullptr)
        *len = static_cast<size_t>(tar->recs[idx].size);
    return tar->recs[idx].data;
}

const M_fs_perms_t *M_tar_get_record_perms(const M_tar_t *tar, size_t idx)
{
    if (tar == nullptr || idx >= tar->num)
        return nullptr;
    // The archive is const but the records it points to are not, which lets the result be kept
    // here for later calls.
    record &r = tar->recs[idx];
    if (r.perms == nullptr)
        r.perms = perms_of(r.owner);
    return r.perms;
}

} // extern "C"
