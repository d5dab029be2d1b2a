// HID front: enumeration records, creation and report-descriptor parsing.
#include <quarnix/io/m_io_hid.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>

#include "quarnix/io/m_io_hid_int.hpp"

// Keeps lists of found HID devices, turns the first match into a layered M_io_t object, and reads
// report descriptors. M_io_hid_enum_add fills a list with the devices that pass the caller's
// filters, and the accessors read it by index. M_io_hid_create_one gets such a list from the
// current back end, copies the first path out, opens it and puts that back end's callbacks on a
// new layer. The two descriptor functions share next_item, which steps from item to item without
// reading past the end.
struct M_io_hid_enum_s {
    M_list_t *devices;
};

namespace {

struct hid_device {
    char    *path;
    char    *manufacturer;
    char    *product;
    char    *serial;
    uint16_t vendorid;
    uint16_t productid;
};

// Given to the list by M_io_hid_enum_init, so that destroying the list also frees each record and
// its four strings.
void free_device(void *arg)
{
    auto *d = static_cast<hid_device *>(arg);
    if (d == nullptr)
        return;
    M_free(d->path);
    M_free(d->manufacturer);
    M_free(d->product);
    M_free(d->serial);
    M_free(d);
}

// The accessors below all look up their record here, so a null list reaches them as a null record
// and they answer nullptr or 0.
const hid_device *device_at(const M_io_hid_enum_t *e, size_t idx)
{
    return e != nullptr ? static_cast<const hid_device *>(M_list_at(e->devices, idx)) : nullptr;
}

// Bounds the sizes worked out from a descriptor, whose size and count fields can multiply to far
// more than any real report.
constexpr size_t REPORT_SIZE_CAP = 65536;

// One item of a report descriptor; false when it runs past the end.
struct item {
    unsigned char prefix;
    // Value of a short item; stays 0 for a long item, whose data is skipped.
    uint32_t      data;
    size_t        data_len;
    size_t        total;
};

// Needs off < len, because the prefix is read before any check. On false, *it is left as it was.
bool next_item(const unsigned char *desc, size_t len, size_t off, item *it)
{
    unsigned char prefix = desc[off];
    size_t        header;
    size_t        data_len;
    // Below 0xF0 the low two bits code the data length, with 3 standing for 4 bytes: prefix 0x75
    // has one data byte, 0x27 has four.
    if (prefix < 0xF0) {
        data_len = prefix & 0x3;
        if (data_len == 3)
            data_len = 4;
        header = 1;
    } else {
        // A long item keeps its data length in its second byte, so two bytes must remain before
        // that is read.
        if (len - off < 2)
            return false;
        data_len = desc[off + 1];
        header   = 3;
    }
    // Compares with what is left instead of adding to off. A 0x75 as the very last byte needs 1 +
    // 1 bytes with 1 left, so it is refused.
    if (header + data_len > len - off)
        return false;
    it->prefix   = prefix;
    it->data_len = data_len;
    it->total    = header + data_len;
    it->data     = 0;
    if (prefix < 0xF0) {
        // Data is little-endian: the bytes 0x10 0x01 give 0x0110, or 272.
        for (size_t i = 0; i < data_len; i++)
            it->data |= static_cast<uint32_t>(desc[off + 1 + i]) << (8 * i);
    }
    return true;
}

} // namespace

extern "C" {

M_io_hid_enum_t *M_io_hid_enum_init(void)
{
    auto *e = static_cast<M_io_hid_enum_t *>(M_malloc_zero(sizeof(M_io_hid_enum_t)));
    M_list_callbacks cbs{nullptr, nullptr, nullptr, free_device};
    e->devices = M_list_create(&cbs, M_LIST_NONE);
    return e;
}

// The s_ parameters are the search filters; vendor 0 and a null or zero-length product list match
// everything. A device with no path or with vendor id 0 is dropped without notice. The strings are
// duplicated, so the caller keeps its own.
void M_io_hid_enum_add(M_io_hid_enum_t *hidenum, const char *path, const char *manufacturer, const char *product,
                       const char *serialnumber, uint16_t vendorid, uint16_t productid, uint16_t s_vendor_id,
                       const uint16_t *s_product_ids, size_t s_num_product_ids, const char *s_serialnumber)
{
    if (hidenum == nullptr || M_str_isempty(path) || vendorid == 0)
        return;
    if (s_vendor_id != 0 && s_vendor_id != vendorid)
        return;
    if (s_product_ids != nullptr && s_num_product_ids > 0) {
        bool found = false;
        for (size_t i = 0; i < s_num_product_ids && !found; i++)
            found = s_product_ids[i] == productid;
        if (!found)
            return;
    }
    // Only a null filter turns this check off; an empty string is still compared.
    if (s_serialnumber != nullptr && !M_str_caseeq(s_serialnumber, M_str_safe(serialnumber)))
        return;
    auto *d         = static_cast<hid_device *>(M_malloc_zero(sizeof(hid_device)));
    d->path         = M_strdup(path);
    d->manufacturer = M_strdup(manufacturer);
    d->product      = M_strdup(product);
    d->serial       = M_strdup(serialnumber);
    d->vendorid     = vendorid;
    d->productid    = productid;
    M_list_insert(hidenum->devices, d);
}

// Strings returned by the accessors belong to the records and must not be used after this call.
void M_io_hid_enum_destroy(M_io_hid_enum_t *hidenum)
{
    if (hidenum == nullptr)
        return;
    M_list_destroy(hidenum->devices, true);
    M_free(hidenum);
}

size_t M_io_hid_enum_count(const M_io_hid_enum_t *hidenum)
{
    return hidenum != nullptr ? M_list_len(hidenum->devices) : 0;
}

const char *M_io_hid_enum_path(const M_io_hid_enum_t *hidenum, size_t idx)
{
    const hid_device *d = device_at(hidenum, idx);
    return d != nullptr ? d->path : nullptr;
}

const char *M_io_hid_enum_manufacturer(const M_io_hid_enum_t *hidenum, size_t idx)
{
    const hid_device *d = device_at(hidenum, idx);
    return d != nullptr ? d->manufacturer : nullptr;
}

const char *M_io_hid_enum_product(const M_io_hid_enum_t *hidenum, size_t idx)
{
    const hid_device *d = device_at(hidenum, idx);
    return d != nullptr ? d->product : nullptr;
}

const char *M_io_hid_enum_serial(const M_io_hid_enum_t *hidenum, size_t idx)
{
    const hid_device *d = device_at(hidenum, idx);
    return d != nullptr ? d->serial : nullptr;
}

// M_io_hid_enum_add refuses vendor id 0, so 0 here means that there is no such record.
uint16_t M_io_hid_enum_vendorid(const M_io_hid_enum_t *hidenum, size_t idx)
{
    const hid_device *d = device_at(hidenum, idx);
    return d != nullptr ? d->vendorid : 0;
}

// Unlike the vendor id, a product id of 0 can be stored, so 0 alone does not prove that the index
// was wrong.
uint16_t M_io_hid_enum_productid(const M_io_hid_enum_t *hidenum, size_t idx)
{
    const hid_device *d = device_at(hidenum, idx);
    return d != nullptr ? d->productid : 0;
}

// Takes the first device the search returns. Vendor 0 is an error here, not a wildcard, and in
// that case *io_out is not touched; later failures leave it null.
M_io_error_t M_io_hid_create_one(M_io_t **io_out, uint16_t vendorid, const uint16_t *productids,
                                 size_t num_productids, const char *serial)
{
    if (io_out == nullptr || vendorid == 0)
        return M_IO_ERROR_INVALID;
    *io_out = nullptr;
    // One back end from the search to the last callback: the object is
    // served by the table that opened it, whatever is installed later.
    const M_io_hid_backend *b = M_io_hid_backend_current();
    M_io_hid_enum_t        *e = b->enumerate(vendorid, productids, num_productids, serial);
    if (e == nullptr)
        return M_IO_ERROR_NOTFOUND;
    if (M_io_hid_enum_count(e) == 0) {
        M_io_hid_enum_destroy(e);
        return M_IO_ERROR_NOTFOUND;
    }
    char path[1024];
    // The path belongs to the list, so it is copied before the list is destroyed.
    M_str_cpy(path, sizeof(path), M_io_hid_enum_path(e, 0));
    M_io_hid_enum_destroy(e);
    if (path[0] == '\0')
        return M_IO_ERROR_NOTFOUND;
    M_io_error_t   err    = M_IO_ERROR_SUCCESS;
    M_io_handle_t *handle = b->open(path, &err);
    if (handle == nullptr)
        return err;

    M_io_t           *io  = M_io_init(M_IO_TYPE_STREAM);
    M_io_callbacks_t *cbs = M_io_callbacks_create();
    M_io_callbacks_reg_init(cbs, b->init_cb);
    M_io_callbacks_reg_read(cbs, b->read_cb);
    M_io_callbacks_reg_write(cbs, b->write_cb);
    M_io_callbacks_reg_processevent(cbs, b->process_cb);
    M_io_callbacks_reg_unregister(cbs, b->unregister_cb);
    M_io_callbacks_reg_destroy(cbs, b->destroy_cb);
    M_io_callbacks_reg_disconnect(cbs, b->disconnect_cb);
    M_io_callbacks_reg_state(cbs, b->state_cb);
    M_io_callbacks_reg_errormsg(cbs, b->errormsg_cb);
    // M_io_hid_get_top_hid_layer finds the layer by this name, so the two strings must stay equal.
    M_io_layer_add(io, "HID", handle, cbs);
    M_io_callbacks_destroy(cbs);
    *io_out = io;
    return M_IO_ERROR_SUCCESS;
}

// Product id 0 means any product and becomes an empty filter; another value is passed as a
// one-element array.
M_io_error_t M_io_hid_create(M_io_t **io_out, uint16_t vendorid, uint16_t productid, const char *serial)
{
    return M_io_hid_create_one(io_out, vendorid, productid != 0 ? &productid : nullptr, productid != 0 ? 1 : 0,
                               serial);
}

// The layer is returned acquired: the caller must pass it to M_io_layer_release, as with_handle
// does.
M_io_layer_t *M_io_hid_get_top_hid_layer(M_io_t *io)
{
    size_t count = M_io_layer_count(io);
    // The test comes before the decrement, so the unsigned index reaches 0 without wrapping and a
    // count of 0 skips the loop.
    for (size_t i = count; i-- > 0;) {
        M_io_layer_t *layer = M_io_layer_acquire(io, i, "HID");
        if (layer != nullptr)
            return layer;
    }
    return nullptr;
}

// Walks item by item so that a data byte of 0x85 is not taken for a report-id prefix. A malformed
// item just ends the scan with false, so this cannot tell a broken descriptor from one without
// ids.
bool hid_uses_report_descriptors(const unsigned char *desc, size_t len)
{
    if (desc == nullptr)
        return false;
    size_t off = 0;
    item   it{};
    while (off < len && next_item(desc, len, off, &it)) {
        if (it.prefix == 0x85)
            return true;
        off += it.total;
    }
    return false;
}

// Sizes are in bytes and leave out the report id. On a malformed item the call fails, and the
// outputs may already hold values from earlier items.
bool hid_get_max_report_sizes(const unsigned char *desc, size_t len, size_t *max_input, size_t *max_output)
{
    if (desc == nullptr || max_input == nullptr || max_output == nullptr)
        return false;
    *max_input         = 0;
    *max_output        = 0;
    uint64_t size      = 0;
    uint64_t count     = 0;
    // Size and count as set before the first report id; each id starts again from these, so values
    // set under one id do not leak into the next.
    uint64_t def_size  = 0;
    uint64_t def_count = 0;
    bool     have_id   = false;
    size_t   off       = 0;
    item     it{};
    while (off < len) {
        if (!next_item(desc, len, off, &it))
            return false;
        off += it.total;
        if (it.prefix == 0x85) {
            have_id = true;
            size    = def_size;
            count   = def_count;
            continue;
        }
        // Masking off the length bits lets 0x75 and 0x76, the one- and two-byte forms, reach the
        // same case.
        switch (it.prefix & 0xFC) {
            case 0x74:
                size = it.data;
                if (!have_id)
                    def_size = size;
                break;
            case 0x94:
                count = it.data;
                if (!have_id)
                    def_count = count;
                break;
            case 0x80:
            case 0x90: {
                /* 32-bit size times 32-bit count fits in 64 bits; no report
                 * is larger than the cap. */
                uint64_t bytes = (size * count + 7) / 8;
                // Bits were rounded up to bytes: size 1 and count 12 give (12 + 7) / 8 = 2.
                // Clamping before the cast keeps a large 64-bit value from being cut where size_t
                // is narrower.
                size_t   clamp = bytes > REPORT_SIZE_CAP ? REPORT_SIZE_CAP : static_cast<size_t>(bytes);
                size_t  *max   = (it.prefix & 0xFC) == 0x80 ? max_input : max_output;
                if (clamp > *max)
                    *max = clamp;
                break;
            }
            default:
                break;
        }
    }
    return true;
}

} // extern "C"
