// "Uploading INI file": one file into the terminal with D50, in chunks of
// 3000 bytes, the last one closed by the file's SHA-1.
#include "devices/drivers/xpi/flow/qx_xpi_flow_int.hpp"

using namespace zorvane::xpi;

namespace {

status_t s_setup(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = get_str(dev, QX_XPI_KEY_INI_TEXT);
    const char *path = get_str(dev, QX_XPI_KEY_INI_PATH);
    // The upload position is kept in the driver store between states; without this reset a second
    // upload would go on from where the last one stopped.
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_INI_SENT, 0);
    QX_dev_log(dev, QX_LOG_DEBUG, "BEGIN XPI INI DUMP: %s", M_str_safe(path));
    size_t n     = 0;
    char **lines = M_str_explode_str('\n', text != nullptr ? text : "", &n);
    for (size_t i = 0; i < n; i++) {
        // Trimming and skipping blank lines affect the log only: s_send reads the stored text
        // again, so the terminal gets it unchanged.
        M_str_trim(lines[i]);
        if (lines[i][0] != '\0')
            QX_dev_log(dev, QX_LOG_DEBUG, "%s", lines[i]);
    }
    M_str_explode_free(lines, n);
    QX_dev_log(dev, QX_LOG_DEBUG, "END XPI INI DUMP");
    return NEXT;
}

status_t s_send(void *data, uint64_t *)
{
    QX_dev_t   *dev  = dev_of(data);
    const char *text = get_str(dev, QX_XPI_KEY_INI_TEXT);
    size_t      len  = M_str_len(text);
    size_t      sent = get_uint(dev, QX_XPI_KEY_INI_SENT);
    M_buf_t    *b    = QX_xpi_d50_chunk(get_str(dev, QX_XPI_KEY_INI_PATH), reinterpret_cast<const unsigned char *>(text),
                                        len, &sent);
    // This is the normal end of the flow. s_reply never ends a successful upload itself; it comes
    // back here until no chunk remains.
    if (b == nullptr) {
        QX_dev_log(dev, QX_LOG_DEBUG, "D50 upload complete - SM done");
        return DONE;
    }
    // The builder has raised sent by the chunk's length, so the stored value still marks the
    // chunk's start. With a 7000-byte file in chunks of 3000, the log shows 3000, 3000 and 1000
    // bytes, with 4000, 1000 and 0 remaining.
    size_t chunk = sent - get_uint(dev, QX_XPI_KEY_INI_SENT);
    QX_dev_log(dev, QX_LOG_DEBUG, "D50 uploading %zu bytes, %zu bytes remaining", chunk, len - sent);
    M_hash_multi_u64_insert_uint(dev->driver_store, QX_XPI_KEY_INI_SENT, sent);
    QX_dev_xpi_add_message_buf(dev, "D50", b, false);
    arm(dev, 5000);
    return NEXT;
}

status_t s_reply(void *data, uint64_t *next)
{
    status_t st = QX_dev_xpi_response_upload(dev_of(data), "D50");
    // Each accepted chunk leads back to state 2, s_send, for the next one. WAIT and errors pass
    // through unchanged, so a refused chunk is not sent again here.
    if (st == NEXT)
        *next = 2;
    return st;
}

} // namespace

extern "C" M_state_machine_t *QX_dev_xpi_flow_upload_ini(void)
{
    M_state_machine_t *m = M_state_machine_create(0, "Uploading INI file", k_flags);
    add(m, 1, "Setting up INI file upload", s_setup);
    add(m, 2, "Sending D50 request", s_send);
    add(m, 3, "Waiting D50 response", s_reply);
    return m;
}
