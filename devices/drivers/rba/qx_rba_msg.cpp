// Message layer of the RBA and UPP drivers: "NN." messages taken off the
// framing layer's received list, replies and ACK waits, "62." file chunks
// and "91." print chunks. One source for both variants.
#include "devices/drivers/rba/qx_rba.h"
#include "devices/drivers/rba/qx_rba_int.hpp"

#include <quarnix/base.h>

#include <cstring>

namespace zorvane::rba {

namespace {

// Reads terminal messages from the framing layer and queues outgoing file and print data in
// chunks. get_message takes one entry and strips its type number, get_response repeats that until
// the wanted type turns up, and get_ack looks at the received list itself to find a lone ACK. For
// sending, a prepare function leaves the data in the device's driver_store, and each call of the
// matching add function queues one chunk and shortens what is stored. The exported functions run
// the shared code as the rba variant.
constexpr unsigned char ACK = 0x06;
constexpr unsigned char FS  = 0x1C;

// The messaging pointer is cast only when the type says ACK/NAK framing; for other types the
// result is null.
QX_messaging_fan_t *fan_of(QX_dev_t *dev)
{
    if (dev == nullptr || dev->messaging_type != QX_MESSAGING_ACKNAK)
        return nullptr;
    return static_cast<QX_messaging_fan_t *>(dev->messaging);
}

bool ends_with_ci(const char *s, const char *suffix)
{
    size_t a = M_str_len(s);
    size_t b = M_str_len(suffix);
    return a >= b && M_str_caseeq(s + a - b, suffix);
}

} // namespace

// A message "62.0" gives id 62 and a parser holding "0". With nothing usable the result is null
// and *id stays -1. *acked is set if an ACK was met on the way, even when no message follows, so
// callers must check it apart from the result.
M_parser_t *get_message(QX_dev_t *dev, int64_t *id, bool *acked)
{
    if (dev == nullptr || id == nullptr || dev->driver_data == nullptr)
        return nullptr;
    *id = -1;
    if (acked != nullptr)
        *acked = false;
    for (;;) {
        bool        ack = false;
        M_parser_t *p   = QX_messaging_fan_get_message(dev, &ack);
        if (ack && acked != nullptr)
            *acked = true;
        if (p == nullptr) {
            // One ACK per call of the framing layer: keep going while entries
            // remain behind it.
            if (ack && QX_messaging_fan_has_read_messages(dev))
                continue;
            return nullptr;
        }
        size_t        len = M_parser_len(p);
        unsigned char d[2];
        if (len < 2 || !M_parser_peek_bytes(p, 2, d) || !M_chr_isdigit(static_cast<char>(d[0])) ||
            !M_chr_isdigit(static_cast<char>(d[1]))) {
            // The entry is dropped and null returned without trying the next one, which is why
            // get_response asks whether more entries remain. Only the size is logged.
            QX_dev_log(dev, 2, "Message type missing: Data was dropped (%zu bytes).", len);
            M_parser_destroy(p);
            return nullptr;
        }
        *id = (d[0] - '0') * 10 + (d[1] - '0');
        // A bare two-digit message has no separator to remove and leaves an empty parser.
        M_parser_consume(p, len >= 3 ? 3 : 2);
        return p;
    }
}

// Logs the type and size but not the content, and stays silent for an empty body or a negative id.
void log_unexpected(QX_dev_t *dev, int64_t id, size_t length, bool sub)
{
    if (dev == nullptr || id < 0 || length == 0)
        return;
    QX_dev_log(dev, 4, "Received unexpected response %stype '%lld' (%zu bytes)", sub ? "sub-" : "",
               static_cast<long long>(id), length);
}

// Messages of other types are logged and destroyed on the way to the wanted one, so they cannot be
// fetched later. A negative wanted matches nothing and drains the list.
M_parser_t *get_response(QX_dev_t *dev, int64_t wanted, bool *acked)
{
    if (acked != nullptr)
        *acked = false;
    if (dev == nullptr)
        return nullptr;
    for (;;) {
        int64_t     id  = -1;
        bool        ack = false;
        M_parser_t *p   = get_message(dev, &id, &ack);
        if (ack && acked != nullptr)
            *acked = true;
        if (p == nullptr) {
            // A dropped message without an id: look further while entries remain.
            if (QX_messaging_fan_has_read_messages(dev))
                continue;
            return nullptr;
        }
        if (wanted >= 0 && id == wanted)
            return p;
        log_unexpected(dev, id, M_parser_len(p), false);
        M_parser_destroy(p);
    }
}

// With a message, an ACK and a second message queued, the first message is dropped, the ACK is
// taken and the second message stays.
bool get_ack(QX_dev_t *dev)
{
    // Messages ahead of the ACK are unexpected and dropped; whatever came
    // after it (even in the same read) stays queued for the next state.
    QX_messaging_fan_t *fan = fan_of(dev);
    if (fan == nullptr || dev->driver_data == nullptr)
        return false;
    while (M_list_bin_len(fan->received) != 0) {
        size_t               n = 0;
        const unsigned char *e = M_list_bin_at(fan->received, 0, &n);
        // Requiring a length of 1 keeps a longer entry that merely begins with 0x06 from passing
        // as an ACK.
        if (n == 1 && e[0] == ACK) {
            size_t         len = 0;
            unsigned char *t   = M_list_bin_take_first(fan->received, &len);
            M_free(t);
            return true;
        }
        int64_t     id = -1;
        M_parser_t *p  = get_message(dev, &id, nullptr);
        if (p != nullptr) {
            log_unexpected(dev, id, M_parser_len(p), false);
            M_parser_destroy(p);
        }
    }
    return false;
}

// Bytes below 0x20 become 0xFF and the byte plus 0x20, and 0xFF is doubled: 41 1C FF turns into 41
// FF 3C FF FF. No control byte such as FS is left in the output, and what follows an escape tells
// the two cases apart. Null or empty input gives an empty parser, not null.
M_parser_t *encode_8bit(const unsigned char *bytes, size_t length)
{
    M_parser_t *out = M_parser_create(0);
    if (bytes == nullptr || length == 0)
        return out;
    // At most two bytes out for each byte in, written straight into the parser.
    size_t         room = length * 2;
    unsigned char *w    = M_parser_direct_write_start(out, &room);
    size_t         o    = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = bytes[i];
        if (c >= 0x20 && c != 0xFF) {
            w[o++] = c;
            continue;
        }
        w[o++] = 0xFF;
        w[o++] = static_cast<unsigned char>(c == 0xFF ? 0xFF : c + 0x20);
    }
    // Only the o bytes really written are kept of the room reserved for the worst case.
    M_parser_direct_write_end(out, o);
    return out;
}

namespace {

void parser_free(void *p)
{
    M_parser_destroy(static_cast<M_parser_t *>(p));
}

// The parser still belongs to driver_store; callers consume from it but must not destroy it.
M_parser_t *data_of(QX_dev_t *dev)
{
    void *p = nullptr;
    if (dev == nullptr || dev->driver_store == nullptr ||
        !M_hash_multi_u64_get_vp(dev->driver_store, QX_RBA_PARAM_DATA, &p))
        return nullptr;
    return static_cast<M_parser_t *>(p);
}

// A key that is not stored reads as false.
bool store_bool(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    M_hash_multi_u64_get_bool(dev->driver_store, key, &v);
    return v;
}

} // namespace

// Stores what add_upload_message needs later: the package flags, the name to send and the encoded
// bytes. For rba only .ogz, .tgz and .pgz names count as packages, for upp every file does; the
// suffix check ignores case.
bool prepare_upload(QX_dev_t *dev, variant v, const unsigned char *bytes, size_t length, const char *name)
{
    if (dev == nullptr || dev->driver_store == nullptr || name == nullptr || name[0] == '\0')
        return false;
    bool ogz = ends_with_ci(name, ".ogz");
    bool tgz = ends_with_ci(name, ".tgz");
    bool pkg = v == variant::upp || ogz || tgz || ends_with_ci(name, ".pgz");
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_RBA_PARAM_FILE_OGZ, ogz);
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_RBA_PARAM_FILE_PACKAGE, pkg);
    M_hash_multi_u64_insert_bool(dev->driver_store, QX_RBA_PARAM_FILE_TGZ, tgz);
    if (tgz) {
        // The caller's name is used only to spot the .tgz suffix; the terminal is sent this fixed
        // name.
        M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_FILENAME, "RECTANGLEDP.TGZ");
    } else {
        char *upper = M_strdup_upper(name);
        M_hash_multi_u64_insert_str(dev->driver_store, QX_RBA_PARAM_FILENAME, upper);
        M_free(upper);
    }
    // Encoding comes before chunking, so chunk sizes and the logged totals count encoded bytes.
    M_parser_t *enc = encode_8bit(bytes, length);
    QX_dev_log(dev, 32, "UPLOAD total bytes: %zu", M_parser_len(enc));
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_DATA, enc, parser_free);
    return true;
}

// Counts data bytes per chunk, without the header. The rba branch reads dev unchecked;
// add_upload_message calls this only after data_of has accepted the device.
size_t upload_chunk_size(QX_dev_t *dev, variant v)
{
    if (v == variant::upp)
        return 8000;
    auto *priv = static_cast<QX_dev_rba_t *>(dev->driver_data);
    if (dev->conn_type == QX_CONN_SERIAL && priv != nullptr && priv->firmware < 160003)
        return 247;
    return 4000;
}

// Returns 0 while data remains and 1 when nothing is left. With 4000-byte chunks, a 12-character
// name and 9000 encoded bytes, the calls send 3988 bytes flagged '1', 4000 flagged '2' and 1012
// flagged '3'.
int add_upload_message(QX_dev_t *dev, variant v)
{
    M_parser_t *data = data_of(dev);
    if (data == nullptr || M_parser_len(data) == 0)
        return 1;
    size_t      S    = upload_chunk_size(dev, v);
    size_t      L    = M_parser_len(data);
    const char *name = nullptr;
    // A stored file name marks the first chunk; it is removed once that chunk is queued, so later
    // calls take the other branch.
    bool        first = M_hash_multi_u64_get_str(dev->driver_store, QX_RBA_PARAM_FILENAME, &name) && name != nullptr;
    uint64_t    counter = 1;
    M_buf_t    *b       = M_buf_create();
    M_buf_add_str(b, "62.");
    size_t take = 0;
    if (first) {
        M_buf_add_byte(b, L + 47 >= S ? '1' : '0');
        counter = 1;
        // The name and its FS share the chunk with the data.
        size_t nl = M_str_len(name);
        // The comparison keeps the unsigned subtraction from wrapping when the name is longer than
        // a chunk.
        take      = S > nl ? S - nl : 0;
    } else {
        M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_CHUNK, &counter);
        M_buf_add_byte(b, L <= S ? '3' : '2');
        take = S;
    }
    M_buf_add_byte(b, '8');
    // The number has two digits and skips 00: after 99 the stored counter is 100, which gives 0
    // and is sent as 01.
    uint64_t written = counter % 100;
    if (written == 0)
        written = 1;
    M_buf_add_uint_just(b, written, 2);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_CHUNK, written + 1);
    M_buf_add_str(b, "0000");
    M_buf_add_byte(b, store_bool(dev, QX_RBA_PARAM_FILE_PACKAGE) ? '0' : '1');
    M_buf_add_byte(b, '1');
    if (first) {
        M_buf_add_str(b, name);
        M_buf_add_byte(b, FS);
    }
    if (take > L)
        take = L;
    M_buf_add_bytes(b, M_parser_peek(data), take);
    M_parser_consume(data, take);
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
    QX_dev_log(dev, 32, "UPLOAD bytes remaining: %zu", M_parser_len(data));
    M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_FILENAME, true);
    if (M_parser_len(data) != 0)
        return 0;
    // With the entry gone, a further call finds no data and returns 1 without queueing a message.
    M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_DATA, true);
    return 1;
}

// Unlike an upload, print data is stored as given, without escaping. Empty input stores an empty
// parser, for which add_print_message returns 1 at once.
bool prepare_print(QX_dev_t *dev, const unsigned char *bytes, size_t length)
{
    if (dev == nullptr || dev->driver_store == nullptr)
        return false;
    M_parser_t *p = M_parser_create(0);
    if (bytes != nullptr && length != 0)
        M_parser_append(p, bytes, length);
    M_hash_multi_u64_insert_vp(dev->driver_store, QX_RBA_PARAM_DATA, p, parser_free);
    return true;
}

// Returns 0 while data remains and 1 at the end, like the upload. Starting from a stored chunk
// value of 0, 2500 bytes go out as 1015 flagged '1', 1015 flagged '2' and 470 flagged '3'.
int add_print_message(QX_dev_t *dev)
{
    constexpr size_t MAX  = 1015;
    M_parser_t      *data = data_of(dev);
    if (data == nullptr || M_parser_len(data) == 0)
        return 1;
    size_t   L       = M_parser_len(data);
    uint64_t started = 0;
    M_hash_multi_u64_get_uint(dev->driver_store, QX_RBA_PARAM_CHUNK, &started);
    char flag = started == 0 ? (L <= MAX ? '0' : '1') : (L <= MAX ? '3' : '2');
    M_buf_t *b = M_buf_create();
    M_buf_add_str(b, "91.");
    M_buf_add_byte(b, static_cast<unsigned char>(flag));
    size_t take = L < MAX ? L : MAX;
    M_buf_add_bytes(b, M_parser_peek(data), take);
    M_parser_consume(data, take);
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(b)), M_buf_len(b));
    M_buf_cancel(b);
    // Here the value only marks that printing has started; it is not a running count as in an
    // upload.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_RBA_PARAM_CHUNK, 1);
    if (M_parser_len(data) != 0)
        return 0;
    M_hash_multi_u64_remove(dev->driver_store, QX_RBA_PARAM_DATA, true);
    return 1;
}

} // namespace zorvane::rba

using namespace zorvane::rba;

extern "C" {

M_parser_t *QX_dev_rba_get_message(QX_dev_t *dev, int64_t *id, bool *acked) { return get_message(dev, id, acked); }
M_parser_t *QX_dev_rba_get_response(QX_dev_t *dev, int64_t w, bool *acked) { return get_response(dev, w, acked); }
bool        QX_dev_rba_get_ack(QX_dev_t *dev) { return get_ack(dev); }
void QX_rba_log_unexpected_response(QX_dev_t *dev, int64_t id, size_t n, bool sub) { log_unexpected(dev, id, n, sub); }
M_parser_t *QX_dev_rba_encode_8bit(const unsigned char *b, size_t n) { return encode_8bit(b, n); }

bool QX_dev_rba_prepare_file_upload_data(QX_dev_t *dev, const unsigned char *b, size_t n, const char *name)
{
    return prepare_upload(dev, variant::rba, b, n, name);
}
int  QX_dev_rba_add_file_upload_message(QX_dev_t *dev) { return add_upload_message(dev, variant::rba); }
bool QX_dev_rba_prepare_print_data(QX_dev_t *dev, const unsigned char *b, size_t n) { return prepare_print(dev, b, n); }
int  QX_dev_rba_add_print_message(QX_dev_t *dev) { return add_print_message(dev); }

} // extern "C"
