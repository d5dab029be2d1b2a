// Firmware update of the Spectrum Pro (its K21 hub or its Maxq1050
// processor, chosen by the file name) and of its SmartPIN L100 PIN pad
// (through command passthrough, into the PIN pad's bootloader).
//
// Neither file carries anything the host could verify (no checksum or
// signature is known to the host): the host checks sizes, names and the
// header fields, and the authenticity of the image rests with the
// bootloaders, whose verdicts (NAKs) end the update with their text.
//
// SmartPIN L100 file layout (the one the ID TECH bootloader reads):
//   0      64       file header; bytes 18 to 21: load address, big endian
//   64     256      header block 1 (01 len "Version..." 02 len "SmartPIN L100...")
//   320    256      header block 2
//   576    F - 832  data, a whole number of bootloader blocks
//   F-256  256      footer block
#include "devices/drivers/idtech/sppro_flow/qx_sppro_pinpad_int.hpp"

#include "devices/drivers/idtech/qx_augusta.h"

#include <quarnix/base.h>

using namespace zorvane::spectrum;

namespace {

// The reader takes block 0 as 256 bytes and later blocks of up to 4096. Block numbers travel in
// two bytes, so 65535 is the last one that fits, which caps a file at 256 + 65535 * 4096 =
// 268431616 bytes.
constexpr uint64_t k_block0     = 256;
constexpr uint64_t k_block      = 4096;
constexpr uint64_t k_max_blocks = 65535;
constexpr size_t   k_pp_header  = 64;
constexpr size_t   k_pp_small   = 256;
// What is not data in a PIN pad file: the 64 byte file header, two header blocks and the footer
// block of 256 bytes each (64 + 3 * 256).
constexpr size_t   k_pp_extra   = 832;

// Callers must not free the result; it is null when there is no store or no image in it. The
// parser also records the progress: the block steps consume it and the ACK steps loop until it is
// empty.
M_parser_t *fw_data(QX_dev_t *dev)
{
    void *v = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_vp(dev->driver_store, QX_SP_KEY_FW_DATA, &v))
        return nullptr;
    return static_cast<M_parser_t *>(v);
}

// Appends v as n little endian bytes in hex digits: 10000 (0x2710) with n = 4 becomes "10270000".
// The scratch array holds four bytes, so n must not exceed 4.
void add_le(M_buf_t *b, uint64_t v, size_t n)
{
    unsigned char bytes[4];
    for (size_t i = 0; i < n; i++)
        bytes[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
    M_buf_add_str_hex(b, bytes, n);
}

// Same byte order as add_le, but as raw bytes for the block messages, which are not built as hex:
// 4100 with n = 2 appends 04 10.
void put_le(M_buf_t *b, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        M_buf_add_byte(b, static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}

// ---- reader ----

status_t rd_start(void *data, uint64_t *next)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *file = fw_data(dev);
    const char *name = get_str(dev, QX_SP_KEY_FW_NAME);
    // A missing image counts as size 0, which the check below refuses as partial or empty, so it
    // needs no test of its own.
    size_t      size = file != nullptr ? M_parser_len(file) : 0;
    int         tgt  = 0;
    const char *err  = QX_spectrum_pro_check_reader_fw(name, size, &tgt);
    if (err != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "%s", err);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, tgt == 0 ? "Updating firmware for K21 Hub (Spectrum Pro)"
                                          : "Updating firmware for Maxq1050 processor (Spectrum Pro)");
    // Later steps know the target from these keys alone: the command byte opens each request and
    // the reply byte is what the ACK steps expect. The counter restarts at 0, whatever an earlier
    // update left there.
    put_str(dev, QX_SP_KEY_FW_CMD, tgt == 0 ? "72" : "76");
    put_uint(dev, QX_SP_KEY_FW_REPLY, tgt == 0 ? 0x27 : 0x67);
    put_int(dev, QX_SP_KEY_FW_BLOCK, 0);

    const char *end  = M_str_str(name, ".BIN");
    size_t      slen = end != nullptr ? static_cast<size_t>(end - name) : 0;
    M_buf_t    *body = M_buf_create();
    // The name goes without its suffix, behind its length: "SP K21 APP V1.00.001.BIN" gives 20,
    // sent as 1400, and then 40 hex digits.
    add_le(body, slen, 2);
    M_buf_add_str_hex(body, name, slen);
    M_buf_add_str(body, "01000000000400");
    add_le(body, size, 4);
    char *hex = M_buf_finish_str(body, nullptr);
    char  cmd[8];
    M_snprintf(cmd, sizeof(cmd), "%s4680", get_str(dev, QX_SP_KEY_FW_CMD));
    QX_spectrum_pro_send_standard_request_ex(dev, next, cmd, hex, 3, 1000, 4000);
    M_free(hex);
    return NEXT;
}

unsigned char reply_byte(QX_dev_t *dev) { return static_cast<unsigned char>(get_uint(dev, QX_SP_KEY_FW_REPLY)); }

status_t rd_start_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    // The 2 is this step's own id in the flow, as 4 and 6 are in the later ACK steps; they have to
    // follow when states are renumbered.
    return QX_spectrum_pro_receive_response_ignore_body(dev, next, reply_byte(dev), 0x80, "receive start update ack",
                                                        nullptr, 0, 2, nullptr);
}

status_t rd_block(void *data, uint64_t *)
{
    QX_dev_t   *dev   = dev_of(data);
    M_parser_t *file  = fw_data(dev);
    int64_t     block = get_int(dev, QX_SP_KEY_FW_BLOCK, 0);
    size_t      left  = file != nullptr ? M_parser_len(file) : 0;
    // Block 0 must be a full 256 bytes, while the last block may be short. Nothing left here means
    // a missing or empty image, since rd_block_ack comes back only while bytes remain.
    if (left == 0 || (block == 0 && left < k_block0)) {
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "firmware file upload ended unexpectedly");
        return ERROR;
    }
    // The total is not stored but rebuilt from what was sent and what is left. At block 3 of a
    // 10000 byte file, sent is 256 + 2 * 4096 = 8448 and left is 1552.
    uint64_t sent  = block == 0 ? 0 : k_block0 + static_cast<uint64_t>(block - 1) * k_block;
    uint64_t total = sent + left;
    size_t   n     = block == 0 ? k_block0 : M_MIN(left, static_cast<size_t>(k_block));
    // Adding 3839 (4095 - 256) rounds up the count of blocks after block 0: (10000 + 3839) / 4096
    // = 3, so the log runs from "0 of 3" to "3 of 3".
    QX_dev_log(dev, QX_LOG_INFO, "Sending firmware data block %d of %d", static_cast<int>(block),
               static_cast<int>((total + 3839) / 4096));
    // Command, body length, block number, data length and data, built as
    // bytes: a block is sent as it is, without a round trip through hex.
    M_buf_t *msg = M_buf_create();
    M_buf_add_byte(msg, M_str_eq(get_str(dev, QX_SP_KEY_FW_CMD), "72") ? 0x72 : 0x76);
    M_buf_add_byte(msg, 0x46);
    M_buf_add_byte(msg, 0x81);
    // The body length covers the block number and the data length, two bytes each, besides the
    // data: 4096 bytes of data give 4100.
    put_le(msg, n + 4, 2);
    put_le(msg, static_cast<uint64_t>(block), 2);
    put_le(msg, n, 2);
    M_buf_add_bytes(msg, M_parser_peek(file), n);
    // The bytes are consumed on sending, not on the ACK, and the counter moves with them. Running
    // this step again would therefore send the next block, never repeat the last one.
    M_parser_consume(file, n);
    QX_spectrum_pro_send_request_bytes(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(msg)), M_buf_len(msg),
                                       3, 1500, 6000, 0);
    M_buf_cancel(msg);
    put_int(dev, QX_SP_KEY_FW_BLOCK, block + 1);
    return NEXT;
}

status_t rd_block_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = QX_spectrum_pro_receive_empty_response(dev, next, reply_byte(dev), 0x81, "receive send block ack",
                                                           nullptr, 0, 4);
    // Back to rd_block (state 3) while bytes remain; with the image used up, the flow falls
    // through to the finish command.
    if (st == NEXT && fw_data(dev) != nullptr && M_parser_len(fw_data(dev)) != 0)
        *next = 3;
    return st;
}

status_t rd_finish(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    char      cmd[8];
    M_snprintf(cmd, sizeof(cmd), "%s4682", get_str(dev, QX_SP_KEY_FW_CMD));
    // Finishing gets far longer times than the start command, 60000 and 240000 against 1000 and
    // 4000.
    return QX_spectrum_pro_send_standard_request_ex(dev, next, cmd, "", 3, 60000, 240000);
}

status_t rd_finish_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = QX_spectrum_pro_receive_empty_response(dev, next, reply_byte(dev), 0x82,
                                                           "receive finish update ack", nullptr, 0, 6);
    // The delay starts only once the finish is accepted; wait_force then holds the flow for these
    // 1500 ms.
    if (st == NEXT)
        force_delay(dev, 1500);
    return st;
}

status_t wait_force(void *data, uint64_t *) { return force_delay_running(dev_of(data)) ? WAIT : NEXT; }

// ---- SmartPIN L100 ----

status_t pp_check(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    M_parser_t *file = fw_data(dev);
    char        err[256];
    char       *version = nullptr;
    // The text returned may lie in err, so that buffer has to live until it is logged. The version
    // is a heap string, set only on success and freed here.
    const char *e       = QX_spectrum_pro_check_pinpad_fw(file != nullptr ? M_parser_peek(file) : nullptr,
                                                          file != nullptr ? M_parser_len(file) : 0, err, sizeof(err),
                                                          &version);
    if (e != nullptr) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "%s", e);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Loading SmartPIN L100 firmware: %s", version);
    M_free(version);
    return NEXT;
}

status_t pp_start(void *data, uint64_t *)
{
    return QX_spectrum_pro_send_pinpad_request(dev_of(data), "78467A495246570000000000000000", 3, 1000, 4000, 0);
}

status_t pp_start_ack(void *data, uint64_t *) { return take_ack(dev_of(data), "receive start update ack"); }

status_t pp_status_req(void *data, uint64_t *)
{
    QX_dev_t *dev = dev_of(data);
    return QX_spectrum_pro_send_pinpad_request(dev, "784601", QX_messaging_idtech_get_max_resends(sp(dev)->messenger),
                                               0, 4000, 0);
}

status_t pp_status(void *data, uint64_t *)
{
    QX_dev_t   *dev = dev_of(data);
    M_parser_t *msg = nullptr;
    // While the reply is outstanding its status is passed on and msg stays untouched. After NEXT
    // the message belongs to this step, which destroys it once the status is decoded.
    status_t    st  = take_pinpad_reply(dev, "receive bootloader status", nullptr, 0, nullptr, 0, &msg, nullptr);
    if (st != NEXT)
        return st;
    uint32_t block   = 0;
    char    *version = nullptr;
    char     err[160];
    bool     ok = QX_augusta_fw_check_status(M_parser_peek(msg), M_parser_len(msg), &block, &version, err, sizeof(err));
    M_parser_destroy(msg);
    if (!ok) {
        // The version comes before the block size in the status.
        if (version != nullptr)
            QX_dev_log(dev, QX_LOG_INFO, "Loading SmartPIN L100 using bootloader version %s", version);
        M_free(version);
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s", err);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_INFO, "Loading SmartPIN L100 using bootloader version %s", version);
    M_free(version);
    M_parser_t          *file = fw_data(dev);
    // The images pp_check lets through are longer than 832 bytes, so the subtraction below cannot
    // wrap. That check assumed blocks of 1024; this one uses the size the bootloader reports.
    size_t               size = M_parser_len(file);
    // A block size that does not divide the data would make the last data
    // block read past them into the footer and beyond the file.
    if ((size - k_pp_extra) % block != 0) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR,
                            "firmware data (%zu bytes) is not a whole number of bootloader blocks of %u bytes",
                            size - k_pp_extra, block);
        return ERROR;
    }
    // The load address has to be read before the file header is consumed below. Bytes 08 00 40 00
    // give 0x08004000.
    const unsigned char *h    = M_parser_peek(file);
    uint64_t             addr = (static_cast<uint64_t>(h[18]) << 24) | (static_cast<uint64_t>(h[19]) << 16) |
                    (static_cast<uint64_t>(h[20]) << 8) | h[21];
    // The counter tells pp_block what to send: -2 and -1 are the header blocks, 0 and up the data
    // blocks, and the value after the last data block is the footer.
    put_int(dev, QX_SP_KEY_FW_BLOCK, -2);
    put_uint(dev, QX_SP_KEY_FW_BLOCKSIZE, block);
    put_uint(dev, QX_SP_KEY_FW_ADDR, addr);
    M_parser_consume(file, k_pp_header);
    return NEXT;
}

status_t pp_block(void *data, uint64_t *)
{
    QX_dev_t   *dev     = dev_of(data);
    M_parser_t *file    = fw_data(dev);
    int64_t     counter = get_int(dev, QX_SP_KEY_FW_BLOCK, -2);
    uint64_t    bsize   = get_uint(dev, QX_SP_KEY_FW_BLOCKSIZE, 1024);
    uint64_t    addr    = get_uint(dev, QX_SP_KEY_FW_ADDR);
    size_t      left    = file != nullptr ? M_parser_len(file) : 0;
    // Data blocks still to come, counted from what is left after them.
    uint64_t    n_total = 0;
    {
        // (size - 832) / B, from the offset reached: data blocks already
        // sent plus those left before the footer.
        uint64_t sent_data = counter > 0 ? static_cast<uint64_t>(counter) * bsize : 0;
        // Header blocks still to be sent are part of left as well, so they come off together with
        // the footer. A rest too short for both gives 0 data bytes instead of wrapping.
        uint64_t before    = counter < 0 ? static_cast<uint64_t>(-counter) * k_pp_small : 0;
        uint64_t data_left = left >= k_pp_small + before ? left - k_pp_small - before : 0;
        // For a file of 4928 bytes and blocks of 1024, counter 2 has sent_data = 2048, left = 2304
        // and data_left = 2048, which makes 4. The total stays 4 from block to block, so counter 4
        // is the footer.
        n_total            = (sent_data + data_left + bsize - 1) / bsize;
    }
    M_buf_t *b = M_buf_create();
    // A message is this byte, a four byte little endian address and the data. Header blocks use
    // the addresses 0 and 1, the footer 0xFFFFFFFF, and data blocks their load address.
    M_buf_add_byte(b, 0x42);
    size_t n = 0;
    if (counter < 0) {
        QX_dev_log(dev, QX_LOG_INFO, "Sending firmware header block %d of 2", static_cast<int>(counter + 3));
        put_le(b, counter == -2 ? 0 : 1, 4);
        n = k_pp_small;
    } else if (static_cast<uint64_t>(counter) < n_total) {
        QX_dev_log(dev, QX_LOG_INFO, "Sending firmware data block %d of %d", static_cast<int>(counter + 1),
                   static_cast<int>(n_total));
        put_le(b, addr, 4);
        n = static_cast<size_t>(bsize);
        // The next data block continues where this one ends: after 0x08004000 comes 0x08004400
        // with blocks of 1024.
        put_uint(dev, QX_SP_KEY_FW_ADDR, addr + bsize);
    } else {
        QX_dev_log(dev, QX_LOG_INFO, "Sending firmware footer block and verifying firmware integrity");
        put_le(b, 0xFFFFFFFF, 4);
        n = k_pp_small;
        // Exactly the footer must be left. If not, counter and image disagree, and the update
        // stops before the footer goes out.
        if (left != k_pp_small) {
            M_buf_cancel(b);
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL,
                                "size inconsistency after final firmware block, possible software bug");
            return ERROR;
        }
    }
    // Keeps header and data blocks from reading past the image; it also catches a missing image,
    // for which left is 0.
    if (n > left) {
        M_buf_cancel(b);
        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL,
                            "size inconsistency after final firmware block, possible software bug");
        return ERROR;
    }
    M_buf_add_bytes(b, M_parser_peek(file), n);
    M_parser_consume(file, n);
    put_int(dev, QX_SP_KEY_FW_BLOCK, counter + 1);
    QX_spectrum_pro_send_request_bytes(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b), 3,
                                       3000, 12000, 0);
    M_buf_cancel(b);
    return NEXT;
}

status_t pp_block_ack(void *data, uint64_t *next)
{
    QX_dev_t *dev = dev_of(data);
    status_t  st  = take_ack(dev, "receive send block ack");
    // Back to pp_block (state 5) until the footer has emptied the parser.
    if (st == NEXT && fw_data(dev) != nullptr && M_parser_len(fw_data(dev)) != 0)
        *next = 5;
    return st;
}

// Reads a tag byte, a length byte and the value at *pos and moves *pos behind them: 01 07
// "Version" at 0 leaves it at 9. The result is 1 for a wrong or missing tag, 2 for a missing
// length, 3 for a value that is empty or runs past blen. On 0, *out is a heap copy the caller
// frees.
int pp_field(const unsigned char *blk, size_t blen, size_t *pos, unsigned char tag, char **out)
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
    *out = M_strdup_max(reinterpret_cast<const char *>(blk + *pos), n);
    *pos += n;
    return 0;
}

} // namespace

extern "C" {

// Returns null for an acceptable file, else a constant text. *target becomes 0 for K21 and 1 for
// MAX, and is 0 after a refusal.
const char *QX_spectrum_pro_check_reader_fw(const char *name, size_t size, int *target)
{
    if (target != nullptr)
        *target = 0;
    if (static_cast<uint64_t>(size) >= (1ULL << 32))
        return "invalid firmware file, file too large (> 4GiB total size)";
    // Exactly 256 bytes is refused too, as at least one byte must follow block 0.
    if (size <= k_block0)
        return "invalid firmware file, file is partial or empty";
    if (static_cast<uint64_t>(size) > k_block0 + k_max_blocks * k_block)
        return "invalid firmware file, file too large (too many 4KiB blocks)";
    int t = -1;
    if (M_str_caseeq_start(name, "SP K21 APP V"))
        t = 0;
    else if (M_str_caseeq_start(name, "SP MAX APP V"))
        t = 1;
    if (t < 0)
        return "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] is K21 or MAX";
    if (target != nullptr)
        *target = t;
    return nullptr;
}

// Returns null on success, and then *version is the caller's to free. A wrong device name is
// reported in err, so that result lives only as long as the caller's buffer.
const char *QX_spectrum_pro_check_pinpad_fw(const unsigned char *data, size_t len, char *err, size_t errlen,
                                            char **version)
{
    if (version != nullptr)
        *version = nullptr;
    // At least one data block is required: 832 bytes are refused and 1856 is the smallest size
    // accepted.
    if (data == nullptr || len <= k_pp_extra || (len - k_pp_extra) % 1024 != 0)
        return "invalid firmware file, file is truncated or wrong format";
    const unsigned char *blk = data + k_pp_header;
    size_t               pos = 0;
    char                *ver = nullptr;
    switch (pp_field(blk, k_pp_small, &pos, 0x01, &ver)) {
        case 1:
            return "invalid firmware file, wrong format for firmware version field";
        case 2:
            return "invalid firmware file, couldn't read length of firmware version string";
        case 3:
            return "invalid firmware file, couldn't read firmware version";
        default:
            break;
    }
    if (!M_str_caseeq_start(ver, "Version")) {
        M_free(ver);
        return "invalid firmware file, couldn't read firmware version";
    }
    char *name = nullptr;
    // Parsing goes on where the version field ended, so the device name must follow it directly.
    // From here on each refusal has to free ver.
    int   rc   = pp_field(blk, k_pp_small, &pos, 0x02, &name);
    if (rc != 0) {
        M_free(ver);
        return rc == 1   ? "invalid firmware file, wrong format for device name field"
               : rc == 2 ? "invalid firmware file, couldn't read length of device name string"
                         : "invalid firmware file, couldn't read device name";
    }
    if (!M_str_caseeq_start(name, "SmartPIN L100")) {
        M_snprintf(err, errlen, "invalid firmware file, device name was '%s', expected 'SmartPIN L100'", name);
        M_free(name);
        M_free(ver);
        return err;
    }
    M_free(name);
    if (version != nullptr)
        *version = ver;
    else
        M_free(ver);
    return nullptr;
}

M_state_machine_t *QX_spectrum_pro_flow_update_fw(void)
{
    // The ids are part of the logic: rd_block_ack jumps to 3 to repeat the pair 3 and 4 for each
    // block.
    M_state_machine_t *m = M_state_machine_create(0, "update firmware", k_flags);
    add_state(m, 1, "Sending start update command", rd_start);
    add_state(m, 2, "Receiving start update ack", rd_start_ack);
    add_state(m, 3, "Sending data block", rd_block);
    add_state(m, 4, "Receiving send data block ack", rd_block_ack);
    add_state(m, 5, "Sending finish update command", rd_finish);
    add_state(m, 6, "Receiving finish update command ack", rd_finish_ack);
    add_state(m, 7, "Waiting for update to finish processing", wait_force);
    return m;
}

M_state_machine_t *QX_spectrum_pro_flow_pinpad_update_fw(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "update pinpad firmware", k_flags_cleanup);
    // Every check of the file runs before anything goes to the reader.
    add_state(m, 9, "checking firmware file", pp_check);
    // States run in the order they are added, not by id, so the check with id 9 comes first and
    // passthrough is on before the first PIN pad command. The pair 5 and 6 repeats through the
    // jump in pp_block_ack.
    add_passthrough(m, 7, 8);
    add_state(m, 1, "sending start update command", pp_start);
    add_state(m, 2, "receiving start update ack", pp_start_ack);
    add_state(m, 3, "requesting bootloader status", pp_status_req);
    add_state(m, 4, "receiving bootloader status", pp_status);
    add_state(m, 5, "sending data block", pp_block);
    add_state(m, 6, "receiving data block ack", pp_block_ack);
    return m;
}

} // extern "C"
