/* Payment-server client.
 *
 * QW_conn: one long-lived connection to the merchant's payment server (TLS
 * unless plain mode is chosen) on a caller's event loop. Every message in
 * both directions is a frame: STX 0x02, the transaction id in decimal, FS
 * 0x1C, the body, ETX 0x03. The connection connects when work is queued,
 * proves the link with a PING before it reports itself connected, may close
 * itself after an idle period and reports everything through one event
 * callback that runs on the loop without the client's locks held.
 *
 * QW_trans: one request and its answer. Create it on a connection, set its
 * parameters, optionally a time-out and user data, send it; the outcome
 * arrives once through the event callback (done, error, time-out, or
 * no-connect while it stays queued). Delete it when finished; deletion and
 * QW_conn_destroy inside a callback take effect after the callback returns.
 * Destroying a connection ends the transactions it still holds: they hear
 * nothing more and are never sent, but stay valid until their owners
 * delete them (QW_trans_send then refuses).
 *
 * A request that cannot be framed (a key or value holding STX, ETX or FS, a
 * key holding '=' or LF) is refused by QW_trans_send before anything is
 * written: it returns false, the transaction is done with the local answer
 * "code" = "DENY", "verbiage" = the reason, and no event follows.
 *
 * Request parameters are discarded as soon as they are framed; nothing here
 * writes a request or an answer body to a log.
 *
 * After a failed connect the automatic reconnect for queued work waits a
 * growing back-off: 1 s after the first failure, doubling to at most 32 s;
 * a successful connect resets it.
 *
 * A frame from the server, STX to ETX inclusive, holds at most
 * QW_FRAME_MAX_LEN bytes. A longer one, or as many bytes after an STX with
 * no ETX yet, ends the connection like any invalid stream ("Invalid response
 * format received. Disconnect."). */
#ifndef ZORVANE_PELLORN_H
#define ZORVANE_PELLORN_H

#include <quarnix/base.h>
#include <quarnix/io.h>
#include <quarnix/tls.h>
#include <quarnix/formats.h>

M_BEGIN_IMPORTS

#define QW_FRAME_MAX_LEN 16777216u /* 16 MiB */

typedef struct QW_conn QW_conn_t;
typedef struct QW_trans QW_trans_t;

typedef enum {
    QW_CONN_STATUS_CONNECTING   = 1,
    QW_CONN_STATUS_CONNECTED    = 2,
    QW_CONN_STATUS_DISCONNECTING = 3,
    QW_CONN_STATUS_IDLE_TIMEOUT = 4,
    QW_CONN_STATUS_DISCONNECTED = 5
} QW_conn_status_t;

typedef enum {
    QW_EVENT_CONNECTED        = 1,
    QW_EVENT_DISCONNECTED     = 2,
    QW_EVENT_ERROR            = 3,
    QW_EVENT_TRANS_DONE       = 16,
    QW_EVENT_TRANS_ERROR      = 17,
    QW_EVENT_TRANS_NOCONNECT  = 18,
    QW_EVENT_TRANS_TIMEOUT    = 19
} QW_event_type_t;

typedef enum {
    QW_TRANS_STATUS_ALL    = 1,
    QW_TRANS_STATUS_NEW    = 2,
    QW_TRANS_STATUS_QUEUED = 3,
    QW_TRANS_STATUS_SENT   = 4,
    QW_TRANS_STATUS_DONE   = 5
} QW_trans_status_t;

typedef enum {
    QW_RESPONSE_TYPE_KV  = 1,
    QW_RESPONSE_TYPE_CSV = 2,
    QW_RESPONSE_TYPE_RAW = 3
} QW_response_type_t;

typedef void (*QW_conn_event_cb_t)(QW_conn_t *conn, M_event_t *event, QW_event_type_t type, QW_trans_t *trans);
typedef void (*QW_conn_iocreate_cb_t)(QW_conn_t *conn, M_io_t *io, void *thunk);

/* ---- connection ---- */
QW_conn_t *QW_conn_init(M_event_t *event, QW_conn_event_cb_t cb, const char *host, uint16_t port);
void QW_conn_destroy(QW_conn_t *conn);
bool QW_conn_change_server(QW_conn_t *conn, const char *host, uint16_t port);
bool QW_conn_change_mode(QW_conn_t *conn, int32_t mode); /* 0 TLS, else plain TCP */
void QW_conn_disable_ping(QW_conn_t *conn);
bool QW_conn_set_conn_timeout(QW_conn_t *conn, uint64_t seconds);
bool QW_conn_set_tls_clientctx(QW_conn_t *conn, M_tls_clientctx_t *ctx);
bool QW_conn_set_tls_cert(QW_conn_t *conn, const unsigned char *key, size_t key_len, const unsigned char *crt,
                          size_t crt_len);
bool QW_conn_set_tls_cert_files(QW_conn_t *conn, const char *keyfile, const char *crtfile);
bool QW_conn_set_iocreate_callback(QW_conn_t *conn, QW_conn_iocreate_cb_t cb, void *thunk);
bool QW_conn_set_idle_timeout(QW_conn_t *conn, uint64_t seconds);
bool QW_conn_set_userdata(QW_conn_t *conn, void *data);
void *QW_conn_get_userdata(QW_conn_t *conn);
const char *QW_conn_error(QW_conn_t *conn);
QW_conn_status_t QW_conn_status(QW_conn_t *conn);
bool QW_conn_connect(QW_conn_t *conn);
bool QW_conn_disconnect(QW_conn_t *conn);
uint64_t QW_conn_trans_count(QW_conn_t *conn, int32_t selector);
/* List of QW_trans_t pointers; the caller destroys the list (not the
 * transactions) with M_list_destroy(list, false). */
M_list *QW_conn_trans_list(QW_conn_t *conn, int32_t selector);
QW_trans_t *QW_conn_get_trans_by_internal_id(QW_conn_t *conn, uint64_t id);

/* ---- transactions ---- */
QW_trans_t *QW_trans_new(QW_conn_t *conn);
bool QW_trans_set_param(QW_trans_t *trans, const char *key, const char *value);
bool QW_trans_set_param_binary(QW_trans_t *trans, const char *key, const unsigned char *val, size_t len);
bool QW_trans_set_timeout(QW_trans_t *trans, uint64_t seconds);
bool QW_trans_set_userdata(QW_trans_t *trans, void *data);
void *QW_trans_get_userdata(QW_trans_t *trans);
uint64_t QW_trans_internal_id(QW_trans_t *trans);
QW_trans_status_t QW_trans_status(QW_trans_t *trans);
bool QW_trans_send(QW_trans_t *trans);
QW_trans_t *QW_trans_run(QW_conn_t *conn, const M_hash_dict_t *params);
void QW_trans_delete(QW_trans_t *trans);
QW_response_type_t QW_trans_response_type(QW_trans_t *trans);
const M_hash_dict_t *QW_trans_response_dict(QW_trans_t *trans);
M_list_str *QW_trans_response_keys(QW_trans_t *trans);
const char *QW_trans_response_param(QW_trans_t *trans, const char *key);
unsigned char *QW_trans_response_param_binary(QW_trans_t *trans, const char *key, size_t *len);
const char *QW_trans_response_raw(QW_trans_t *trans);
const M_csv_t *QW_trans_response_csv(QW_trans_t *trans);

M_END_IMPORTS

#endif
