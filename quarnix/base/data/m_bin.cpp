// Length-prefixed binary blobs: a host-order uint64_t length, then the bytes,
// in one block, so that a container can keep binary values behind a pointer.
#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>

#include <cstring>

namespace {

// Packs a byte string and its length into one allocated block, so that a single pointer is enough
// to copy or read it later. M_bin_wrap builds the block, and the other functions take the length
// from its prefix.
constexpr size_t prefix = sizeof(uint64_t);

size_t blob_len(const unsigned char *bin)
{
    uint64_t len;
    // Copying the prefix out avoids an aligned read, so bin may start at any address.
    std::memcpy(&len, bin, sizeof(len));
    return static_cast<size_t>(len);
}

} // namespace

extern "C" {

unsigned char *M_bin_wrap(const unsigned char *value, size_t len)
{
    if (value == NULL || len == 0)
        return NULL;
    // A 3-byte value takes an 11-byte block.
    unsigned char *out = static_cast<unsigned char *>(M_malloc(prefix + len));
    uint64_t       l   = len;
    std::memcpy(out, &l, prefix);
    std::memcpy(out + prefix, value, len);
    return out;
}

unsigned char *M_bin_wrapeddup(const unsigned char *bin)
{
    if (bin == NULL)
        return NULL;
    size_t len = blob_len(bin);
    if (len == 0)
        return NULL;
    return static_cast<unsigned char *>(M_memdup(bin, prefix + len));
}

void *M_bin_wrapeddup_vp(const void *bin)
{
    return M_bin_wrapeddup(static_cast<const unsigned char *>(bin));
}

const unsigned char *M_bin_unwrap(const unsigned char *bin, size_t *len)
{
    if (bin == NULL) {
        if (len != NULL)
            *len = 0;
        return NULL;
    }
    if (len != NULL)
        *len = blob_len(bin);
    // The result points into bin, so it must not be freed and lasts only as long as bin does.
    return bin + prefix;
}

unsigned char *M_bin_unwrapdup(const unsigned char *bin, size_t *len)
{
    if (len != NULL)
        *len = 0;
    if (bin == NULL)
        return NULL;
    size_t l = blob_len(bin);
    if (l == 0)
        return NULL;
    if (len != NULL)
        *len = l;
    // The copy leaves the prefix out, so it is plain data and cannot be passed back as a wrapped
    // block.
    return static_cast<unsigned char *>(M_memdup(bin + prefix, l));
}

} // extern "C"
