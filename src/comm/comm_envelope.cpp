// Request envelopes of the network request reader: how a framed key/value,
// XML, JSON or REST request becomes the request dictionary, and how the
// answer (a response dictionary or a CSV report) goes back in the same
// envelope.
//
// Every answer is built so that the peer reads back exactly what was meant:
// a framed answer never carries the frame's own control bytes and quotes
// every value a line-based reader could split or trim; an XML answer leaves
// out keys that are no element names. What is left out is named in a WARN
// line.
#include "src/comm/comm_net_int.hpp"

#include "quarnix/base/data/m_parser_int.hpp"
#include "quarnix/base/hash/m_hash_dict_int.hpp"
#include "quarnix/formats/http/m_http_int.hpp"
#include "receipt/m_rcpt_int.hpp"
#include "src/misc/u_common_int.hpp"

#include <zorvane/rg_rest.h>
#include <zorvane/u_logging.h>

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_utf8.h>
#include <quarnix/formats/m_table.h>

#include <cstring>
#include <new>

namespace {

// A frame is STX, identifier, FS, body, ETX. With identifier 42 and body a=1 that is 8 bytes: STX,
// '4', '2', FS, 'a', '=', '1', ETX.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char FS  = 0x1C;

// Says that the transfer worked, not what the request came to: the XML and JSON writers send it
// whatever the response dictionary holds.
const char *const k_status_success = "SUCCESS";

/* ---- common ---------------------------------------------------------------------- */

struct err_out {
    // Takes the message when the caller gave no buffer, so that code writing an error needs no
    // null check. A message for it is cut to 7 characters.
    char   scratch[8];
    char  *buf;
    size_t len;
    // Must outlive each use of buf, which may point into this object. Wrapping a buffer that is
    // already wrapped is fine: the public parsers do so when they call one another, before a
    // message is written.
    err_out(char *b, size_t l)
    {
        if (b == nullptr || l == 0) {
            buf = scratch;
            len = sizeof(scratch);
        } else {
            buf = b;
            len = l;
        }
        // Without an error the caller reads an empty string, not what the buffer held before.
        buf[0] = '\0';
    }
};

// Formats the reason and hands back COMM_PARSE_REFUSED, so that a parser can refuse in one return
// statement. The attribute lets the compiler check the arguments against the format.
int refuse(err_out &e, const char *fmt, ...) M_PRINTF(2, 3);
int refuse(err_out &e, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(e.buf, e.len, fmt, ap);
    va_end(ap);
    return COMM_PARSE_REFUSED;
}

// The address of the io object serves as the connection's number in log lines; 0 stands for a
// missing state.
uint64_t conn_id(const u_comm_state_t *state)
{
    return state != nullptr ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(state->io)) : 0;
}

// Logs a WARN line about a response key; the key is shown printable only.
void warn_key(const u_comm_state_t *state, const char *what, const char *key)
{
    char *shown = u_logging_only_print(key);
    u_logging_log(U_LOG_WARN, conn_id(state), U_LOGID_CONN, "Response key '%s' %s", M_str_safe(shown), what);
    M_free(shown);
}

// Replaces the identifier that the answer will echo. The old one is freed before the copy is made,
// so id must not point into state->reqid. The extra byte holds a terminator that reqid_len does
// not count: "42" takes 3 bytes and has length 2.
void set_identifier(u_comm_state_t *state, const void *id, size_t len)
{
    if (state == nullptr)
        return;
    M_free(state->reqid);
    state->reqid     = static_cast<unsigned char *>(M_malloc(len + 1));
    std::memcpy(state->reqid, id, len);
    state->reqid[len] = 0;
    state->reqid_len  = len;
}

// The first half of the answer's root name: "Payment" becomes "PaymentResp". The XML and JSON
// parsers store the prefix they matched, so a peer that sent PellornTrans gets PellornResp back.
const char *root_prefix(const u_comm_state_t *state)
{
    if (state == nullptr || state->root_prefix[0] == '\0')
        return "Payment";
    return state->root_prefix;
}

// The request identifier as text ("" without one).
char *identifier_text(const u_comm_state_t *state)
{
    // The caller frees the result in both cases, which is why the empty text is an allocated copy
    // too.
    if (state == nullptr || state->reqid == nullptr)
        return M_strdup("");
    return M_strdup_max(reinterpret_cast<const char *>(state->reqid), state->reqid_len);
}

void http_answer(M_buf_t *out, uint32_t code, const char *content_type, const M_hash_dict_t *headers,
                 const char *body, size_t len)
{
    M_http_simple_write_response_buf(out, code, nullptr, content_type, headers,
                                     reinterpret_cast<const unsigned char *>(body), len, "utf-8");
}

/* ---- framed ---------------------------------------------------------------------- */

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_frame_byte(unsigned char c) { return c == STX || c == ETX || c == FS; }

// Narrows the span from both ends without touching the bytes. Only space and tab count as blank; a
// span of nothing else ends up empty, with s equal to e.
void trim_span(const char *&s, const char *&e)
{
    while (s < e && is_blank(*s))
        s++;
    while (e > s && is_blank(e[-1]))
        e--;
}

// Text of a key or value: on the stack when short, else on the library's
// heap; wiped when done (request values may be secrets).
class span_text {
public:
    span_text()                             = default;
    span_text(const span_text &)            = delete;
    span_text &operator=(const span_text &) = delete;
    ~span_text()
    {
        // The stack part is wiped even when the text moved to the heap, because it still holds the
        // bytes from before the move.
        zorvane::misc::wipe(small_, sizeof(small_));
        M_free(big_);
    }
    // Keeps the buffer and its capacity, so one object can serve line after line without a new
    // allocation.
    void clear() { len_ = 0; }
    // The bytes at p must not lie in this object's own buffer, which reserve may free before they
    // are copied.
    void add(const char *p, size_t n)
    {
        // The spare byte is room for the terminator, so str() after an add does not have to grow
        // the buffer.
        reserve(len_ + n + 1);
        std::memcpy(data() + len_, p, n);
        len_ += n;
    }
    void        add(char c) { add(&c, 1); }
    // Terminates the text where it stands. The pointer is good until the next add, which may move
    // the buffer or overwrite the terminator.
    const char *str()
    {
        reserve(len_ + 1);
        data()[len_] = '\0';
        return data();
    }

private:
    char *data() { return big_ != nullptr ? big_ : small_; }
    void  reserve(size_t need)
    {
        if (need <= cap_)
            return;
        // At least doubles, so that many small adds stay cheap: from 256, a need of 300 gives 512,
        // while a need of 2000 gives exactly 2000.
        size_t cap = cap_ * 2 > need ? cap_ * 2 : need;
        auto  *n   = static_cast<char *>(M_malloc(cap));
        // data() still names the old buffer here. big_ may only be freed and replaced after this
        // copy.
        std::memcpy(n, data(), len_);
        M_free(big_);
        big_ = n;
        cap_ = cap;
    }
    char   small_[256];
    char  *big_ = nullptr;
    size_t cap_ = sizeof(small_);
    size_t len_ = 0;
};

// The offset of the first CR or LF from i on, or n.
size_t line_end(const char *b, size_t i, size_t n)
{
    // The CR is searched only up to the LF already found, so a body with LF line ends is not
    // scanned to its end for each line. For "a=1\r\nb=2" from 0, the LF is at 4 and the CR at 3,
    // and the result is 3.
    const auto *lf = static_cast<const char *>(std::memchr(b + i, '\n', n - i));
    size_t      e  = lf != nullptr ? static_cast<size_t>(lf - b) : n;
    const auto *cr = static_cast<const char *>(std::memchr(b + i, '\r', e - i));
    return cr != nullptr ? static_cast<size_t>(cr - b) : e;
}

// An unquoted value of a frame large enough that the request dictionary
// takes the parser's block with it (moved to the block's front) rather than
// a copy: its key holds an empty value until then.
constexpr size_t k_take_min = 1048576;

// Holds the one value set aside by parse_std_body. val points into the parser's bytes and is good
// only until they are consumed or taken; a null val means that nothing is pending. The key is a
// copy and does not depend on the frame.
struct taken_value {
    span_text   key;
    const char *placeholder = nullptr; // the key's value in the dictionary meanwhile
    const char *val         = nullptr;
    size_t      len         = 0;
};

// Lines of key "=" value; a quoted value may span lines. With `take`, the
// last large unquoted value whose key no later line sets again is left there
// for the caller.
void parse_std_body(const char *b, size_t n, M_hash_dict_t *request, taken_value *take)
{
    // Declared outside the loop so that their buffers are reused for each line.
    span_text key;
    span_text val;
    size_t    i = 0;
    while (i < n) {
        // Also steps over the line end that each branch below leaves i at, and over empty lines.
        if (b[i] == '\r' || b[i] == '\n') {
            i++;
            continue;
        }
        // The "=" is looked for within the line only. For "amount = 12" the key span is "amount "
        // and is trimmed to "amount"; a line without "=" sends i to its end and adds nothing.
        size_t      ls = i;
        size_t      le = line_end(b, i, n);
        const auto *eq = static_cast<const char *>(std::memchr(b + i, '=', le - i));
        i              = eq != nullptr ? static_cast<size_t>(eq - b) : le;
        if (i >= n || b[i] != '=')
            continue; // no "=": the line is ignored
        const char *ks = b + ls;
        const char *ke = b + i;
        trim_span(ks, ke);
        i++;
        // Only a quote that is the first non-blank character after "=" opens a quoted value. The
        // skip stops at CR and LF, so an empty value never picks up a quote from the next line.
        size_t vs = i;
        while (vs < n && is_blank(b[vs]))
            vs++;
        val.clear();
        // An unquoted value goes into the dictionary straight from the body.
        const char *us     = nullptr;
        size_t      ulen   = 0;
        bool        quoted = vs < n && b[vs] == '"';
        if (quoted) {
            size_t j = vs + 1;
            while (j < n) {
                if (b[j] == '"') {
                    // A doubled quote stands for one quote and the value goes on; a single one
                    // closes it. Thus "a""b" with its outer quotes is read as a"b.
                    if (j + 1 < n && b[j + 1] == '"') {
                        val.add('"');
                        j += 2;
                        continue;
                    }
                    j++;
                    break;
                }
                // Copies up to the next quote in one piece, line ends included, which is how a
                // value spans lines. When no closing quote comes, the value runs to the end of the
                // body.
                const auto *q   = static_cast<const char *>(std::memchr(b + j, '"', n - j));
                size_t      run = q != nullptr ? static_cast<size_t>(q - b) : n;
                val.add(b + j, run - j);
                j = run;
            }
            // Whatever follows the closing quote on its line is skipped.
            j = line_end(b, j, n);
            i = j;
        } else {
            // The line end found for the key still holds, so the line is not searched twice.
            size_t      j = le; // no CR or LF before the "="
            const char *s = b + i;
            const char *e = b + j;
            trim_span(s, e);
            us   = s;
            ulen = static_cast<size_t>(e - s);
            i    = j;
        }
        // The value was walked before this test on purpose: a line with an empty key adds nothing,
        // but the further lines of its quoted value must not be read as pairs of their own.
        if (ke > ks) {
            key.clear();
            key.add(ks, static_cast<size_t>(ke - ks));
            // A later line for the same key wins, as it would over a copy.
            if (take != nullptr && take->val != nullptr &&
                M_hash_dict_get_direct(request, key.str()) == take->placeholder)
                take->val = nullptr;
            if (quoted) {
                M_hash_dict_insert(request, key.str(), val.str());
            } else if (take != nullptr && ulen >= k_take_min) {
                if (take->val != nullptr) // the one before is copied after all
                    M_hash_dict_insert_len(request, take->key.str(), take->val, take->len);
                // Claims the key now, so that it is present with an empty value until the caller
                // puts the real one in its place. Just one value can be pending, hence the copy of
                // an earlier one above.
                M_hash_dict_insert(request, key.str(), "");
                take->key.clear();
                take->key.add(ks, static_cast<size_t>(ke - ks));
                // Read back after the insert, because it is the dictionary's own pointer that is
                // compared later. If a later line changes the key's value, the pointers tell
                // whether this line's value is still the one to deliver, and the dictionary itself
                // decides which keys are the same.
                take->placeholder = M_hash_dict_get_direct(request, key.str());
                take->val         = us;
                take->len         = ulen;
            } else {
                // The span is not terminated in the body, so its length goes with it.
                M_hash_dict_insert_len(request, key.str(), us, ulen);
            }
        }
    }
}

// A key the framed reader reads back as written.
bool std_key_writable(const char *key)
{
    // The reader trims blanks around a key, so " a" would come back as "a"; an empty key would be
    // dropped.
    size_t len = M_str_len(key);
    if (len == 0 || is_blank(key[0]) || is_blank(key[len - 1]))
        return false;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(key[i]);
        // An "=" would end the key early, a line end would split the pair, and a frame byte would
        // break the frame itself. A quote is no trouble in a key.
        if (c == '=' || c == '\r' || c == '\n' || is_frame_byte(c))
            return false;
    }
    return true;
}

bool std_value_needs_quotes(const char *v, size_t len)
{
    // An empty value is written as "key=" and read back empty. Leaving here also keeps v[0] and
    // v[len - 1] from being read when there are no bytes.
    if (len == 0)
        return false;
    // Unquoted, such a value would lose its outer blanks to the reader's trimming: " 12 " would
    // come back as "12".
    if (M_chr_isspace(v[0]) || M_chr_isspace(v[len - 1]))
        return true;
    // A line end would cut the value short and a leading quote would open a quoted value. A quote
    // further in is quoted as well, though the reader would take it as it is.
    for (size_t i = 0; i < len; i++) {
        if (v[i] == '"' || v[i] == '\r' || v[i] == '\n')
            return true;
    }
    return false;
}

// Adds bytes without STX, ETX and FS; true when some were removed.
bool add_frame_safe(M_buf_t *out, const char *s, size_t len)
{
    // Copies the runs between control bytes whole: "ab", FS, "cd" is added as "abcd" and the
    // result is true. Two control bytes in a row simply give an empty run.
    bool   removed = false;
    size_t i       = 0;
    while (i < len) {
        size_t run = i;
        while (run < len && !is_frame_byte(static_cast<unsigned char>(s[run])))
            run++;
        M_buf_add_bytes(out, s + i, run - i);
        if (run < len) {
            removed = true;
            run++;
        }
        i = run;
    }
    return removed;
}

void add_std_value(M_buf_t *out, const u_comm_state_t *state, const char *key, const char *value)
{
    // The frame's own bytes go first: what is left decides the quoting.
    size_t   len     = M_str_len(value);
    // A scratch copy is needed because removing bytes can expose a blank: STX followed by " x"
    // leaves " x", which now needs quotes, although the original did not start with a space.
    M_buf_t *clean   = M_buf_create();
    bool     removed = add_frame_safe(clean, M_str_safe(value), len);
    if (removed)
        warn_key(state, "held frame control bytes in its value: removed", key);
    const char *v    = M_buf_peek(clean);
    size_t      vlen = M_buf_len(clean);
    if (!std_value_needs_quotes(v, vlen)) {
        M_buf_add_bytes(out, v, vlen);
        M_buf_cancel(clean);
        return;
    }
    M_buf_add_byte(out, '"');
    const char *s   = v;
    const char *end = v + vlen;
    // Doubles each inner quote, the reverse of what parse_std_body does: say "hi" goes out as "say
    // ""hi""".
    while (s < end) {
        const char *q = static_cast<const char *>(std::memchr(s, '"', static_cast<size_t>(end - s)));
        const char *e = q != nullptr ? q : end;
        M_buf_add_bytes(out, s, static_cast<size_t>(e - s));
        if (q == nullptr)
            break;
        M_buf_add_bytes(out, "\"\"", 2);
        s = q + 1;
    }
    M_buf_add_byte(out, '"');
    M_buf_cancel(clean);
}

/* ---- XML ------------------------------------------------------------------------- */

bool xml_name_start(unsigned char c) { return M_chr_isalpha(static_cast<char>(c)) || c == '_' || c == ':'; }
// Digits, "-" and "." may follow but not start a name: "a1" passes and "1a" does not.
bool xml_name_char(unsigned char c)
{
    return xml_name_start(c) || M_chr_isdigit(static_cast<char>(c)) || c == '-' || c == '.';
}

// An element name the answer can carry: ASCII by the rules above, anything
// else a UTF-8 character that XML allows in a name there.
bool xml_name_valid(const char *name)
{
    const char *p     = M_str_safe(name);
    bool        first = true;
    if (*p == '\0')
        return false;
    while (*p != '\0') {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            if (!(first ? xml_name_start(c) : xml_name_char(c)))
                return false;
            p++;
        } else {
            uint32_t    cp   = 0;
            const char *next = nullptr;
            // A byte sequence that does not decode makes the whole name invalid. On success next
            // points behind the character, which may be several bytes long.
            if (M_utf8_get_cp(p, &cp, &next) != M_UTF8_ERROR_SUCCESS ||
                !(first ? zorvane::rcpt::name_start_cp(cp) : zorvane::rcpt::name_cp(cp)))
                return false;
            p = next;
        }
        first = false;
    }
    return true;
}

/* ---- JSON ------------------------------------------------------------------------ */

M_json_node_t *json_object_of(const M_hash_dict_t *dict)
{
    // The caller owns the returned object. Each value becomes a JSON string, even one that looks
    // like a number, and a null value becomes "".
    M_json_node_t      *obj = M_json_node_create(M_JSON_TYPE_OBJECT);
    M_hash_dict_enum_t *e   = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(dict, &e);
    while (M_hash_dict_enumerate_next(dict, e, &k, &v))
        M_json_object_insert_string(obj, k, M_str_safe(v));
    M_hash_dict_enumerate_free(e);
    return obj;
}

void json_answer(M_buf_t *out, const M_json_node_t *doc, uint32_t code, const M_hash_dict_t *headers)
{
    size_t len  = 0;
    // Bad characters in a value are replaced, so that one odd byte does not cost the whole answer.
    // If no text comes back all the same, the body is the two bytes "{}".
    char  *text = M_json_write(doc, M_JSON_WRITER_REPLACE_BAD_CHARS, &len);
    http_answer(out, code, "application/json", headers, text != nullptr ? text : "{}", text != nullptr ? len : 2);
    M_free(text);
}

// A CSV report as a JSON array of row objects (header names as keys).
M_json_node_t *csv_to_json_table(const char *csv)
{
    // Always returns a node for the caller to own: a report that cannot be loaded or converted
    // becomes an empty array, so the answer keeps its shape.
    M_table_t     *table = M_table_create(0);
    M_json_node_t *arr   = nullptr;
    if (M_table_load_csv(table, M_str_safe(csv), M_str_len(csv), ',', '"', 0, true))
        arr = M_table_create_json(table);
    M_table_destroy(table);
    return arr != nullptr ? arr : M_json_node_create(M_JSON_TYPE_ARRAY);
}

// Decides between HTTP and framed. Both callers ask only once COMM_MIN_REQUEST bytes are there, so
// the choice is not made on a shorter start. A frame cannot match, as STX starts no method name.
bool starts_with_method(const M_parser_t *parser)
{
    static const char *const k_methods[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT",
                                            "DELETE", "TRACE", "CONNECT", "PATCH"};
    for (const char *m : k_methods) {
        if (M_parser_compare_str(parser, m, M_str_len(m), true))
            return true;
    }
    return false;
}

// True for an empty span as well; parse_direct has refused that case before it asks.
bool all_blank(const unsigned char *b, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (!M_chr_isspace(static_cast<char>(b[i])))
            return false;
    }
    return true;
}

// A direct POST body (not below the REST prefix): JSON or XML. The message
// is destroyed once its body was read into a document (http is then NULL):
// a large body's memory serves the request's own copies.
int parse_direct(M_http_simple_read_t *&http, M_hash_dict_t *request, u_comm_state_t *state, char *err,
                 size_t err_len)
{
    // Refusals up to the reading of a document leave http with the caller, who destroys it. From
    // then on it is NULL, through the reference, so that it is not destroyed twice.
    if (M_http_simple_read_method(http) != M_HTTP_METHOD_POST) {
        M_str_cpy(err, err_len, "Not a direct POST");
        return COMM_PARSE_REFUSED;
    }
    size_t               len  = 0;
    const unsigned char *body = M_http_simple_read_body(http, &len);
    if (body == nullptr || len == 0) {
        M_str_cpy(err, err_len, "No content returned");
        return COMM_PARSE_REFUSED;
    }
    if (all_blank(body, len)) {
        M_str_cpy(err, err_len, "Could not parse request all white space");
        return COMM_PARSE_REFUSED;
    }
    const char *text = reinterpret_cast<const char *>(body);
    size_t      lead = 0;
    // Stops before len, because a body of nothing but white space was refused above; text[lead] is
    // therefore a real character.
    while (lead < len && M_chr_isspace(text[lead]))
        lead++;
    // A body that starts with a bracket or brace goes straight to the JSON reader. Other bodies
    // are tried as XML first, and as JSON only if that fails and they do not start with "<".
    bool json_first = text[lead] == '[' || text[lead] == '{';
    if (!json_first) {
        M_xml_node_t *doc = M_xml_read(text, len, M_XML_READER_NONE, nullptr, nullptr, nullptr, nullptr);
        if (doc != nullptr) {
            // body and text point into the message and must not be used after this line. The
            // document is all that the rest needs.
            M_http_simple_read_destroy(http);
            http        = nullptr;
            state->kind = U_COMM_XML;
            int r       = comm_parse_xml(doc, request, state, err, err_len);
            M_xml_node_destroy(doc);
            return r;
        }
        if (text[lead] == '<') {
            // Set although the read failed, so that the refusal goes back in the form the peer
            // evidently speaks.
            state->kind = U_COMM_XML;
            M_str_cpy(err, err_len, "Could not parse XML data");
            return COMM_PARSE_REFUSED;
        }
    }
    M_json_node_t *doc = M_json_read(text, len, M_JSON_READER_NONE, nullptr, nullptr, nullptr, nullptr);
    if (doc == nullptr) {
        // A body that looks like neither format keeps the kind REST that parse_http_message set,
        // and its refusal is written that way.
        if (json_first)
            state->kind = U_COMM_JSON;
        M_str_cpy(err, err_len, json_first ? "Could not parse JSON data" : "Could not parse request data");
        return COMM_PARSE_REFUSED;
    }
    M_http_simple_read_destroy(http);
    http        = nullptr;
    state->kind = U_COMM_JSON;
    int r       = comm_parse_json(doc, request, state, err, err_len);
    M_json_node_destroy(doc);
    return r;
}

// A parser block at least this large is given back as soon as the message
// in it is read out.
constexpr size_t k_give_back_min = 1048576;

// What became of one HTTP request (read out, or refused by the HTTP reader
// with herr): 1 parsed, 3 refused. Takes the message.
int parse_http_message(M_http_error_t herr, M_http_simple_read_t *http, M_hash_dict_t *request,
                       u_comm_state_t *state, char *err, size_t err_len)
{
    // The starting assumption; parse_direct changes it when the body proves to be XML or JSON. The
    // state is used without a null check here, so callers must pass one.
    state->kind = U_COMM_REST;
    if (herr != M_HTTP_ERROR_SUCCESS && herr != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) {
        M_http_simple_read_destroy(http);
        M_snprintf(err, err_len, "HTTP Parse error: %s", M_http_errcode_to_str(herr));
        return COMM_PARSE_REFUSED;
    }
    int r = COMM_PARSE_OK;
    if (M_http_simple_read_method(http) == M_HTTP_METHOD_OPTIONS) {
        // 204 is a mark for comm_write_io_rest, which then writes the list of allowed methods and
        // headers and ignores the response's contents.
        state->http_status = 204;
        M_hash_dict_insert(request, "u_action", "staticresponse");
    } else if (rg_rest_request_is_rest(http) != 0) {
        r = parse_direct(http, request, state, err, err_len);
    } else {
        r = comm_parse_rest(http, request, state, err, err_len);
    }
    // http is NULL here if parse_direct already gave the message up; otherwise this is where it
    // ends, whether parsed or refused.
    M_http_simple_read_destroy(http);
    return r;
}

// One HTTP request from the parser: 0 wait, 1 parsed, 3 refused.
int parse_http(M_parser_t *parser, M_hash_dict_t *request, u_comm_state_t *state, char *err, size_t err_len)
{
    M_http_simple_read_t *http = nullptr;
    M_http_error_t        herr = M_http_simple_read_parser(&http, parser, M_HTTP_SIMPLE_READ_NONE);
    // No message is taken in this case; the caller comes back when more bytes are there.
    if (herr == M_HTTP_ERROR_MOREDATA)
        return COMM_PARSE_MORE;
    // The message is read out: a parser left empty by a large one gives its
    // block back now, for the copies the request is made of, rather than
    // after them.
    quarnix::parser_int::release_if_empty(parser, k_give_back_min);
    return parse_http_message(herr, http, request, state, err, err_len);
}

} // namespace

/* ---- the search for a request's end ----------------------------------------------- */

struct comm_scan_t {
    // Stays UNKNOWN until COMM_MIN_REQUEST bytes have come, and is then fixed for the whole
    // request until the next reset.
    enum { UNKNOWN, FRAMED, HTTP } kind = UNKNOWN;
    // Framed: bytes from the request's start known to hold no ETX and no
    // second STX.
    size_t done = 0;
    // HTTP: the message, built as its bytes arrive (they are taken from the
    // parser as they are read), and how its read ended (MOREDATA while it
    // goes on).
    quarnix::http::simple_stream *http   = nullptr;
    M_http_error_t                result = M_HTTP_ERROR_MOREDATA;
    // HTTP: the request's "Expect: 100-continue" was seen to.
    bool expect_seen = false;
};

// The object lives on the library's heap and is constructed in place. It must therefore be ended
// with comm_scan_destroy, never with delete.
comm_scan_t *comm_scan_create()
{
    auto *scan = static_cast<comm_scan_t *>(M_malloc_zero(sizeof(comm_scan_t)));
    new (scan) comm_scan_t();
    return scan;
}

// Needed between two requests on one connection. Without it, a finished HTTP scan would report the
// next request ready at once, and a framed one would skip the first bytes of the next frame, since
// done still counts those of the last.
void comm_scan_reset(comm_scan_t *scan)
{
    if (scan == nullptr)
        return;
    quarnix::http::simple_stream_destroy(scan->http);
    scan->http   = nullptr;
    scan->kind   = comm_scan_t::UNKNOWN;
    scan->done        = 0;
    scan->result      = M_HTTP_ERROR_MOREDATA;
    scan->expect_seen = false;
}

bool comm_scan_malformed(const comm_scan_t *scan)
{
    // Only an HTTP read that ended in an error counts. A read still under way and both forms of
    // success do not, and a framed request is never reported here.
    return scan != nullptr && scan->http != nullptr && scan->result != M_HTTP_ERROR_MOREDATA &&
           scan->result != M_HTTP_ERROR_SUCCESS && scan->result != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE;
}

// Answers true at most once per request. declared has a meaning only when known is true; both are
// set to 0 and false on every other path, and neither pointer may be null.
bool comm_scan_take_expect(comm_scan_t *scan, uint64_t *declared, bool *known)
{
    *declared = 0;
    *known    = false;
    // A message that is already complete or refused needs no go-ahead for its body.
    if (scan == nullptr || scan->http == nullptr || scan->expect_seen || scan->result != M_HTTP_ERROR_MOREDATA)
        return false;
    // Without a head the question stays open: expect_seen is not set, so the next call asks again.
    const M_http_t *head = quarnix::http::simple_stream_head(scan->http);
    if (head == nullptr)
        return false;
    // Set before the version and the header are looked at, so that a request which does not ask is
    // not examined again either.
    scan->expect_seen = true;
    // An HTTP/1.0 client cannot ask for it (its expectation is ignored).
    if (M_http_version(head) != M_HTTP_VERSION_1_1)
        return false;
    char *expect = M_http_header(head, "expect");
    bool  asks   = expect != nullptr && M_str_caseeq(expect, "100-continue");
    M_free(expect);
    if (!asks)
        return false;
    *known    = head->body_len_known;
    *declared = head->body_len;
    return true;
}

// HTTP bytes leave the parser as they are read, so the parser's length does not show what a
// request under way occupies. taken may be null.
size_t comm_scan_held(const comm_scan_t *scan, size_t *taken)
{
    size_t bytes = 0;
    size_t took  = 0;
    if (scan != nullptr)
        quarnix::http::simple_stream_holds(scan->http, &bytes, &took);
    if (taken != nullptr)
        *taken = took;
    return bytes;
}

void comm_scan_destroy(comm_scan_t *scan)
{
    if (scan == nullptr)
        return;
    comm_scan_reset(scan);
    // Runs the destructor by hand, the counterpart of the placement new in comm_scan_create;
    // M_free then returns the bare memory.
    scan->~comm_scan_t();
    M_free(scan);
}

// Says whether a parse can now decide the request, not whether the request is good: a broken one
// is ready too, so that the parser can refuse it. examined, if given, grows by the number of bytes
// looked at.
bool comm_request_ready(M_parser_t *parser, comm_scan_t *scan, uint64_t *examined)
{
    size_t len = M_parser_len(parser);
    // Without a scan nothing is remembered between calls; the parse itself finds out whether the
    // request is complete and may answer COMM_PARSE_MORE.
    if (scan == nullptr)
        return len >= COMM_MIN_REQUEST;
    if (scan->http != nullptr) {
        // An HTTP request under way takes what comes, however little.
        if (scan->result != M_HTTP_ERROR_MOREDATA)
            return true;
        if (len == 0)
            return false;
    } else {
        if (len < COMM_MIN_REQUEST)
            return false;
        // Looked at once per request. Later calls must not ask again, because an HTTP request's
        // first bytes have left the parser by then.
        if (scan->kind == comm_scan_t::UNKNOWN)
            scan->kind = starts_with_method(parser) ? comm_scan_t::HTTP : comm_scan_t::FRAMED;
    }
    const unsigned char *d = M_parser_peek(parser);
    if (scan->kind == comm_scan_t::FRAMED) {
        if (scan->done > len)
            scan->done = 0; // not ours: start over
        // Only new bytes are searched: with 100 bytes known and 40 more arrived, the search starts
        // at 100. A long frame that trickles in is thus not read from its start each time.
        size_t from = scan->done;
        // The frame is decided by its first ETX or a second STX; its parse
        // then looks at the bytes once more.
        if (d[0] != STX) {
            // Ready although it is no frame: comm_parse_std must see the byte to refuse and drop
            // it.
            if (examined != nullptr)
                *examined += len;
            return true;
        }
        if (examined != nullptr)
            *examined += len - from;
        // Skips the frame's own STX, which would otherwise be found as the second one.
        if (from == 0)
            from = 1;
        // A search for each byte at the speed of memchr, the second within
        // what the first left.
        const void *etx = std::memchr(d + from, ETX, len - from);
        size_t      end = etx != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(etx) - d) : len;
        // An STX counts only before the first ETX. One behind it belongs to the next frame,
        // already waiting in the parser.
        if (etx != nullptr || std::memchr(d + from, STX, end - from) != nullptr) {
            if (examined != nullptr)
                *examined += len;
            return true;
        }
        // Everything up to here was searched and holds neither byte.
        scan->done = len;
        return false;
    }
    // HTTP: the bytes are read into the message as they come and leave the
    // parser (but for a line not yet ended, offered again with the next).
    if (scan->http == nullptr)
        scan->http = quarnix::http::simple_stream_create(M_HTTP_SIMPLE_READ_NONE);
    // used can be less than len: an unfinished line stays in the parser, and so does what follows
    // a complete request.
    size_t used  = 0;
    scan->result = quarnix::http::simple_stream_read(scan->http, d, len, &used);
    // The reader looks no further than the end of the request.
    if (examined != nullptr)
        *examined += scan->result == M_HTTP_ERROR_MOREDATA ? len : used;
    // d points into the parser and must not be read after this.
    M_parser_consume(parser, used);
    // Complete, or refused (with the reader's error).
    return scan->result != M_HTTP_ERROR_MOREDATA;
}

int comm_parse_scanned(M_parser_t *parser, comm_scan_t *scan, M_hash_dict_t *request, u_comm_state_t *state,
                       char *error, size_t error_len)
{
    // No HTTP stream means a framed request, or a caller without a scan. In both cases the bytes
    // are still in the parser, and the plain parse reads them there.
    if (scan == nullptr || scan->http == nullptr)
        return comm_parse_request(parser, request, state, error, error_len);
    err_out e(error, error_len);
    if (scan->result == M_HTTP_ERROR_MOREDATA)
        return COMM_PARSE_MORE;
    // The message now belongs to parse_http_message, which destroys it. The scan keeps its result,
    // so the caller has to reset it before the next request.
    M_http_simple_read_t *http = quarnix::http::simple_stream_take(scan->http);
    return parse_http_message(scan->result, http, request, state, e.buf, e.len);
}

// The way in without a scan. Below COMM_MIN_REQUEST it consumes nothing and asks for more;
// otherwise the first bytes choose the format.
int comm_parse_request(M_parser_t *parser, M_hash_dict_t *request, u_comm_state_t *state, char *error,
                       size_t error_len)
{
    err_out e(error, error_len);
    if (M_parser_len(parser) < COMM_MIN_REQUEST)
        return COMM_PARSE_MORE;
    if (starts_with_method(parser))
        return parse_http(parser, request, state, e.buf, e.len);
    state->kind = U_COMM_STD;
    return comm_parse_std(parser, request, state, e.buf, e.len);
}

/* ---- framed ---------------------------------------------------------------------- */

int comm_parse_std(M_parser_t *parser, M_hash_dict_t *request, u_comm_state_t *state, char *error, size_t error_len)
{
    err_out e(error, error_len);
    size_t  len = M_parser_len(parser);
    if (len == 0)
        return COMM_PARSE_MORE;
    const unsigned char *d = M_parser_peek(parser);
    if (d[0] != STX) {
        // Just one byte goes, so that repeated calls move through stray bytes until they meet an
        // STX.
        M_parser_consume(parser, 1);
        return refuse(e, "Missing STX");
    }
    // The frame ends at the first ETX. A second STX before it (whether or not
    // the ETX has arrived yet) breaks the frame: the answer must not depend
    // on how the bytes were split on their way.
    const auto *etx  = static_cast<const unsigned char *>(std::memchr(d + 1, ETX, len - 1));
    // The number of bytes to search: those between STX and ETX, or all after STX while no ETX has
    // come. With the ETX at offset 7 that is 6 bytes.
    size_t      scan = etx != nullptr ? static_cast<size_t>(etx - d) - 1 : len - 1;
    const auto *stx2 = static_cast<const unsigned char *>(std::memchr(d + 1, STX, scan));
    if (stx2 != nullptr) {
        // The broken frame goes; the next one starts at the second STX.
        M_parser_consume(parser, static_cast<size_t>(stx2 - d));
        return refuse(e, "Missing ETX");
    }
    // Tested only after the second STX, so that a frame already broken is refused at once instead
    // of waiting for an ETX.
    if (etx == nullptr)
        return COMM_PARSE_MORE;
    // Counts both STX and ETX, so flen - 2 bytes lie between them. A bare STX ETX gives 0 and is
    // refused for its missing FS. The first FS is the separator; an FS right after STX would mean
    // an empty identifier and is refused too.
    size_t      flen = static_cast<size_t>(etx - d) + 1;
    const auto *fs   = static_cast<const unsigned char *>(std::memchr(d + 1, FS, flen - 2));
    if (fs == nullptr || fs == d + 1) {
        M_parser_consume(parser, flen);
        return refuse(e, "Missing FS");
    }
    // For STX, 42, FS, a=1, ETX the FS is at 3 and the ETX at 7: the identifier has 3 - 1 = 2
    // bytes and the body 7 - 3 - 1 = 3.
    set_identifier(state, d + 1, static_cast<size_t>(fs - d) - 1);
    const char *body = reinterpret_cast<const char *>(fs + 1);
    size_t      blen = static_cast<size_t>(etx - fs) - 1;
    // The body is not terminated, so the comparison is limited to its 4 bytes. Case does not
    // matter, but a line end after PING makes it an ordinary body.
    if (blen == 4 && M_str_caseeq_max(body, "PING", 4)) {
        M_hash_dict_insert(request, "u_action", "ping");
        M_parser_consume(parser, flen);
        return COMM_PARSE_OK;
    }
    taken_value take;
    // A value is set aside only if the dictionary can take blocks. The frame must stay in the
    // parser during this call and for as long as take.val is in use.
    parse_std_body(body, blen, request, quarnix::hash::dict_takes_blocks(request) ? &take : nullptr);
    if (take.val == nullptr) {
        M_parser_consume(parser, flen);
        return COMM_PARSE_OK;
    }
    // The frame's block goes to the dictionary with the large value moved to
    // its front; every other byte the frame held there is wiped.
    size_t voff  = static_cast<size_t>(reinterpret_cast<const unsigned char *>(take.val) - d);
    size_t at    = 0;
    size_t size  = 0;
    // On success the block is ours, with the frame at offset at, and the frame is not consumed
    // again. On failure the parser still holds the frame, so the value is copied and the frame
    // consumed as usual.
    auto  *block = quarnix::parser_int::take_block(parser, flen, &at, &size);
    if (block == nullptr) {
        M_hash_dict_insert_len(request, take.key.str(), take.val, take.len);
        M_parser_consume(parser, flen);
        return COMM_PARSE_OK;
    }
    constexpr size_t value_at = quarnix::hash::DICT_BLOCK_VALUE_AT;
    size_t           end      = at + flen; // past the frame in the block
    // The block must hold the reserved front, the value and one byte more. A short identifier and
    // key before the value can leave too little room.
    if (size < value_at + take.len + 1)
        block = static_cast<unsigned char *>(M_realloc(block, value_at + take.len + 1));
    // The value may overlap its new place, hence memmove. It has to come before the fills, which
    // could otherwise overwrite value bytes not yet moved.
    std::memmove(block + value_at, block + at + voff, take.len);
    std::memset(block, 0xFF, value_at);
    // Clears what followed the value in the frame and, if the value moved forward, the tail of its
    // old place. There is nothing to clear when the moved value reaches past the frame's end.
    if (end > value_at + take.len)
        std::memset(block + value_at + take.len, 0xFF, end - value_at - take.len);
    // On success the dictionary owns the block and the value replaces the empty one inserted by
    // parse_std_body. On failure the block is still ours: the value is copied from it and the
    // block freed.
    if (!quarnix::hash::dict_insert_block(request, take.key.str(), block, take.len)) {
        M_hash_dict_insert_len(request, take.key.str(), reinterpret_cast<char *>(block) + value_at, take.len);
        M_free(block);
    }
    return COMM_PARSE_OK;
}

// Appends exactly one frame to out. A report wins over a response if both are given; with neither,
// the body is empty.
void comm_write_io_std(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv)
{
    if (out == nullptr)
        return;
    M_buf_add_byte(out, STX);
    // Echoes the identifier so that the peer can match the answer to its request. Without one, FS
    // directly follows STX.
    if (state != nullptr && state->reqid != nullptr) {
        if (add_frame_safe(out, reinterpret_cast<const char *>(state->reqid), state->reqid_len))
            warn_key(state, "held frame control bytes: removed", "identifier");
    }
    M_buf_add_byte(out, FS);
    if (csv != nullptr) {
        // The report goes out as it is, without key or quotes; only the frame's control bytes are
        // taken out.
        if (add_frame_safe(out, csv, M_str_len(csv)))
            warn_key(state, "held frame control bytes: removed", "report");
    } else if (response != nullptr) {
        M_hash_dict_enum_t *en = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(response, &en);
        while (M_hash_dict_enumerate_next(response, en, &k, &v)) {
            // One unusable key costs only its own line; the rest of the response is still sent.
            if (!std_key_writable(k)) {
                warn_key(state, "cannot be written in a frame: left out", k);
                continue;
            }
            M_buf_add_str(out, k);
            M_buf_add_byte(out, '=');
            add_std_value(out, state, k, v);
            M_buf_add_bytes(out, "\r\n", 2);
        }
        M_hash_dict_enumerate_free(en);
    }
    M_buf_add_byte(out, ETX);
}

void comm_write_io_std_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response)
{
    comm_write_io_std(out, state, response, nullptr);
}

void comm_write_io_std_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv)
{
    comm_write_io_std(out, state, nullptr, csv != nullptr ? csv : "");
}

/* ---- XML ------------------------------------------------------------------------- */

int comm_parse_xml(M_xml_node_t *doc, M_hash_dict_t *request, u_comm_state_t *state, char *error, size_t error_len)
{
    // Expects one Trans element below a known root, with the identifier as its attribute and one
    // child element per value. The document stays with the caller.
    err_out        e(error, error_len);
    size_t         n      = 0;
    const char    *prefix = "Payment";
    M_xml_node_t **m      = M_xml_xpath(doc, "PaymentTrans/Trans", M_XML_XPATH_CASECMP, &n);
    if (n != 1) {
        M_free(m);
        // The second root name is tried when the first does not give exactly one match. The array
        // from the first search is freed before m is reused.
        m      = M_xml_xpath(doc, "PellornTrans/Trans", M_XML_XPATH_CASECMP, &n);
        prefix = "Pellorn";
    }
    if (n != 1) {
        M_free(m);
        return refuse(e, "Zero or Multiple XML transactions detected! Only one XML transaction is allowed");
    }
    // Only the array of matches is freed; the node itself belongs to the document.
    M_xml_node_t *trans = m[0];
    M_free(m);
    const char *id = M_xml_node_attribute(trans, "identifier");
    if (M_str_isempty(id))
        return refuse(e, "XML transaction missing identifier");
    if (state != nullptr)
        M_str_cpy(state->root_prefix, sizeof(state->root_prefix), prefix);
    set_identifier(state, id, M_str_len(id));
    size_t kids = M_xml_node_num_children(trans);
    for (size_t i = 0; i < kids; i++) {
        M_xml_node_t *child = M_xml_node_child(trans, i);
        // Takes only elements whose single child is text: <a>1</a> gives a = 1, while <a/> and
        // elements with nested elements are passed over without an error.
        if (M_xml_node_type(child) != M_XML_NODE_TYPE_ELEMENT || M_str_isempty(M_xml_node_name(child)) ||
            M_xml_node_num_children(child) != 1)
            continue;
        M_xml_node_t *text = M_xml_node_child(child, 0);
        if (M_xml_node_type(text) != M_XML_NODE_TYPE_TEXT)
            continue;
        // White space around the text is dropped, so a value set on a line of its own arrives
        // without its indentation.
        char *val = M_strdup_trim(M_xml_node_text(text));
        M_hash_dict_insert(request, M_xml_node_name(child), val);
        M_free(val);
    }
    return COMM_PARSE_OK;
}

// Builds PaymentResp (or the request's prefix) with DataTransferStatus and Resp below it. Resp
// carries the request's identifier and holds either the report in DataBlock or one element per
// response key.
void comm_write_io_xml(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv)
{
    if (out == nullptr)
        return;
    M_xml_node_t *doc = M_xml_create_doc();
    M_xml_create_xml_declaration("UTF-8", doc);
    char *root_name = nullptr;
    M_asprintf(&root_name, "%sResp", root_prefix(state));
    M_xml_node_t *root = M_xml_create_element(root_name, doc);
    M_free(root_name);
    M_xml_node_t *dts = M_xml_create_element("DataTransferStatus", root);
    M_xml_node_insert_attribute(dts, "code", k_status_success, 0, true);
    M_xml_node_t *resp = M_xml_create_element("Resp", root);
    // Whatever bytes the request and the answer hold, the document is
    // well-formed UTF-8: text and attribute values go through xml_text.
    char         *id   = identifier_text(state);
    M_xml_node_insert_attribute(resp, "identifier", zorvane::rcpt::xml_text(id).get(), 0, true);
    M_free(id);
    if (csv != nullptr) {
        M_xml_create_element_with_text("code", k_status_success, 0, resp);
        M_xml_create_element_with_text("DataBlock", zorvane::rcpt::xml_text(csv).get(), 0, resp);
    } else if (response != nullptr) {
        M_hash_dict_enum_t *en = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(response, &en);
        while (M_hash_dict_enumerate_next(response, en, &k, &v)) {
            // The name is checked before an element is made from it. If making the element fails
            // all the same, the key is reported in the same way, so no key vanishes silently.
            if (!xml_name_valid(k) ||
                M_xml_create_element_with_text(k, zorvane::rcpt::xml_text(M_str_safe(v)).get(), 0, resp) == nullptr)
                warn_key(state, "is no XML element name: left out", k);
        }
        M_hash_dict_enumerate_free(en);
    }
    size_t len  = 0;
    char  *text = M_xml_write(doc, M_XML_WRITER_PRETTYPRINT_TAB, &len);
    M_xml_node_destroy(doc);
    // If the document could not be written, the answer is still sent, with an empty body of length
    // 0.
    http_answer(out, 200, "application/xml", nullptr, M_str_safe(text), text != nullptr ? len : 0);
    M_free(text);
}

void comm_write_io_xml_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response)
{
    comm_write_io_xml(out, state, response, nullptr);
}

void comm_write_io_xml_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv)
{
    // An empty string, not null, selects the report branch, so a missing report still gives the
    // code and an empty DataBlock.
    comm_write_io_xml(out, state, nullptr, csv != nullptr ? csv : "");
}

/* ---- JSON ------------------------------------------------------------------------ */

int comm_parse_json(M_json_node_t *doc, M_hash_dict_t *request, u_comm_state_t *state, char *error,
                    size_t error_len)
{
    // Expects three levels, as in {"PaymentTrans": {"42": {"key": "value"}}}: root name,
    // identifier, then the request's members. Each of the outer two must hold exactly one key.
    err_out e(error, error_len);
    if (M_json_node_type(doc) != M_JSON_TYPE_OBJECT)
        return refuse(e, "JSON container must be Object");
    M_list_str_t *keys = M_json_object_keys(doc);
    size_t        n    = M_list_str_len(keys);
    if (n > 1) {
        M_list_str_destroy(keys);
        return refuse(e, "Multiple top level JSON transactions detected! Only one top level JSON transaction is "
                         "allowed");
    }
    // An empty object leaves top null, so no prefix matches and the request is refused below.
    const char *top    = n == 1 ? M_list_str_at(keys, 0) : nullptr;
    const char *prefix = nullptr;
    if (M_str_caseeq(top, "PaymentTrans"))
        prefix = "Payment";
    else if (M_str_caseeq(top, "PellornTrans"))
        prefix = "Pellorn";
    if (prefix == nullptr) {
        M_list_str_destroy(keys);
        return refuse(e, "Missing PaymentTrans in JSON message");
    }
    if (state != nullptr)
        M_str_cpy(state->root_prefix, sizeof(state->root_prefix), prefix);
    // top points into the key list, so the value is looked up before the list is destroyed.
    M_json_node_t *trans = M_json_object_value(doc, top);
    M_list_str_destroy(keys);
    if (M_json_node_type(trans) != M_JSON_TYPE_OBJECT)
        return refuse(e, "Transaction data within %sTrans must be an object", prefix);
    keys = M_json_object_keys(trans);
    n    = M_list_str_len(keys);
    if (n > 1) {
        M_list_str_destroy(keys);
        return refuse(e, "Multiple JSON transactions detected! Only one JSON transaction is allowed");
    }
    if (n == 0 || M_str_isempty(M_list_str_at(keys, 0))) {
        M_list_str_destroy(keys);
        return refuse(e, "JSON transaction missing identifier");
    }
    const char *id = M_list_str_at(keys, 0);
    set_identifier(state, id, M_str_len(id));
    // id also belongs to the key list: the identifier is copied and the data looked up before the
    // list goes.
    M_json_node_t *data = M_json_object_value(trans, id);
    M_list_str_destroy(keys);
    M_list_str_t *members = M_json_object_keys(data);
    size_t        cnt     = M_list_str_len(members);
    for (size_t i = 0; i < cnt; i++) {
        const char    *k = M_list_str_at(members, i);
        M_json_node_t *v = M_json_object_value(data, k);
        // Only a string member carries its text over. A number, a boolean or a nested value is
        // passed on as null under its key, not turned into text.
        M_hash_dict_insert(request, k, M_json_node_type(v) == M_JSON_TYPE_STRING ? M_json_get_string(v) : nullptr);
    }
    M_list_str_destroy(members);
    return COMM_PARSE_OK;
}

void comm_write_io_json(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv)
{
    if (out == nullptr)
        return;
    M_json_node_t *doc   = M_json_node_create(M_JSON_TYPE_OBJECT);
    M_json_node_t *inner = M_json_node_create(M_JSON_TYPE_OBJECT);
    M_json_node_t *dts   = M_json_node_create(M_JSON_TYPE_OBJECT);
    M_json_object_insert_string(dts, "code", k_status_success);
    M_json_object_insert(inner, "DataTransferStatus", dts);
    // The nodes put into doc belong to it from then on, so destroying doc at the end releases the
    // whole tree.
    M_json_node_t *entries = nullptr;
    if (csv != nullptr) {
        entries = M_json_node_create(M_JSON_TYPE_OBJECT);
        M_json_object_insert_string(entries, "code", k_status_success);
        M_json_object_insert_string(entries, "DataBlock", csv);
    } else {
        entries = json_object_of(response);
    }
    char *id = identifier_text(state);
    // The identifier is the key under which the entries stand, as in the request; an answer
    // without one uses "1".
    M_json_object_insert(inner, M_str_isempty(id) ? "1" : id, entries);
    M_free(id);
    char *root_name = nullptr;
    M_asprintf(&root_name, "%sResp", root_prefix(state));
    M_json_object_insert(doc, root_name, inner);
    M_free(root_name);
    json_answer(out, doc, 200, nullptr);
    M_json_node_destroy(doc);
}

void comm_write_io_json_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response)
{
    comm_write_io_json(out, state, response, nullptr);
}

void comm_write_io_json_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv)
{
    // As with XML, an empty string keeps this a report answer, with code and an empty DataBlock.
    comm_write_io_json(out, state, nullptr, csv != nullptr ? csv : "");
}

/* ---- REST ------------------------------------------------------------------------ */

int comm_parse_rest(const M_http_simple_read_t *http, M_hash_dict_t *request, u_comm_state_t *state, char *error,
                    size_t error_len)
{
    err_out        e(error, error_len);
    M_hash_dict_t *parsed = nullptr;
    uint32_t       flags  = 0;
    // The REST library maps method, path and body to the dictionary; its result also determines
    // the HTTP status for the answer.
    int            r      = rg_rest_parse_request(&parsed, &flags, http, e.buf, e.len);
    const char    *method = M_http_method_to_str(M_http_simple_read_method(http));
    const char    *path   = M_str_safe(M_http_simple_read_path(http));
    if (state != nullptr) {
        // Stored before the result is tested, so that a refused request is answered with the
        // status that fits its error.
        state->http_status = static_cast<int32_t>(rg_rest_result_to_http_code(r));
        if (r != 0)
            M_snprintf(state->descr, sizeof(state->descr), "%s -> '%s': %s", M_str_safe(method), path, e.buf);
        else
            M_snprintf(state->descr, sizeof(state->descr), "%s -> '%s'", M_str_safe(method), path);
        // The description goes into log lines: no control bytes from the path.
        for (char *c = state->descr; *c != '\0'; c++) {
            if (M_chr_iscntrl(*c))
                *c = '?';
        }
    }
    if (r != 0)
        return COMM_PARSE_REFUSED;

    static const struct {
        const char *from;
        const char *to;
    } k_auth[] = {{"X-auth-sequence", "u_req_sequence"},
                  {"X-auth-timestamp", "u_req_timestamp"},
                  {"X-auth-hmacsha256", "u_req_hmacsha256"}};
    for (const auto &a : k_auth) {
        // The three authentication headers are added again under the names used in the request
        // dictionary. This comes before the copy below, which leaves out all X-auth- names and
        // thus passes on only the new ones.
        const char *v = M_hash_dict_get_direct(parsed, a.from);
        if (v != nullptr)
            M_hash_dict_insert(parsed, a.to, v);
    }
    M_hash_dict_enum_t *en = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(parsed, &en);
    while (M_hash_dict_enumerate_next(parsed, en, &k, &v)) {
        if (!M_str_caseeq_start(k, "X-auth-"))
            M_hash_dict_insert(request, k, v);
    }
    M_hash_dict_enumerate_free(en);
    M_hash_dict_destroy(parsed);

    // Kept in the request under the name that comm_write_io_rest looks for in a response.
    char *agent = M_http_simple_read_header(http, "User-Agent");
    if (!M_str_isempty(agent))
        M_hash_dict_insert(request, "u_user_agent", agent);
    M_free(agent);
    return COMM_PARSE_OK;
}

void comm_write_io_rest(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response, const char *csv)
{
    if (out == nullptr)
        return;
    int32_t        status  = state != nullptr ? state->http_status : 0;
    M_hash_dict_t *headers = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
    // The answer to OPTIONS, marked by parse_http_message. It is sent as 200 with an empty body,
    // and the response or report is not used. The maximum age is in seconds: 86400 is 24 hours.
    if (status == 204) {
        M_hash_dict_insert(headers, "Access-Control-Allow-Origin", "*");
        M_hash_dict_insert(headers, "Access-Control-Allow-Headers",
                           "X-API-KEY, X-API-KEY-ID, Authorization, Content-Type");
        M_hash_dict_insert(headers, "Access-Control-Max-Age", "86400");
        M_hash_dict_insert(headers, "Access-Control-Allow-Methods", "OPTIONS, GET, HEAD, POST, PUT, DELETE, PATCH");
        M_http_simple_write_response_buf(out, 200, nullptr, "text/plain", headers, nullptr, 0, nullptr);
        M_hash_dict_destroy(headers);
        return;
    }
    M_json_node_t *doc = nullptr;
    if (csv != nullptr) {
        doc = M_json_node_create(M_JSON_TYPE_OBJECT);
        M_json_object_insert_string(doc, "code", k_status_success);
        M_json_object_insert(doc, "report", csv_to_json_table(csv));
    } else {
        // Works on a copy, because the response is const and a key may have to be taken out of it.
        M_hash_dict_t *copy = response != nullptr ? M_hash_dict_duplicate(response) : M_hash_dict_create(8, 75, 0);
        // The key serves only as a sign here: it is kept out of the JSON body and turned into the
        // header that lets pages of other origins read the answer.
        if (M_hash_dict_get(copy, "u_user_agent", nullptr)) {
            M_hash_dict_remove(copy, "u_user_agent");
            M_hash_dict_insert(headers, "Access-Control-Allow-Origin", "*");
        }
        doc = json_object_of(copy);
        M_hash_dict_destroy(copy);
    }
    // HTTP requires a 401 answer to name the way to authenticate.
    if (status == 401)
        M_hash_dict_insert(headers, "WWW-Authenticate", "Basic realm=\"Payment System Resource\"");
    // A status of 0 means that none was set, or that there is no state, and is sent as 400.
    json_answer(out, doc, status != 0 ? static_cast<uint32_t>(status) : 400, headers);
    M_json_node_destroy(doc);
    M_hash_dict_destroy(headers);
}

void comm_write_io_rest_kvs(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response)
{
    comm_write_io_rest(out, state, response, nullptr);
}

void comm_write_io_rest_csv(M_buf_t *out, const u_comm_state_t *state, const char *csv)
{
    // An empty string selects the report branch, so a missing report goes out with its code and
    // the report array.
    comm_write_io_rest(out, state, nullptr, csv != nullptr ? csv : "");
}

// Picks the writer by the kind the parser noted, so the peer is answered in the form it used. A
// null csv means that there is no report; the writers then use the response. Without a state, or
// for a kind not listed, nothing is written.
void comm_write_io_envelope(M_buf_t *out, const u_comm_state_t *state, const M_hash_dict_t *response,
                            const char *csv)
{
    if (state == nullptr)
        return;
    switch (state->kind) {
        case U_COMM_STD:
            comm_write_io_std(out, state, response, csv);
            break;
        case U_COMM_XML:
            comm_write_io_xml(out, state, response, csv);
            break;
        case U_COMM_JSON:
            comm_write_io_json(out, state, response, csv);
            break;
        case U_COMM_REST:
            comm_write_io_rest(out, state, response, csv);
            break;
        default:
            break;
    }
}

// Returns constant text that the caller must not free. Any number is accepted, and those not
// listed give "Unknown".
const char *comm_kind_name(int32_t kind)
{
    switch (kind) {
        case U_COMM_STD:
            return "STD";
        case U_COMM_XML:
            return "XML";
        case U_COMM_JSON:
            return "JSON";
        case U_COMM_REST:
            return "ReST";
        case U_COMM_FUNC:
            return "func";
        default:
            return "Unknown";
    }
}
