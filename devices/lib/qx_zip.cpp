// In-memory ZIP writer (stored entries, no compression).
#include <zorvane/qx_zip.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_time.h>

#include <cstring>

// Collects named blocks of data in memory and writes them out as one ZIP archive. Adding keeps a
// running total of the finished archive's size, so the format's limits are enforced then and the
// writer can narrow its numbers without checking. Finishing walks the entries once, filling one
// buffer with headers and data and another with the directory, then joins them. A handle ends with
// either finish or cancel, both of which free it.
struct QX_zip {
    M_hash_strbin_t *entries; // name -> data; case-insensitive, insertion order
    uint64_t         size;    // bytes of the archive as it stands
};

namespace {

// Fixed bytes of each record without its name, equal to the sum of the fields QX_zip_finish
// writes. A field added there must be counted here, or the size check goes wrong.
constexpr size_t   k_local_hdr   = 30;
constexpr size_t   k_central_hdr = 46;
constexpr size_t   k_end_record  = 22;
// The entry count and the name length are 16-bit fields in the records.
constexpr size_t   k_max_entries = 0xFFFF;
constexpr size_t   k_max_name    = 0xFFFF;
constexpr uint64_t k_max_archive = 0xFFFFFFFFull; // sizes and offsets are 32-bit

// The name counts twice, in the local header and in the directory. A 5-byte name with 100 bytes of
// data takes 30 + 46 + 10 + 100 = 186 bytes.
uint64_t entry_size(size_t name_len, size_t data_len)
{
    return k_local_hdr + k_central_hdr + 2 * static_cast<uint64_t>(name_len) + data_len;
}

void put16(M_buf_t *b, uint16_t v) { M_buf_add_uintbin(b, v, 2, M_BUF_LITTLE_ENDIAN); }
void put32(M_buf_t *b, uint32_t v) { M_buf_add_uintbin(b, v, 4, M_BUF_LITTLE_ENDIAN); }

} // namespace

extern "C" {

QX_zip_t *QX_zip_create(void)
{
    auto *z    = static_cast<QX_zip_t *>(M_malloc_zero(sizeof(QX_zip_t)));
    z->entries = M_hash_strbin_create(16, 75, M_HASH_STR_CASECMP | M_HASH_STR_KEYS_ORDERED);
    // An archive without entries still has its end record, so the total starts at 22.
    z->size    = k_end_record;
    return z;
}

// Returns false for empty data as well as for a missing name, and a refused call leaves the total
// unchanged. A name that differs only in case replaces the earlier entry.
bool QX_zip_add(QX_zip_t *zip, const char *name, const unsigned char *data, size_t len)
{
    if (zip == nullptr || M_str_isempty(name) || data == nullptr || len == 0)
        return false;
    const size_t name_len = std::strlen(name);
    // Bounds both lengths before they are summed, so the 64-bit total cannot wrap.
    if (name_len > k_max_name || len > k_max_archive)
        return false;

    // A replaced entry keeps its first name; its old data no longer counts.
    uint64_t        size     = zip->size;
    const uint8_t  *old      = nullptr;
    size_t          old_len  = 0;
    const bool      replaces = M_hash_strbin_get(zip->entries, name, &old, &old_len);
    if (replaces) {
        // Headers and name are already counted, so only the data changes: 100 bytes replaced by 40
        // take a total of 208 to 148.
        size -= old_len;
        size += len;
    } else {
        if (M_hash_strbin_num_keys(zip->entries) >= k_max_entries)
            return false;
        size += entry_size(name_len, len);
    }
    if (size > k_max_archive)
        return false;
    if (!M_hash_strbin_insert(zip->entries, name, data, len))
        return false;
    // Stored only once the insert succeeded, so the total matches the entries held.
    zip->size = size;
    return true;
}

void QX_zip_cancel(QX_zip_t *zip)
{
    if (zip == nullptr)
        return;
    M_hash_strbin_destroy(zip->entries);
    M_free(zip);
}

// Works in UTC; either output may be null.
void QX_zip_time_to_dos_dt(int64_t t, uint16_t *dos_date, uint16_t *dos_time)
{
    M_time_tm_t tm;
    std::memset(&tm, 0, sizeof(tm));
    M_time_togm(t, &tm);
    // Hours start at bit 11, minutes at bit 5, and seconds are kept in steps of two: 13:45:30
    // gives 26624 + 1440 + 15 = 28079.
    if (dos_time != nullptr)
        *dos_time = static_cast<uint16_t>(tm.hour * 2048 + tm.min * 32 + tm.sec / 2);
    if (dos_date != nullptr)
        *dos_date = tm.year <= 1980 ? 0 : static_cast<uint16_t>((tm.year - 1980) * 512 + tm.month * 32 + tm.day);
}

// Frees the handle on every path, even when len is null, so it must not be used or cancelled
// afterwards. The buffer returned belongs to the caller.
unsigned char *QX_zip_finish(QX_zip_t *zip, size_t *len)
{
    if (len != nullptr)
        *len = 0;
    if (zip == nullptr || len == nullptr) {
        QX_zip_cancel(zip);
        return nullptr;
    }
    uint16_t dos_date = 0;
    uint16_t dos_time = 0;
    QX_zip_time_to_dos_dt(M_time(), &dos_date, &dos_time);

    M_buf_t *out     = M_buf_create();
    M_buf_t *central = M_buf_create();
    size_t   count   = 0;

    M_hash_strbin_enum_t *e    = nullptr;
    const char           *name = nullptr;
    const uint8_t        *data = nullptr;
    size_t                dlen = 0;
    M_hash_strbin_enumerate(zip->entries, &e);
    while (M_hash_strbin_enumerate_next(zip->entries, e, &name, &data, &dlen)) {
        // Taken before the header is written, as the directory must point at the start of the
        // entry. After a first entry with a 5-byte name and 100 bytes of data, the second starts
        // at 30 + 5 + 100 = 135.
        const uint32_t offset   = static_cast<uint32_t>(M_buf_len(out));
        const uint32_t crc      = M_mem_calc_crc32(data, dlen);
        const auto     name_len = static_cast<uint16_t>(std::strlen(name));

        put32(out, 0x04034B50);
        put16(out, 10); // version needed
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, crc);
        // Compressed and uncompressed size are the same for stored data.
        put32(out, static_cast<uint32_t>(dlen));
        put32(out, static_cast<uint32_t>(dlen));
        put16(out, name_len);
        put16(out, 0); // extra field
        M_buf_add_bytes(out, name, name_len);
        M_buf_add_bytes(out, data, dlen);

        // Goes to its own buffer because the directory has to follow the data of the last entry.
        put32(central, 0x02014B50);
        put16(central, 0);  // version made by
        put16(central, 10); // version needed
        put16(central, 0);
        put16(central, 0);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(dlen));
        put32(central, static_cast<uint32_t>(dlen));
        put16(central, name_len);
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, offset);
        M_buf_add_bytes(central, name, name_len);
        count++;
    }
    M_hash_strbin_enumerate_free(e);

    // Both values are read before the merge, which makes out longer. For that single entry they
    // are 135 and 51, and the end record brings the archive to 208 bytes, the total kept by
    // QX_zip_add.
    const auto central_offset = static_cast<uint32_t>(M_buf_len(out));
    const auto central_size   = static_cast<uint32_t>(M_buf_len(central));
    M_buf_merge(out, central);
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    // Entries on this disk, then in the whole archive: equal, as there is one disk.
    put16(out, static_cast<uint16_t>(count));
    put16(out, static_cast<uint16_t>(count));
    put32(out, central_size);
    put32(out, central_offset);
    put16(out, 0); // comment

    QX_zip_cancel(zip);
    return M_buf_finish(out, len);
}

} // extern "C"
