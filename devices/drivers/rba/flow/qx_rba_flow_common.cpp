// Helpers shared by the RBA and UPP driver machines.
#include "devices/drivers/rba/flow/qx_rba_flow_int.hpp"

#include <quarnix/base.h>

namespace zorvane::rba::flow {

// Gives the flow machines their sending and receiving steps: a send queues a message and can start
// the operation timer, and reply or ack stops that timer once the answer is in. fail records the
// result and returns ERROR, so a state can fail in one return statement. The getters fall back to
// a default when a parameter is missing.
void send_len(QX_dev_t *dev, const char *text, size_t len, uint64_t ms)
{
    QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>(text), len);
    // With 0 no timer is started, and one already running is left as it is.
    if (ms > 0)
        QX_dev_start_timeout(dev, ms);
}

void send(QX_dev_t *dev, const char *text, uint64_t ms) { send_len(dev, text, M_str_len(text), ms); }

// The text grows in a buffer, so unlike in fail its length has no fixed limit.
void sendf(QX_dev_t *dev, uint64_t ms, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_buf_t *b = M_buf_create();
    M_vbprintf(b, fmt, ap);
    va_end(ap);
    size_t len = 0;
    char  *t   = M_buf_finish_str(b, &len);
    send_len(dev, t, len, ms);
    M_free(t);
}

status_t fail(QX_dev_t *dev, QX_result_t code, const char *fmt, ...)
{
    char    text[512];
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (is_upp(dev))
        QX_dev_upp_set_result(dev, code, "%s", text);
    else
        QX_dev_rba_set_result(dev, code, "%s", text);
    return ERROR;
}

// NULL means not yet, and the timer keeps running. Otherwise the caller owns the parser and must
// destroy it.
M_parser_t *reply(QX_dev_t *dev, int64_t wanted)
{
    M_parser_t *p = get_response(dev, wanted, nullptr);
    if (p != nullptr)
        QX_dev_stop_timeout(dev);
    return p;
}

bool ack(QX_dev_t *dev)
{
    if (!get_ack(dev))
        return false;
    QX_dev_stop_timeout(dev);
    return true;
}

bool flag(QX_dev_t *dev, uint64_t key)
{
    bool v = false;
    return M_hash_multi_u64_get_bool(dev->driver_store, key, &v) && v;
}

void put_flag(QX_dev_t *dev, uint64_t key, bool v) { M_hash_multi_u64_insert_bool(dev->driver_store, key, v); }

uint64_t get_uint(QX_dev_t *dev, uint64_t key, uint64_t dflt)
{
    uint64_t v = 0;
    return M_hash_multi_u64_get_uint(dev->driver_store, key, &v) ? v : dflt;
}

const char *get_str(QX_dev_t *dev, uint64_t key)
{
    const char *v = nullptr;
    return M_hash_multi_u64_get_str(dev->driver_store, key, &v) ? v : nullptr;
}

M_hash_dict_t *result_dict(QX_dev_t *dev)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    return dev->result_dict;
}

namespace {
status_t st_done(void *, uint64_t *) { return NEXT; }
} // namespace

M_state_machine_t *immediate(const char *name)
{
    M_state_machine_t *m = M_state_machine_create(0, name, k_flags);
    M_state_machine_insert_state(m, 1, 0, name, st_done, nullptr, nullptr);
    return m;
}

void serial8(const char *in, size_t len, char out[9])
{
    for (size_t i = 0; i < 8; i++)
        out[i] = '0';
    out[8] = '\0';
    if (in == nullptr)
        return;
    // Only the last eight characters are kept: "1234567890" gives "34567890", while "123" is
    // padded to "00000123".
    if (len > 8) {
        in += len - 8;
        len = 8;
    }
    for (size_t i = 0; i < len; i++)
        out[8 - len + i] = in[i];
}

// The result is a character, not a number; an unknown language gives the zero byte, which callers
// must test for.
char lang_digit(int lang)
{
    switch (lang) {
        case 0: return '1';
        case 1: return '3';
        case 2: return '2';
        case 3:
        case 4: return '1';
        default: return 0;
    }
}

} // namespace zorvane::rba::flow
