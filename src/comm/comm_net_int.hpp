// Requests over network connections: the connection registry, the request
// reader that a listener's connections are handed to, and the four request
// envelopes (framed key/value, XML, JSON, REST) with their answer writers.
//
// The library itself starts no listener: a host (or a test) that accepts
// connections on its own loop hands their events to comm_read, comm_write
// and comm_disconnected, and the answers come back through the connection.
#ifndef ZORVANE_SRC_COMM_NET_INT_HPP
#define ZORVANE_SRC_COMM_NET_INT_HPP

#include "src/u_txn_int.hpp"

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_parser.h>
#include <quarnix/formats/m_http.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/formats/m_xml.h>
#include <quarnix/io/m_io.h>

/* ---- envelopes ------------------------------------------------------------------- */

// Reader results.
enum { COMM_PARSE_MORE = 0, COMM_PARSE_OK = 1, COMM_PARSE_REFUSED = 3 };
// Fewer buffered bytes than this cannot hold a request.
constexpr size_t COMM_MIN_REQUEST = 7;

// The next request in any envelope: the caller kind and what the envelope
// tells go into state (which must not be NULL). 0 wait for more bytes, 1
// parsed, 3 refused with the message in error.
int comm_parse_request(M_parser_t *parser, M_hash_dict_t *request, u_comm_state_t *state, char *error,
                       size_t error_len);

// Where the reading of a connection's next request stands between reads:
// each read looks only at the bytes that arrived since the last one, so a
// request that arrives in pieces is looked at a bounded number of times in
// all (not once per piece from its start). A framed request stays in the
// parser until its end has come; an HTTP request is read into its message
// as it comes (a chunked body decoded as it comes), its bytes taken from
// the parser.
struct comm_scan_t;
comm_scan_t *comm_scan_create();
void         comm_scan_destroy(comm_scan_t *scan);
// Whether the buffered bytes hold a whole request or show one that must be
// refused (comm_parse_scanned then decides which); false while the request
// is incomplete. *examined (may be NULL) grows by the bytes looked at, the
// parse of a framed request included.
bool comm_request_ready(M_parser_t *parser, comm_scan_t *scan, uint64_t *examined);
// The next request once comm_request_ready said so: as comm_parse_request,
// an HTTP request taken from the scan.
int comm_parse_scanned(M_parser_t *parser, comm_scan_t *scan, M_hash_dict_t *request, u_comm_state_t *state,
                       char *error, size_t error_len);
// The request was taken or refused: the next one is read anew.
void comm_scan_reset(comm_scan_t *scan);
// Whether the request just read is HTTP that the HTTP reader refused (a
// malformed request: what follows it on the connection cannot be framed).
bool comm_scan_malformed(const comm_scan_t *scan);
// Once per HTTP request under way, when its header lines have come and it
// asks "Expect: 100-continue" (HTTP/1.1) before sending its body: true, with
// the body length it declares (*known false for a chunked body).
bool comm_scan_take_expect(comm_scan_t *scan, uint64_t *declared, bool *known);
// Bytes of an HTTP request under way that the scan holds (out of the
// parser); *taken (may be NULL) gets what they take of the heap (the
// body by its block).
size_t comm_scan_held(const comm_scan_t *scan, size_t *taken);

// Framed: STX, identifier, FS, key=value lines, ETX. Entries go into request;
// the identifier into the state. 0 incomplete (nothing consumed), 1 parsed
// (the frame consumed), 3 refused (the message in error).
int  comm_parse_std(M_parser_t *parser, M_hash_dict_t *request, u_comm_state_t *state, char *error, size_t error_len);
void comm_write_io_std(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv);
void comm_write_io_std_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response);
void comm_write_io_std_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv);

// XML document with one PaymentTrans/Trans (or PellornTrans/Trans) element.
int  comm_parse_xml(M_xml_node_t *doc, M_hash_dict_t *request, u_comm_state_t *state, char *error, size_t error_len);
void comm_write_io_xml(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv);
void comm_write_io_xml_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response);
void comm_write_io_xml_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv);

// JSON document {"PaymentTrans": {identifier: {...}}}.
int  comm_parse_json(M_json_node_t *doc, M_hash_dict_t *request, u_comm_state_t *state, char *error,
                     size_t error_len);
void comm_write_io_json(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv);
void comm_write_io_json_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response);
void comm_write_io_json_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv);

// REST: the route map turns the HTTP request into the request; the state
// gets the HTTP status and the description.
int  comm_parse_rest(const M_http_simple_read_t *http, M_hash_dict_t *request, u_comm_state_t *state, char *error,
                     size_t error_len);
void comm_write_io_rest(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv);
void comm_write_io_rest_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response);
void comm_write_io_rest_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv);

// The envelope of the caller's kind (nothing for other kinds).
void comm_write_io_envelope(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response,
                            const char *csv);

/* ---- connection registry and reader ---------------------------------------------- */

// Read callback of a request connection (loop thread).
void     comm_read(M_io_t *io);
// Writes what the connection's write buffer holds.
void     comm_write(M_io_t *io);
// The connection's write buffer, the entry made when missing. Only under
// the registry's lock (u_comm_mutex()).
M_buf_t *comm_get_writebuf(M_io_t *io);
// DISCONNECTED or ERROR of the connection. True when it went away: its
// transactions are cancelled and the caller destroys it. False when only
// the peer's stream ended while requests it sent are still to be answered:
// the caller keeps it; once they are written it is closed and its
// DISCONNECTED comes back here.
bool     comm_disconnected(M_io_t *io);
bool     comm_associate_io_tran(M_io_t *io, u_txn_st *txn);
// Forgets every connection entry (the registry's shut-down).
void     comm_io_registry_clear();
// Connections with an entry.
size_t   comm_io_entry_count();

// Bytes the request reader has looked at on all connections: every byte
// counted once for each pass over it (the search for a request's end and
// the parse of the whole request).
uint64_t comm_read_bytes_examined();
// Bytes all connections hold together: what their requests hold while they
// are read, and their answers not yet written.
size_t   comm_read_bytes_buffered();

// Name of a caller kind ("STD", "XML", "JSON", "ReST", "func", "Unknown").
const char *comm_kind_name(int32_t kind);

#endif
