// Augusta firmware update: the file is checked, the reader restarts in its
// bootloader (location "Bootloader0001"), the bootloader's status gives the
// block size, the file goes out in blocks ("42": two header blocks, the
// data blocks at their load addresses, the footer), and the reader restarts
// with the new firmware.
//
// No block is ever read past the end of the file: firmware data that are
// not a whole number of bootloader blocks end the update before the first
// block is sent.
#include "devices/drivers/idtech/augusta_flow/qx_augusta_flow_int.hpp"

using namespace zorvane::augusta;

namespace {

constexpr size_t k_header_len = 64;
constexpr size_t k_block_256  = 256;
// 64 + 2 * 256 + 256 = 832 bytes that are not firmware data, so the data length is the file length
// minus this value.
constexpr size_t k_overhead   = 832; // header, two header blocks, footer

// Copies the text into the caller's buffer and returns false, so that a check can report and leave
// in a single return statement.
bool fail(char *err, size_t errlen, const char *text)
{
    M_str_cpy(err, errlen, text);
    return false;
}

// One length-prefixed text of header block 1 at *pos, tagged tag.
int read_field(const unsigned char *blk, size_t blen, size_t *pos, unsigned char tag, char **out)
{
    *out = nullptr;
    if (*pos >= blen || blk[*pos] != tag)
        return 1;
    (*pos)++;
    if (*pos >= blen)
        return 2;
    size_t n = blk[(*pos)++];
    if (n == 0 || *pos + n > blen)
        return 3;
    // The extra zeroed byte terminates the text, which has no terminator of its own in the block.
    char *t = static_cast<char *>(M_malloc_zero(n + 1));
    M_mem_copy(t, blk + *pos, n);
    *pos += n;
    *out = t;
    return 0;
}

// The text goes through "%s" because it can contain the device name read from the file, and a
// percent sign in it must not act as a format.
void fw_fail(QX_dev_t *dev, QX_result_t r, const char *text) { QX_idtech_log_error(dev, r, "%s", text); }

// ---- start reboot into bootloader mode ----

st_t fw_start_req(void *data, uint64_t *next)
{
    QX_dev_t          *dev = dev_of(data);
    QX_augusta_data_t *d   = QX_augusta_data(dev);
    char               err[256];
    char              *version = nullptr;
    // The file is checked before any command goes out, so a bad file ends the update while the
    // reader is still running its normal firmware.
    if (!QX_augusta_fw_check_file(d->fw_data, static_cast<size_t>(d->fw_len), &version, err, sizeof(err))) {
        fw_fail(dev, QX_RESULT_INVALIDUSE, err);
        return k_error;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Loading Augusta firmware: %s", version);
    M_free(version);
    return QX_augusta_send_standard_request(dev, next, "78467A495246570000000000000000");
}

QX_result_t hook_open(QX_dev_t *dev);
void        hook_done(QX_dev_t *dev);

st_t fw_start_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    st_t      r   = QX_augusta_receive_empty_response(dev, next, "receive start update ack", nullptr, 0, 2);
    // With *next at 2 this state is to run again, so the location swap below must wait: doing it
    // twice would free the real location and save the bootloader's in its place.
    if (r != k_next || *next == 2)
        return r;
    QX_augusta_data_t *d = QX_augusta_data(dev);
    // Ownership moves here: saved_location takes over the pointer held by dev->location, which
    // then gets its own copy of the bootloader location. hook_done reverses this.
    M_free(d->saved_location);
    d->saved_location     = dev->location;
    dev->location         = M_strdup(QX_AUGUSTA_BOOTLOADER_LOCATION);
    d->update_in_progress = 1;
    QX_mark_auto_reboot(dev, hook_open, hook_done);
    return k_next;
}

// ---- verify that reboot into bootloader mode worked ----

st_t bl_status_req(void *data, uint64_t *next) { return QX_augusta_send_standard_request(dev_of(data), next, "784601"); }

// Checks the bootloader's answer and stores the starting values that fw_block_req works from. They
// go into dev->driver_store because the update runs in a different state machine from this one.
st_t bl_status_recv(void *data, uint64_t *next)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *ans = nullptr;
    st_t        r   = QX_augusta_receive_answer(dev, next, "receive bootloader status", nullptr, 0, 4, &ans, nullptr);
    if (r != k_next || ans == nullptr)
        return r;
    uint32_t block   = 0;
    char    *version = nullptr;
    char     err[256];
    bool     ok = QX_augusta_fw_check_status(M_parser_peek(ans), M_parser_len(ans), &block, &version, err, sizeof(err));
    // The parser can go now, since the check has copied the version and block size out of its
    // bytes.
    M_parser_destroy(ans);
    if (!ok) {
        // Reconnecting again would only ask the same bootloader again: the
        // update ends here with the status's failure.
        fw_fail(dev, QX_RESULT_DEVICE_ERROR, err);
        QX_unmark_auto_reboot(dev);
        return k_error;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Loading with Augusta bootloader version %s", version);
    M_free(version);
    QX_augusta_data_t *d    = QX_augusta_data(dev);
    const uint8_t     *h    = d->fw_data;
    // The load address is big-endian at bytes 18 to 21 of the file header: 00 01 40 00 gives
    // 0x00014000. Without a full header it is 0, which is never sent, because fw_block_req rejects
    // missing or short file data first.
    uint64_t           addr = h != nullptr && d->fw_len >= k_header_len
                                  ? (static_cast<uint64_t>(h[18]) << 24) | (static_cast<uint64_t>(h[19]) << 16) |
                                        (static_cast<uint64_t>(h[20]) << 8) | h[21]
                                  : 0;
    // The block counter starts at -2 so that the two header blocks are -2 and -1 and data blocks
    // count from 0. Storing all four values here also replaces any left from an earlier update.
    M_hash_multi_u64_insert_int(dev->driver_store, QX_AUGUSTA_KEY_FW_BLOCK, -2);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_ADDRESS, addr);
    // Sending starts after the 64-byte file header, which itself never goes to the reader.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_OFFSET, k_header_len);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_BLOCK_SIZE, block);
    return k_next;
}

// Replaces the device's state machine with the one that asks for the bootloader status. The old
// machine is destroyed first, as dev->sm is its only pointer here.
QX_result_t hook_open(QX_dev_t *dev)
{
    M_state_machine_destroy(dev->sm);
    dev->sm = QX_augusta_flow_fw_verify_bootloader();
    return QX_RESULT_SUCCESS;
}

// Puts the saved location back, clears the update flag and installs the machine that sends the
// blocks.
void hook_done(QX_dev_t *dev)
{
    QX_augusta_data_t *d = QX_augusta_data(dev);
    if (d == nullptr)
        return;
    if (d->saved_location != nullptr) {
        // Frees the bootloader copy made in fw_start_recv before the saved pointer returns to
        // dev->location; clearing saved_location then leaves a single owner.
        M_free(dev->location);
        dev->location     = d->saved_location;
        d->saved_location = nullptr;
    }
    d->update_in_progress = 0;
    M_state_machine_destroy(dev->sm);
    dev->sm = QX_augusta_flow_fw_update();
}

// ---- update firmware ----

void add_hex(M_buf_t *b, const unsigned char *p, size_t n)
{
    static const char k_hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        M_buf_add_byte(b, static_cast<unsigned char>(k_hex[p[i] >> 4]));
        M_buf_add_byte(b, static_cast<unsigned char>(k_hex[p[i] & 0x0F]));
    }
}

// Builds and sends one block per call, chosen by the stored counter: -2 and -1 are header blocks,
// 0 to nblocks - 1 data blocks, and nblocks the footer. Each command is "42", four address bytes
// and the block's bytes, all in hex.
st_t fw_block_req(void *data, uint64_t *)
{
    QX_dev_t          *dev = dev_of(data);
    QX_augusta_data_t *d   = QX_augusta_data(dev);
    if (d->fw_data == nullptr || d->fw_len == 0) {
        fw_fail(dev, QX_RESULT_GENERICFAIL, "lost firmware file data after reboot");
        return k_error;
    }
    int64_t  counter = 0;
    uint64_t offset  = 0, block = 0, addr = 0;
    get_int(dev, QX_AUGUSTA_KEY_FW_BLOCK, &counter);
    M_hash_multi_u64_get_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_OFFSET, &offset);
    M_hash_multi_u64_get_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_BLOCK_SIZE, &block);
    M_hash_multi_u64_get_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_ADDRESS, &addr);
    uint64_t f = d->fw_len;
    if (block == 0 || f <= k_overhead) {
        fw_fail(dev, QX_RESULT_GENERICFAIL, "size inconsistency after final firmware block, possible software bug");
        return k_error;
    }
    uint64_t data_len = f - k_overhead;
    // Checked once, at the first header block. The file check only ensures a multiple of 1024, so
    // 3072 data bytes pass there but stop here with a block size of 2048.
    if (counter == -2 && data_len % block != 0) {
        char text[256];
        M_snprintf(text, sizeof(text),
                   "firmware data (%llu bytes) is not a whole number of %llu-byte bootloader blocks",
                   static_cast<unsigned long long>(data_len), static_cast<unsigned long long>(block));
        fw_fail(dev, QX_RESULT_DEVICE_ERROR, text);
        return k_error;
    }
    // Data length divided by block size, rounded up. For a 4928-byte file and 2048-byte blocks,
    // (4928 + 2048 - 833) / 2048 = 2.
    uint64_t nblocks = (f + block - (k_overhead + 1)) / block;
    M_buf_t *b       = M_buf_create();
    M_buf_add_str(b, "42");
    uint64_t take = 0;
    if (counter < 0) {
        QX_dev_log(dev, QX_LOG_INFO, "Sending firmware header block %d of 2", counter == -2 ? 1 : 2);
        M_buf_add_str(b, counter == -2 ? "00000000" : "01000000");
        take = k_block_256;
    } else if (static_cast<uint64_t>(counter) < nblocks) {
        QX_dev_log(dev, QX_LOG_INFO, "Sending firmware data block %d of %d", static_cast<int>(counter + 1),
                   static_cast<int>(nblocks));
        // The address is sent low byte first, the reverse of its order in the file header:
        // 0x00014000 goes out as 00 40 01 00.
        unsigned char le[4] = {static_cast<unsigned char>(addr & 0xFF), static_cast<unsigned char>((addr >> 8) & 0xFF),
                               static_cast<unsigned char>((addr >> 16) & 0xFF),
                               static_cast<unsigned char>((addr >> 24) & 0xFF)};
        add_hex(b, le, 4);
        take = block;
        // Only data blocks move the load address; header and footer blocks carry fixed values in
        // its place.
        addr += block;
    } else {
        // The footer must be exactly the last 256 bytes. With 4928 bytes and 2048-byte blocks the
        // offsets run 64, 320, 576, 2624, 4672, and 4672 + 256 = 4928.
        if (offset + k_block_256 != f) {
            M_buf_cancel(b);
            fw_fail(dev, QX_RESULT_GENERICFAIL, "size inconsistency after final firmware block, possible software bug");
            return k_error;
        }
        QX_dev_log(dev, QX_LOG_INFO, "Sending firmware footer block and verifying firmware integrity");
        M_buf_add_str(b, "FFFFFFFF");
        take = k_block_256;
    }
    // Last bound check before the file bytes are read; it covers all three kinds of block.
    if (offset + take > f) {
        M_buf_cancel(b);
        fw_fail(dev, QX_RESULT_GENERICFAIL, "size inconsistency after final firmware block, possible software bug");
        return k_error;
    }
    add_hex(b, d->fw_data + offset, static_cast<size_t>(take));
    // Progress is stored before the acknowledgement arrives, so fw_block_recv sees the offset just
    // past the block being acknowledged.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_OFFSET, offset + take);
    M_hash_multi_u64_insert_int(dev->driver_store, QX_AUGUSTA_KEY_FW_BLOCK, counter + 1);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_ADDRESS, addr);
    return send_buf(dev, b, 3, 3000, 12000);
}

// Loops back to state 5 while file bytes remain. Once the offset reaches the file length, the
// acknowledgement was the footer's.
st_t fw_block_recv(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    st_t      r   = QX_augusta_receive_empty_response(dev, next, "receive send block ack", nullptr, 0, 6);
    if (r != k_next || *next == 6)
        return r;
    QX_augusta_data_t *d      = QX_augusta_data(dev);
    uint64_t           offset = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_AUGUSTA_KEY_FW_OFFSET, &offset);
    if (offset < d->fw_len) {
        *next = 5;
        return k_next;
    }
    // No hooks this time: after this restart neither the location nor the state machine has to be
    // swapped.
    QX_mark_auto_reboot(dev, nullptr, nullptr);
    return k_next;
}

} // namespace

extern "C" {

// Checks the length and the two texts at the start of header block 1: a version beginning with
// "Version", then a device name beginning with "Augusta". On success the caller owns *version; on
// failure it is null. Passing a null version pointer just runs the check.
bool QX_augusta_fw_check_file(const unsigned char *data, size_t len, char **version, char *err, size_t errlen)
{
    if (version != nullptr)
        *version = nullptr;
    // What remains after the 832 fixed bytes must be a non-zero multiple of 1024, so the shortest
    // accepted file has 1856 bytes.
    if (data == nullptr || len <= k_overhead || len % 1024 != k_overhead)
        return fail(err, errlen, "invalid firmware file, file is truncated or wrong format");
    const unsigned char *blk = data + k_header_len;
    size_t               pos = 0;
    char                *ver = nullptr;
    switch (read_field(blk, k_block_256, &pos, 0x01, &ver)) {
        case 1:
            return fail(err, errlen, "invalid firmware file, wrong format for firmware version field");
        case 2:
            return fail(err, errlen, "invalid firmware file, couldn't read length of firmware version string");
        case 3:
            return fail(err, errlen, "invalid firmware file, couldn't read firmware version");
        default:
            break;
    }
    if (!M_str_eq_start(ver, "Version")) {
        M_free(ver);
        return fail(err, errlen, "invalid firmware file, couldn't read firmware version");
    }
    char *name = nullptr;
    int   rc   = read_field(blk, k_block_256, &pos, 0x02, &name);
    if (rc != 0) {
        M_free(ver);
        return fail(err, errlen,
                    rc == 1   ? "invalid firmware file, wrong format for device name field"
                    : rc == 2 ? "invalid firmware file, couldn't read length of device name string"
                              : "invalid firmware file, couldn't read device name");
    }
    if (!M_str_eq_start(name, "Augusta")) {
        M_snprintf(err, errlen, "invalid firmware file, device name was '%s', expected 'Augusta'", name);
        M_free(name);
        M_free(ver);
        return false;
    }
    M_free(name);
    if (version != nullptr)
        *version = ver;
    else
        M_free(ver);
    return true;
}

// Reads a 28-byte status: 14 bytes of fixed text, the version at 15 to 21 and the block size at 22
// and 23. Both outputs are written unconditionally and must not be null; a failure leaves them 0
// and null.
bool QX_augusta_fw_check_status(const unsigned char *data, size_t len, uint32_t *block_size, char **version, char *err,
                                size_t errlen)
{
    *block_size = 0;
    *version    = nullptr;
    if (data == nullptr || len != 28)
        return fail(err, errlen,
                    "Incorrect bootloader status response (the switch to bootloader mode earlier may have failed).");
    char head[15];
    M_mem_copy(head, data, 14);
    head[14] = '\0';
    if (!M_str_caseeq(head, "Bootloader FW "))
        return fail(err, errlen, "Incorrect initial string in bootloader status response");
    // Low byte first: 00 08 gives 2048. Refusing anything below 1024 also keeps zero out of the
    // divisions in fw_block_req.
    uint32_t b = static_cast<uint32_t>(data[22]) | (static_cast<uint32_t>(data[23]) << 8);
    if (b < 1024 || b % 1024 != 0)
        return fail(err, errlen, "Invalid block size in bootloader status response");
    // Allocated only after the last check, so no failure path has to free it; the eighth, zeroed
    // byte terminates a full seven-character version.
    char *v = static_cast<char *>(M_malloc_zero(8));
    M_mem_copy(v, data + 15, 7);
    for (size_t i = 0; i < 7; i++)
        if (v[i] == '\0')
            break;
    *block_size = b;
    *version    = v;
    return true;
}

M_state_machine_t *QX_augusta_flow_fw_start(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "start reboot into bootloader mode", k_flags);
    // State numbers run from 1 to 6 across the three machines, and the handlers compare against or
    // set 2, 5 and 6 literally, so renumbering means changing both places.
    add_state(m, 1, "Sending start update command", fw_start_req);
    add_state(m, 2, "Receiving start update ack", fw_start_recv);
    return m;
}

M_state_machine_t *QX_augusta_flow_fw_verify_bootloader(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "verify that reboot into bootloader mode worked", k_flags);
    add_state(m, 3, "Requesting bootloader status", bl_status_req);
    add_state(m, 4, "Receiving bootloader status", bl_status_recv);
    return m;
}

// Two states that alternate, one request and one acknowledgement per block, until fw_block_recv
// finds the whole file sent.
M_state_machine_t *QX_augusta_flow_fw_update(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "update firmware", k_flags);
    add_state(m, 5, "Sending data block", fw_block_req);
    add_state(m, 6, "Receiving send data block ack", fw_block_recv);
    return m;
}

} // extern "C"
