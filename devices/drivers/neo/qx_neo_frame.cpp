// The "ViVOtech2" frame: building and sending requests, taking replies off
// the device's read parser, and the reader's own display requests (command
// 0x61) that arrive between the replies.
#include "devices/drivers/neo/qx_neo_int.hpp"

#include <zorvane/qz_mask.h>

using namespace zorvane::neo;

namespace {

// Turns commands into checksummed frames queued for the reader, and incoming frames back into
// command, status and body. The send variants all end in neo_send, which checks the size, builds
// with neo_frame_build and queues. neo_receive takes one frame per call from dev->read_parser and
// handles display requests itself, which may queue an answer, change the device's language or end
// the operation. NEXT means done, WAIT that the wanted reply is still to come.
constexpr unsigned char k_prefix[NEO_FRAME_PREFIX_LEN + 1] = {'V', 'i', 'V', 'O', 't', 'e', 'c', 'h', '2', 0x00};

size_t send_limit(QX_dev_t *dev) { return neo_protocol(dev) == NEO_PROTOCOL_AR3 ? NEO_SEND_MAX_AR3 : NEO_SEND_MAX; }

// Empties the whole parser, frames behind a bad one included, since after a framing error no
// boundary is known to resume at.
void drop_input(QX_dev_t *dev)
{
    if (dev->read_parser != nullptr)
        M_parser_consume(dev->read_parser, M_parser_len(dev->read_parser));
}

// A 16-bit little-endian length and the bytes it counts, as a sub-parser;
// NULL when the data is shorter than the length says.
M_parser_t *read_le_field(M_parser_t *p)
{
    // The caller owns the result. Bytes 03 00 61 62 63 give n = 3 and a parser with the last
    // three.
    uint64_t n = 0;
    if (!M_parser_read_uint(p, M_PARSER_INTEGER_LITTLEENDIAN, 2, 0, &n) || M_parser_len(p) < n)
        return nullptr;
    // An empty field gets an empty parser, so that NULL keeps meaning bad data to read_msg61.
    if (n == 0)
        return M_parser_create(M_PARSER_FLAG_NONE);
    return M_parser_read_parser(p, static_cast<size_t>(n));
}

// Owns lines, which the destructor frees however display_request ends. Pass it by reference: a
// copy would destroy the same parser twice.
struct msg61 {
    uint8_t     mode = 0;
    char        lang[16]{};
    M_parser_t *lines = nullptr; // mode 8 and 3 only
    ~msg61() { M_parser_destroy(lines); }
};

// Reads the fields of a display request; false with the reason.
bool read_msg61(M_parser_t *data, msg61 *m, const char **why)
{
    if (M_parser_len(data) == 0) {
        *why = "Missing message data";
        return false;
    }
    M_parser_read_byte(data, &m->mode);
    // Nothing more is read for other modes: they succeed with lang empty and lines NULL.
    if (m->mode != 0x08 && m->mode != 0x03)
        return true;
    // Three counted fields follow in fixed order: one that is ignored, the language code, the
    // lines. The first must still be parsed, as its length tells where the next begins.
    M_parser_t *skip = read_le_field(data);
    if (skip == nullptr) {
        *why = "Bad message data";
        return false;
    }
    M_parser_destroy(skip);
    M_parser_t *lang = read_le_field(data);
    if (lang == nullptr) {
        *why = "Bad message data";
        return false;
    }
    size_t llen = M_parser_len(lang);
    if (llen >= sizeof(m->lang)) {
        M_parser_destroy(lang);
        *why = "Language code too long";
        return false;
    }
    M_parser_read_bytes(lang, llen, reinterpret_cast<unsigned char *>(m->lang));
    m->lang[llen] = '\0';
    M_parser_destroy(lang);
    m->lines = read_le_field(data);
    if (m->lines == nullptr) {
        *why = "Bad message data";
        return false;
    }
    return true;
}

// Answers with a line number of the menu, then returns WAIT, as the reply the caller wants is
// still to come.
status_t language_menu(QX_dev_t *dev, msg61 &m)
{
    QX_dev_log(dev, QX_LOG_DEBUG, "Prompting for language selection");
    size_t       count  = 0;
    M_parser_t **lines  = M_parser_split(m.lines, 0x1C, 0, 0, &count);
    int          cur    = QX_dev_get_current_language(dev);
    int          dflt   = QX_dev_get_default_language(dev);
    unsigned     chosen = 0;
    int          chosen_lang = QX_LANG_ENGLISH;
    int          first_lang  = QX_LANG_ENGLISH;
    for (size_t i = 0; i < count; i++) {
        char code[3] = {0, 0, 0};
        // A line is one leading byte and a two-letter code. A shorter line keeps code empty but
        // still counts, so the numbering stays the reader's.
        if (M_parser_len(lines[i]) >= 3) {
            M_parser_consume(lines[i], 1);
            M_parser_read_bytes(lines[i], 2, reinterpret_cast<unsigned char *>(code));
        }
        int lang = QX_lang_from_string(code);
        QX_dev_log(dev, QX_LOG_DEBUG, "\t%u. %s (%s)", static_cast<unsigned>(i + 1), code, QX_lang_to_string(lang));
        if (i == 0)
            first_lang = lang;
        if (chosen == 0 && (lang == cur || lang == dflt)) {
            chosen      = static_cast<unsigned>(i + 1);
            chosen_lang = lang;
        }
    }
    M_parser_split_free(lines, count);
    if (chosen == 0) {
        chosen      = 1;
        chosen_lang = first_lang;
    }
    unsigned char reply[4] = {0x08, 0x01, 0x00, static_cast<unsigned char>(chosen)};
    if (neo_send(dev, 0x6101, reply, sizeof(reply), "respond to message") != NEXT)
        return ERROR;
    QX_dev_log(dev, QX_LOG_DEBUG, "Chose line %u (%s)", chosen, QX_lang_to_string(chosen_lang));
    // Comes after the reply is queued, so a failed send leaves the language and the results as
    // they were.
    if (chosen_lang != cur) {
        QX_dev_log(dev, QX_LOG_INFO, "Changing preferred language to %s", QX_lang_to_string(chosen_lang));
        M_hash_dict_insert(result_dict(dev), "language", QX_lang_to_string(chosen_lang));
        QX_dev_set_current_language(dev, chosen_lang);
    }
    return WAIT;
}

// The reader's own prompts while it waits for a card to be presented.
bool card_prompt(uint8_t code)
{
    switch (code) {
        case 0x0B: // INSERT/SWIPE CARD
        case 0x0C: // CARD
        case 0x0D: // INSERT CARD
        case 0x23: // WELCOME
        case 0x53: // SWIPE CARD
        case 0x54: // PRESENT CARD
        case 0x55: // PLEASE TAP OR SWIPE CARD
        case 0x56: // INSERT/PRESENT CARD
        case 0x57: // INSERT/PRESENT/SWIPE CARD
            return true;
        default:
            return false;
    }
}

// *prompt: the message only asks for a card (or shows nothing).
status_t message_lines(QX_dev_t *dev, msg61 &m, bool *prompt)
{
    int          lang  = QX_lang_from_string(m.lang);
    size_t       count = 0;
    M_parser_t **lines = M_parser_split(m.lines, 0x1C, 0, 0, &count);
    status_t     st    = WAIT;
    for (size_t i = 0; i < count; i++) {
        size_t n = M_parser_len(lines[i]);
        // A usable line has a first byte with the top bit set, then the message code. Others are
        // passed over; the first usable line decides the outcome and ends the loop.
        if (n <= 1)
            continue;
        const unsigned char *b = M_parser_peek(lines[i]);
        if ((b[0] & 0x80) == 0) {
            QX_dev_log(dev, QX_LOG_WARN, "Unable to handle message string");
            continue;
        }
        uint8_t code = b[1];
        *prompt      = code == 0 || card_prompt(code);
        if (code == 0)
            break;
        // Must precede the table lookup: on this model the code sets EMV status 2 and the
        // operation goes on, whatever row the table may hold for it.
        if (code == 0x13 && neo_model(dev) == NEO_MODEL_VP5300) {
            QX_dev_log(dev, QX_LOG_DETAIL, "Message to host: USE MAGSTRIPE");
            QX_dev_log(dev, QX_LOG_DETAIL, "Converted message: %s", QX_msg_to_string(lang, 123));
            QX_emvstatus_update(dev, 2);
            break;
        }
        const neo_update_row *row = neo_update_lookup(code);
        if (row == nullptr) {
            neo_log_error(dev, QX_RESULT_GENERICFAIL, "Unknown status code received: %02X", code);
            st = ERROR;
            break;
        }
        QX_dev_log(dev, QX_LOG_DETAIL, "Message to host: %s", row->text);
        if (row->display_id != 0)
            QX_dev_log(dev, QX_LOG_DETAIL, "Converted message: %s", M_str_safe(QX_msg_to_string(lang, row->display_id)));
        if (row->emv_status != 0)
            QX_emvstatus_update(dev, row->emv_status);
        // A row can both update the EMV status and end the operation; with result NONE, st stays
        // WAIT.
        if (row->result != QX_RESULT_NONE) {
            neo_log_error(dev, row->result, "%s", row->error);
            st = ERROR;
        }
        break;
    }
    M_parser_split_free(lines, count);
    return st;
}

status_t display_request(QX_dev_t *dev, M_parser_t *data)
{
    msg61       m;
    const char *why    = nullptr;
    // Set by message_lines alone, so a bad message, a language menu and the other modes all count
    // as more than a card prompt below.
    bool        prompt = false;
    status_t    st     = WAIT;
    if (!read_msg61(data, &m, &why)) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to read message: %s", why);
        st = ERROR;
    } else {
        switch (m.mode) {
            case 0x10:
                break;
            case 0x08:
                // The card's languages: a card is in.
                st = language_menu(dev, m);
                break;
            case 0x03:
                st = message_lines(dev, m, &prompt);
                break;
            default:
                QX_dev_log(dev, QX_LOG_WARN, "Unable to handle display mode %02X in 61-01 message", m.mode);
                break;
        }
    }
    // Whatever the reader shows beyond its card prompt may tell of a card
    // being read.
    neo_data_t *d = neo_data(dev);
    if (!prompt && d != nullptr)
        QX_owed_card(&d->owed, true);
    return st;
}

// The text completes "Failed to ..." in the log, so a description should be a verb phrase.
const char *describe(const char *description, uint32_t command)
{
    return M_str_isempty(description) ? neo_cmd_to_string(command) : description;
}

} // namespace

extern "C" {

uint16_t neo_crc(const unsigned char *data, size_t len) { return M_mem_calc_crc16_ccitt(data, len); }

// Finds the frames in traced bytes, marks what to show of them and labels the trace with their
// commands, separated by spaces: 61 01 reads "6101" when written and "61/01" otherwise.
void neo_trace_feed(QX_dev_t *, M_io_trace_type_t type, const unsigned char *data, size_t len, QX_trace_view_t *view)
{
    constexpr size_t head = NEO_FRAME_PREFIX_LEN + 5;
    M_buf_t         *names = M_buf_create();
    size_t           i     = 0;
    while (i + head <= len) {
        if (!M_mem_eq(data + i, k_prefix, NEO_FRAME_PREFIX_LEN + 1)) {
            i++;
            continue;
        }
        const unsigned char cmd  = data[i + 10];
        const unsigned char sub  = data[i + 11];
        const size_t        dlen = (static_cast<size_t>(data[i + 12]) << 8) | data[i + 13];
        // Commands whose payload is shown too. For another command with dlen 5 at i = 0, bytes 0
        // to 13 and the checksum at 19 and 20 are marked to show, but 14 to 18 are not.
        const bool          open = cmd == 0x09 || cmd == 0x12 || cmd == 0x18 || cmd == 0x29 || cmd == 0xF0;
        QX_trace_view_show(view, i, head + (open ? dlen : 0));
        QX_trace_view_show(view, i + head + dlen, 2);
        if (M_buf_len(names) != 0)
            M_buf_add_byte(names, ' ');
        M_bprintf(names, type == M_IO_TRACE_TYPE_WRITE ? "%02X%02X" : "%02X/%02X", cmd, sub);
        // Steps over the payload, so a prefix inside it is not taken for a frame. A frame cut
        // short puts i past len, which ends the loop.
        i += head + dlen + 2;
    }
    M_buf_add_byte(names, '\0');
    QX_trace_view_set_type(view, M_buf_peek(names));
    M_buf_cancel(names);
}

// Appends a frame to out, or returns false with out untouched. Three data bytes make 19: ten of
// prefix with its NUL, two each of command, length and checksum, and the data. Keep max_data
// within 65535, the most the length field holds.
bool neo_frame_build(M_buf_t *out, uint16_t command, const unsigned char *data, size_t len, size_t max_data)
{
    if (out == nullptr || len > max_data || (len != 0 && data == nullptr))
        return false;
    // The checksum covers this frame alone, not what out already held.
    size_t start = M_buf_len(out);
    M_buf_add_bytes(out, k_prefix, sizeof(k_prefix));
    M_buf_add_uintbin(out, command, 2, M_BUF_BIG_ENDIAN);
    M_buf_add_uintbin(out, len, 2, M_BUF_BIG_ENDIAN);
    if (len != 0)
        M_buf_add_bytes(out, data, len);
    uint16_t crc = neo_crc(reinterpret_cast<const unsigned char *>(M_buf_peek(out)) + start, M_buf_len(out) - start);
    // Low byte first: a checksum of 0x1234 goes out as 34 12.
    M_buf_add_byte(out, static_cast<unsigned char>(crc & 0xFF));
    M_buf_add_byte(out, static_cast<unsigned char>(crc >> 8));
    return true;
}

// NEXT means the frame is queued, not that the reader has it. An oversized payload or a failed
// queueing is logged here.
M_state_machine_status_t neo_send(QX_dev_t *dev, uint16_t command, const unsigned char *data, size_t len,
                                  const char *description)
{
    if (dev == nullptr)
        return ERROR;
    const char *desc  = describe(description, command);
    size_t      limit = send_limit(dev);
    if (len > limit) {
        neo_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to %s: payload size (%zu bytes) exceeds max (%zu bytes)", desc,
                      len, limit);
        return ERROR;
    }
    M_buf_t *buf = M_buf_create();
    neo_frame_build(buf, command, data, len, limit);
    bool ok = QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf));
    M_buf_cancel(buf);
    if (!ok) {
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to %s: unable to queue message", desc);
        return ERROR;
    }
    QX_dev_log(dev, QX_LOG_TRACE, "Sent: 0x%04X (%s)", command, neo_cmd_to_string(command));
    return NEXT;
}

// Empty hex sends a request without payload, while text that decodes to nothing is an error.
M_state_machine_status_t neo_send_hex(QX_dev_t *dev, uint16_t command, const char *hex, const char *description)
{
    if (M_str_isempty(hex))
        return neo_send(dev, command, nullptr, 0, description);
    size_t         len   = 0;
    unsigned char *bytes = M_bincodec_decode_alloc(hex, M_str_len(hex), &len, M_BINCODEC_HEX);
    if (bytes == nullptr || len == 0) {
        M_free(bytes);
        neo_log_error(dev, QX_RESULT_INVALIDUSE, "Failed to %s: malformed HEX input", describe(description, command));
        return ERROR;
    }
    status_t st = neo_send(dev, command, bytes, len, description);
    M_free(bytes);
    return st;
}

// Takes ownership of buf, which is gone on failure too; the caller must not use or free it
// afterwards.
M_state_machine_status_t neo_send_buf(QX_dev_t *dev, uint16_t command, M_buf_t *buf, const char *description)
{
    status_t st = neo_send(dev, command, reinterpret_cast<const unsigned char *>(M_buf_peek(buf)), M_buf_len(buf),
                           description);
    M_buf_cancel(buf);
    return st;
}

M_state_machine_status_t neo_send_request(QX_dev_t *dev, uint16_t command, const char *description)
{
    return neo_send(dev, command, nullptr, 0, description);
}

// On NEXT the caller must destroy *data; otherwise *data is NULL, and *command and *status are
// left alone. An expected of 0 accepts any command except 0x61, which never reaches the caller.
M_state_machine_status_t neo_receive(QX_dev_t *dev, uint8_t expected, uint8_t *command, uint8_t *status,
                                     M_parser_t **data, const char *description)
{
    if (data != nullptr)
        *data = nullptr;
    if (dev == nullptr || dev->read_parser == nullptr)
        return ERROR;
    M_parser_t *p = dev->read_parser;
    if (M_parser_len(p) == 0)
        return WAIT;
    const char *desc = M_str_isempty(description) ? "read message" : description;
    // Remembers the frame's start, because the checksum also covers the header bytes consumed
    // below.
    M_parser_mark(p);
    size_t skipped = M_parser_consume_until(p, k_prefix, NEO_FRAME_PREFIX_LEN, true);
    // The prefix must come first: skipped includes bytes ahead of it, so three stray ones give 12
    // and fail. Part of a frame is an error, not a WAIT, so read_parser must be filled with whole
    // frames.
    if (skipped != NEO_FRAME_PREFIX_LEN || M_parser_len(p) <= 5) {
        drop_input(dev);
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to %s: malformed message in read buffer", desc);
        return ERROR;
    }
    uint8_t  cmd = 0;
    uint8_t  st  = 0;
    uint64_t n   = 0;
    M_parser_consume(p, 1);
    M_parser_read_byte(p, &cmd);
    M_parser_read_byte(p, &st);
    M_parser_read_uint(p, M_PARSER_INTEGER_BIGENDIAN, 2, 0, &n);
    if (M_parser_len(p) < n + 2) {
        drop_input(dev);
        neo_log_error(dev, QX_RESULT_GENERICFAIL, "Failed to %s: message length mismatch", desc);
        return ERROR;
    }
    M_parser_consume(p, static_cast<size_t>(n));
    uint64_t got = 0;
    M_parser_read_uint(p, M_PARSER_INTEGER_BIGENDIAN, 2, 0, &got);
    M_parser_mark_rewind(p);
    uint16_t want    = neo_crc(M_parser_peek(p), NEO_FRAME_HEADER_LEN + static_cast<size_t>(n));
    // got is read high byte first, yet both orders are accepted: a frame ending in 34 12 gives
    // 0x3412, which equals swapped when want is 0x1234.
    uint16_t swapped = static_cast<uint16_t>((want << 8) | (want >> 8));
    if (got != want && got != swapped) {
        drop_input(dev);
        neo_log_error(dev, QX_RESULT_DEVICE_ERROR, "Failed to %s: checksum mismatch (want 0x%04X, got 0x%04X)", desc,
                      want, static_cast<unsigned>(got));
        return ERROR;
    }
    M_parser_consume(p, NEO_FRAME_HEADER_LEN);
    // A reply without data yields an empty parser, not NULL. Skipping the checksum next leaves p
    // at the following frame.
    M_parser_t *body = n != 0 ? M_parser_read_parser(p, static_cast<size_t>(n)) : M_parser_create(M_PARSER_FLAG_NONE);
    M_parser_consume(p, 2);
    // Handled before the check against expected, so a display request arriving amid a command
    // gives WAIT, or ERROR if it ends the operation.
    if (cmd == 0x61) {
        QX_dev_log(dev, QX_LOG_TRACE, "Received: 0x%02X%02X: %s", cmd, st, neo_cmd_to_string(cmd));
        status_t r = display_request(dev, body);
        M_parser_destroy(body);
        return r;
    }
    QX_dev_log(dev, QX_LOG_TRACE, "Received: 0x%02X (%s), code 0x%02X: %s", cmd, neo_cmd_to_string(cmd), st,
               neo_stat_to_string(dev, cmd, st));
    if (expected != 0 && cmd != expected) {
        QX_dev_log(dev, QX_LOG_DEBUG, "incorrect command: expected 0x%02X, received 0x%02X", expected, cmd);
        M_parser_destroy(body);
        return WAIT;
    }
    if (command != nullptr)
        *command = cmd;
    if (status != nullptr)
        *status = st;
    if (data != nullptr)
        *data = body;
    else
        M_parser_destroy(body);
    return NEXT;
}

// Adds a status check to neo_receive: a status that does not map to success is logged, its body
// freed and ERROR returned, so the caller owns *data on NEXT alone.
M_state_machine_status_t neo_receive_strict(QX_dev_t *dev, uint8_t expected, M_parser_t **data,
                                            const char *description)
{
    uint8_t  cmd = 0;
    uint8_t  st  = 0;
    status_t r   = neo_receive(dev, expected, &cmd, &st, data, description);
    if (r != NEXT)
        return r;
    QX_result_t res = neo_stat_to_result(expected, st);
    if (res != QX_RESULT_SUCCESS) {
        if (data != nullptr) {
            M_parser_destroy(*data);
            *data = nullptr;
        }
        neo_log_error(dev, res, "Failed to %s: %s", M_str_isempty(description) ? "read message" : description,
                      neo_stat_to_string(dev, cmd, st));
        return ERROR;
    }
    return NEXT;
}

} // extern "C"
