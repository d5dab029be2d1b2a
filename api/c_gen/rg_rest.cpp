// REST route map. The routes and operations are data: one table of
// operations (id, fixed action words, credentials, report) and one table of
// routes (method, template, operation). Start-up orders the routes of each
// method and segment count by their template text, compared ignoring ASCII
// case, which is the order in which they are tried; nothing else is built,
// so a parse allocates only its own dictionaries.
#include <zorvane/rg_rest.h>

#include <quarnix/base/m_bincodec.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <quarnix/formats/m_json.h>
#include <quarnix/thread/m_thread.h>

#include <atomic>
#include <cstring>

namespace {

/* ---- operations ------------------------------------------------------------------ */

struct rest_op {
    // Used by op_index to link routes to this entry; it does not go into the parsed request.
    const char *id;
    // This word and the pair sub_key and sub_val go into the parsed request, where
    // ac_validator.cpp picks its rules by them.
    const char *action;  // "u_action"
    const char *sub_key; // "u_tab", "u_standin", "u_sysinfo" or NULL
    const char *sub_val;
    // When false, absent credentials are let through, but conflicting or unreadable ones still end
    // the request with an error.
    bool        authenticated;
    bool        report;
};

// The order has no effect on matching: a route refers to its entry by the index op_index works out
// from the id, so entries may be moved.
constexpr rest_op k_ops[] = {
    {"Tab_List_v1", "tab", "u_tab", "list", true, false},
    {"Tab_Totals_v1", "tab", "u_tab", "totals", true, false},
    {"Tab_Close_v1", "tab", "u_tab", "close", true, false},
    {"Tab_Force_Close_v1", "tab", "u_tab", "force_close", true, false},
    {"Tab_Open_v1", "tab", "u_tab", "open", true, false},
    {"Tab_Void_v1", "tab", "u_tab", "void", true, false},
    {"Tab_Update_v1", "tab", "u_tab", "update", true, false},
    {"Device_Condition_v1", "devicecondition", nullptr, nullptr, true, false},
    {"Device_Information_v1", "deviceinfo", nullptr, nullptr, true, false},
    {"Read_a_Barcode_v1", "readbarcode", nullptr, nullptr, true, false},
    {"BLE_List_v1", "blelist", nullptr, nullptr, false, false},
    {"Bluetooth_List_v1", "bluetoothlist", nullptr, nullptr, false, false},
    {"Device_Types_v1", "devicetypes", nullptr, nullptr, false, false},
    {"HID_List_v1", "hidlist", nullptr, nullptr, false, false},
    {"IP_Client_List_v1", "ipclientlist", nullptr, nullptr, false, false},
    {"Made_for_iOS_List_v1", "mfilist", nullptr, nullptr, false, false},
    {"Serial_List_v1", "seriallist", nullptr, nullptr, false, false},
    {"Request_Confirm_v1", "reqconfirm", nullptr, nullptr, true, false},
    {"Request_Input_v1", "reqinput", nullptr, nullptr, true, false},
    {"Request_Signature_v1", "reqsignature", nullptr, nullptr, true, false},
    {"Stored_Activity_v1", "standin", "u_standin", "activity", true, false},
    {"Stored_List_v1", "standin", "u_standin", "list", true, false},
    {"Stored_Totals_v1", "standin", "u_standin", "totals", true, false},
    {"Stored_Response_List_v1", "standin", "u_standin", "listresp", true, false},
    {"Stored_Response_Response_v1", "standin", "u_standin", "getresp", true, false},
    {"Stored_Send_v1", "standin", "u_standin", "send", true, false},
    {"Stored_Void_v1", "standin", "u_standin", "void", true, false},
    {"Stored_Response_Delete_v1", "standin", "u_standin", "delresp", true, false},
    {"Stored_Update_v1", "standin", "u_standin", "update", true, false},
    {"Access_v1", "sysinfo", "u_sysinfo", "access", false, false},
    {"Banned_History_v1", "sysinfo", "u_sysinfo", "banned_history", false, false},
    {"Banned_Listed_v1", "sysinfo", "u_sysinfo", "banned", false, false},
    {"Connection_Failures_v1", "sysinfo", "u_sysinfo", "connection_fails", false, false},
    {"IP_Client_History_v1", "sysinfo", "u_sysinfo", "ipclient_history", false, false},
    {"Stats_v1", "sysinfo", "u_sysinfo", "stats", false, false},
    {"Up_v1", "ping", nullptr, nullptr, false, false},
    {"Version_v1", "sysinfo", "u_sysinfo", "version", false, false},
    {"Status_v1", "status", nullptr, nullptr, true, false},
    {"Close_Persistent_Device_Connection_v1", "deviceunpersist", nullptr, nullptr, true, false},
    {"Device_Load_v1", "deviceload", nullptr, nullptr, true, false},
    {"Device_Print_v1", "deviceprint", nullptr, nullptr, true, false},
    {"Device_Reboot_v1", "devicereboot", nullptr, nullptr, true, false},
    {"Open_Cash_Drawer_v1", "opencashdrawer", nullptr, nullptr, true, false},
    {"Data_Passthrough_v1", "passthrough", nullptr, nullptr, true, false},
    {"Shutdown_v1", "shutdown", nullptr, nullptr, true, false},
    {"Cancel_v1", "cancel", nullptr, nullptr, true, false},
    {"Card_Request_v1", "cardrequest", nullptr, nullptr, true, false},
    {"Transaction_Finish_v1", "txnfinish", nullptr, nullptr, true, false},
    {"Transaction_Quick_v1", "txnquick", nullptr, nullptr, true, false},
    {"Transaction_Request_v1", "txnrequest", nullptr, nullptr, true, false},
    {"Transaction_Start_v1", "txnstart", nullptr, nullptr, true, false},
    {"Device_Pole_Message_v1", "devicepolemsg", nullptr, nullptr, true, false},
    {"Device_Upload_v1", "deviceupload", nullptr, nullptr, true, false},
    {"External_Select_v1", "externalselect", nullptr, nullptr, true, false},
    {"Expire_Cached_v1", "expirecached", nullptr, nullptr, true, false},
};
constexpr size_t k_num_ops = sizeof(k_ops) / sizeof(k_ops[0]);
static_assert(k_num_ops == 55, "one entry per API operation");

// Written out by hand so that it can run at compile time for k_routes. The loop stops at the end
// of the table's id or at the first difference; if the two characters are equal then, both are the
// terminator and the ids match. An unknown id gives k_num_ops, one past the last index, which
// routes_valid turns into a compile error.
constexpr size_t op_index(const char *id)
{
    for (size_t i = 0; i < k_num_ops; i++) {
        const char *a = k_ops[i].id;
        const char *b = id;
        while (*a != '\0' && *a == *b) {
            a++;
            b++;
        }
        if (*a == *b)
            return i;
    }
    return k_num_ops;
}

/* ---- routes ---------------------------------------------------------------------- */

struct rest_route {
    M_http_method_t method;
    const char     *tmpl;
    size_t          op;
};

#define R(m, t, id) {M_HTTP_METHOD_##m, t, op_index(id)}
// May be written in any order, as build_table sorts it. A name in braces becomes a request key
// under that name, so {ttid} and {u_id} must agree with the keys the validators require.
constexpr rest_route k_routes[] = {
    R(GET, "/tab", "Tab_List_v1"),
    R(GET, "/tab/totals", "Tab_Totals_v1"),
    R(GET, "/device/condition", "Device_Condition_v1"),
    R(GET, "/device", "Device_Information_v1"),
    R(GET, "/device/barcode", "Read_a_Barcode_v1"),
    R(GET, "/device/list/ble", "BLE_List_v1"),
    R(GET, "/device/list/bluetooth", "Bluetooth_List_v1"),
    R(GET, "/device/list", "Device_Types_v1"),
    R(GET, "/device/list/hid", "HID_List_v1"),
    R(GET, "/device/list/ipclient", "IP_Client_List_v1"),
    R(GET, "/device/list/mfi", "Made_for_iOS_List_v1"),
    R(GET, "/device/list/serial", "Serial_List_v1"),
    R(GET, "/prompt/confirm", "Request_Confirm_v1"),
    R(GET, "/prompt/input", "Request_Input_v1"),
    R(GET, "/prompt/signature", "Request_Signature_v1"),
    R(GET, "/stored/activity", "Stored_Activity_v1"),
    R(GET, "/stored", "Stored_List_v1"),
    R(GET, "/stored/totals", "Stored_Totals_v1"),
    R(GET, "/stored/response", "Stored_Response_List_v1"),
    R(GET, "/stored/response/{ttid}", "Stored_Response_Response_v1"),
    R(GET, "/system/access", "Access_v1"),
    R(GET, "/system/banned/history", "Banned_History_v1"),
    R(GET, "/system/blacklisted", "Banned_Listed_v1"),
    R(GET, "/system/connection/failures", "Connection_Failures_v1"),
    R(GET, "/system/connection/ipclients", "IP_Client_History_v1"),
    R(GET, "/system/stats", "Stats_v1"),
    R(GET, "/system", "Up_v1"),
    R(GET, "/system/version", "Version_v1"),
    R(GET, "/transaction/{u_id}/status", "Status_v1"),
    R(POST, "/tab/{ttid}/close", "Tab_Close_v1"),
    R(POST, "/tab/{ttid}/close/force", "Tab_Force_Close_v1"),
    R(POST, "/tab", "Tab_Open_v1"),
    R(POST, "/device/close", "Close_Persistent_Device_Connection_v1"),
    R(POST, "/device/load", "Device_Load_v1"),
    R(POST, "/device/print", "Device_Print_v1"),
    R(POST, "/device/reboot", "Device_Reboot_v1"),
    R(POST, "/device/cashdrawer/open", "Open_Cash_Drawer_v1"),
    R(POST, "/prompt/confirm", "Request_Confirm_v1"),
    R(POST, "/payment_server", "Data_Passthrough_v1"),
    R(POST, "/stored/send", "Stored_Send_v1"),
    R(POST, "/system/shutdown", "Shutdown_v1"),
    R(POST, "/transaction/{u_id}/cancel", "Cancel_v1"),
    R(POST, "/transaction/cardrequest", "Card_Request_v1"),
    R(POST, "/transaction/{u_id}/finish", "Transaction_Finish_v1"),
    R(POST, "/transaction/quick", "Transaction_Quick_v1"),
    R(POST, "/transaction/request", "Transaction_Request_v1"),
    R(POST, "/transaction/start", "Transaction_Start_v1"),
    R(PUT, "/device/pole/{u_id}/write", "Device_Pole_Message_v1"),
    R(PUT, "/device/upload", "Device_Upload_v1"),
    R(PUT, "/transaction/{u_id}/selection", "External_Select_v1"),
    R(DELETE, "/tab/{ttid}", "Tab_Void_v1"),
    R(DELETE, "/stored/{ttid}", "Stored_Void_v1"),
    R(DELETE, "/stored/response/{ttid}", "Stored_Response_Delete_v1"),
    R(DELETE, "/merchant/cache/clear", "Expire_Cached_v1"),
    R(DELETE, "/transaction/{u_id}", "Cancel_v1"),
    R(PATCH, "/tab/{ttid}", "Tab_Update_v1"),
    R(PATCH, "/stored/{ttid}", "Stored_Update_v1"),
};
#undef R
constexpr size_t k_num_routes = sizeof(k_routes) / sizeof(k_routes[0]);
// Request_Confirm_v1 has a GET and a POST route, Cancel_v1 a POST and a DELETE route, and the
// other 53 operations one each: 53 + 4 = 57.
static_assert(k_num_routes == 57, "57 routes for the 55 operations");

// Keeps a mistyped id from compiling; its index would make rg_rest_parse_request read past the end
// of k_ops.
constexpr bool routes_valid()
{
    for (const auto &r : k_routes) {
        if (r.op >= k_num_ops)
            return false;
    }
    return true;
}
static_assert(routes_valid(), "every route names a known operation");

// Deepest template; a path with more segments matches nothing.
constexpr size_t k_max_segments = 8;

// A piece of a path or template. It points into the original string, which must outlive it, and
// has no terminator of its own.
struct seg {
    const char *p;
    size_t      len;
};

// Splits at "/" with empty segments ignored; false when there are more
// than max segments (the count is still returned).
size_t split_segments(const char *s, seg *out, size_t max)
{
    size_t n = 0;
    while (*s != '\0') {
        // Runs of slashes act as one separator, and leading or trailing ones add nothing:
        // "/device//list/" gives the 2 segments "device" and "list".
        while (*s == '/')
            s++;
        if (*s == '\0')
            break;
        const char *start = s;
        while (*s != '\0' && *s != '/')
            s++;
        // Segments past max are counted but not stored, so a caller must not read more than max
        // entries even when the result is larger.
        if (n < max)
            out[n] = {start, static_cast<size_t>(s - start)};
        n++;
    }
    return n;
}

// Looks only at the opening brace; template_valid must have confirmed the closing one before
// insert_seg strips both.
bool is_placeholder(const seg &s) { return s.len >= 1 && s.p[0] == '{'; }

// A template is usable when it has a segment and every placeholder is
// "{name}" with a name.
bool template_valid(const char *tmpl)
{
    seg    segs[k_max_segments];
    size_t n = split_segments(tmpl, segs, k_max_segments);
    if (n == 0 || n > k_max_segments)
        return false;
    for (size_t i = 0; i < n; i++) {
        // "{x}" with 3 characters is the shortest accepted form. insert_seg subtracts 2 from the
        // length for the braces, which would wrap around for a lone "{".
        if (is_placeholder(segs[i]) && (segs[i].len < 3 || segs[i].p[segs[i].len - 1] != '}'))
            return false;
    }
    return true;
}

/* The route table: per method the usable routes in trying order (segment
 * count, then template text ignoring case). Built once, read-only after. */
struct route_table {
    // Indexes into k_routes; only the first count entries are used.
    size_t order[k_num_routes];
    // Indexed by route number and not by position in order, so a reader goes through order first,
    // as match_route does.
    size_t nsegs[k_num_routes];
    size_t count;
};

// Written by build_table and rg_rest_deinit under the build lock. match_route reads it without the
// lock, relying on ensure_built having run before.
route_table        g_table;
// Set with release order once the table is complete, so a thread that reads true with acquire
// order also sees the finished table.
std::atomic<bool>  g_built{false};
// The mutex is made on the first call; C++ sets up a local static once even if threads arrive
// together. rg_rest_deinit leaves it in place, so a later rg_rest_init can lock it again.
M_thread_mutex_t  *g_build_lock()
{
    static M_thread_mutex_t *m = M_thread_mutex_create(0);
    return m;
}

// Compares method, then segment count, then template text. As "{" comes after the letters in
// ASCII, a literal segment sorts before a placeholder in the same place and is tried first.
bool route_before(size_t a, size_t b, const size_t *nsegs)
{
    const rest_route &ra = k_routes[a];
    const rest_route &rb = k_routes[b];
    if (ra.method != rb.method)
        return ra.method < rb.method;
    if (nsegs[a] != nsegs[b])
        return nsegs[a] < nsegs[b];
    return M_str_casecmpsort(ra.tmpl, rb.tmpl) < 0;
}

void build_table()
{
    size_t nsegs_of[k_num_routes];
    size_t n = 0;
    for (size_t i = 0; i < k_num_routes; i++) {
        seg segs[k_max_segments];
        // Set before route_before runs, which reads the count of route i and of the routes already
        // placed; those have lower numbers, so theirs are set too.
        nsegs_of[i] = split_segments(k_routes[i].tmpl, segs, k_max_segments);
        if (!template_valid(k_routes[i].tmpl))
            continue;
        // Insertion sort: the table is small and built once.
        size_t j = n;
        // Moves later routes up by one until the place for i is found. The strict comparison
        // leaves equal routes in table order.
        while (j > 0 && route_before(i, g_table.order[j - 1], nsegs_of)) {
            g_table.order[j] = g_table.order[j - 1];
            j--;
        }
        g_table.order[j] = i;
        n++;
    }
    for (size_t i = 0; i < k_num_routes; i++)
        g_table.nsegs[i] = nsegs_of[i];
    g_table.count = n;
}

// Lets a request arrive before rg_rest_init or after rg_rest_deinit by building on demand. The
// acquire load keeps the usual case free of the lock.
void ensure_built()
{
    if (!g_built.load(std::memory_order_acquire))
        rg_rest_init();
}

// A range test, so it depends on the order of the enumeration's values. A method that passes but
// has no route, such as OPTIONS, is turned down later by match_route.
bool method_known(M_http_method_t m) { return m >= M_HTTP_METHOD_OPTIONS && m <= M_HTTP_METHOD_PATCH; }

/* ---- helpers --------------------------------------------------------------------- */

struct err_buf {
    char   scratch[8];
    char  *buf;
    size_t len;
    err_buf(char *b, size_t l)
    {
        if (b == nullptr || l == 0) {
            buf = scratch;
            len = sizeof(scratch);
        } else {
            buf = b;
            len = l;
        }
        buf[0] = '\0';
    }
};

int fail(err_buf &e, int result, const char *fmt, ...) M_PRINTF(3, 4);
// Writes the message and hands back result unchanged, so a failing branch can be a single return
// statement. A message longer than the buffer is cut.
int fail(err_buf &e, int result, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    M_vsnprintf(e.buf, e.len, fmt, ap);
    va_end(ap);
    return result;
}

// The segments have no terminator, so the lengths have to agree first and then bound the
// comparison.
bool seg_caseeq(const seg &a, const seg &b)
{
    return a.len == b.len && M_str_caseeq_max(a.p, b.p, a.len);
}

// Stores a path segment under the placeholder's name without its braces: "{ttid}" has length 6, so
// klen is 4 and copying from the second character gives "ttid". The template must have passed
// template_valid. The value is the path text as it stands; nothing is decoded here.
void insert_seg(M_hash_dict_t *d, const seg &name, const seg &value)
{
    char   key[512];
    size_t klen = name.len - 2;
    // A name of more than 511 characters is cut to leave room for the terminator.
    if (klen >= sizeof(key))
        klen = sizeof(key) - 1;
    std::memcpy(key, name.p + 1, klen);
    key[klen] = '\0';
    char *val = M_strdup_max(value.p, value.len);
    M_hash_dict_insert(d, key, val);
    M_free(val);
}

void merge_copy(M_hash_dict_t *dest, const M_hash_dict_t *src)
{
    M_hash_dict_enum_t *e = nullptr;
    const char         *k;
    const char         *v;
    M_hash_dict_enumerate(src, &e);
    while (M_hash_dict_enumerate_next(src, e, &k, &v))
        M_hash_dict_insert(dest, k, v);
    M_hash_dict_enumerate_free(e);
}

// The callers own the returned text and release it with M_free.
char *header(const M_http_simple_read_t *req, const char *name) { return M_http_simple_read_header(req, name); }

/* ---- body ------------------------------------------------------------------------ */

// Members of an object, objects expanded in place; strings under the member
// name in lower case. Walks with an explicit stack: a body nests as deep as
// the JSON reader allows.
int expand_json(M_hash_dict_t *params, const M_json_node_t *top, err_buf &e)
{
    struct frame {
        const M_json_node_t *obj;
        M_list_str_t        *keys;
        size_t               idx;
    };
    // Up to 16 open objects need no extra stack memory; beyond that the stack moves to the heap
    // and doubles, to 32, then 64.
    frame  stack_small[16];
    frame *stack = stack_small;
    size_t cap   = 16;
    size_t depth = 0;
    int    ret   = 0;
    stack[depth++] = {top, M_json_object_keys(top), 0};
    while (depth > 0 && ret == 0) {
        frame &f = stack[depth - 1];
        // All members of this object are done, so its key list is freed and the walk resumes in
        // the parent.
        if (f.idx >= M_list_str_len(f.keys)) {
            M_list_str_destroy(f.keys);
            depth--;
            continue;
        }
        // The index moves on before the member is handled, so the parent does not enter the same
        // object again when control comes back to it.
        const char    *key = M_list_str_at(f.keys, f.idx++);
        M_json_node_t *val = M_json_object_value(f.obj, key);
        switch (M_json_node_type(val)) {
            case M_JSON_TYPE_OBJECT:
                if (depth == cap) {
                    auto *bigger = static_cast<frame *>(M_malloc(sizeof(frame) * cap * 2));
                    std::memcpy(bigger, stack, sizeof(frame) * cap);
                    // The first block is a local array and must not go to M_free. f refers to the
                    // old block from here on, so it must not be used again in this turn of the
                    // loop.
                    if (stack != stack_small)
                        M_free(stack);
                    stack = bigger;
                    cap *= 2;
                }
                stack[depth++] = {val, M_json_object_keys(val), 0};
                break;
            case M_JSON_TYPE_STRING: {
                // The name of the enclosing object is dropped: {"A":{"Amount":"5"}} stores amount
                // with the value 5. Equal names at different levels therefore meet on the same
                // key.
                char *lower = M_strdup_lower(key);
                M_hash_dict_insert(params, lower, M_json_get_string(val));
                M_free(lower);
                break;
            }
            // Numbers, booleans, null and arrays are refused, so an amount has to be sent as
            // "5.00" in quotes.
            default:
                ret = fail(e, RG_REST_BODY, "json data for key '%s' could not be read as a string", key);
                break;
        }
    }
    // After a failure some frames are still open, and each one's key list has to be freed. After a
    // full walk depth is 0 and nothing happens here.
    while (depth > 0)
        M_list_str_destroy(stack[--depth].keys);
    if (stack != stack_small)
        M_free(stack);
    return ret;
}

int parse_body(M_hash_dict_t *params, const M_http_simple_read_t *req, err_buf &e)
{
    size_t               len  = 0;
    const unsigned char *body = M_http_simple_read_body(req, &len);
    // A request without body data is accepted whatever its content type; the type matters only
    // once there is something to read.
    if (body == nullptr || len == 0)
        return 0;
    const char *ct = M_http_simple_read_content_type(req);
    if (M_str_caseeq(ct, "application/x-www-form-urlencoded")) {
        const M_hash_dict_t *form = M_http_simple_read_body_form_data(req);
        if (form == nullptr)
            return fail(e, RG_REST_BODY, "Failed to parse form encoded body data");
        merge_copy(params, form);
        return 0;
    }
    if (M_str_caseeq(ct, "application/json")) {
        M_json_error_t jerr  = M_JSON_ERROR_SUCCESS;
        size_t         eline = 0;
        size_t         epos  = 0;
        M_json_node_t *doc =
            M_json_read(reinterpret_cast<const char *>(body), len, M_JSON_READER_NONE, nullptr, &jerr, &eline, &epos);
        if (doc == nullptr)
            return fail(e, RG_REST_BODY, "Failed to parse json body data: %s at line: %zu, pos: %zu",
                        M_json_errcode_to_str(jerr), eline, epos);
        // expand_json can fail half-way with some members already in params. rg_rest_parse_request
        // destroys params on a nonzero result, so they go no further.
        int ret = 0;
        if (M_json_node_type(doc) != M_JSON_TYPE_OBJECT)
            ret = fail(e, RG_REST_BODY, "json data must be an object");
        else
            ret = expand_json(params, doc, e);
        M_json_node_destroy(doc);
        return ret;
    }
    return fail(e, RG_REST_CONTENT_TYPE, "Content Type not supported");
}

/* ---- credentials ----------------------------------------------------------------- */

int parse_credentials(M_hash_dict_t *creds, const M_http_simple_read_t *req, err_buf &e)
{
    // Both headers are fetched first, because sending both is refused before either is examined.
    // Absent or blank data gives RG_REST_AUTH_MISSING, conflicting or unreadable data another
    // code; rg_rest_parse_request depends on that difference for operations that need no
    // credentials.
    char *auth   = header(req, "Authorization");
    char *key_id = header(req, "X-API-KEY-ID");
    int   ret    = 0;
    if (auth != nullptr && key_id != nullptr) {
        ret = fail(e, RG_REST_AUTH_INVALID, "Cannot have both Authorization and API key");
    } else if (auth != nullptr) {
        // These stay null unless rg_rest_parse_basic_auth succeeds, so the frees below serve both
        // outcomes.
        char *user = nullptr;
        char *pass = nullptr;
        if (M_str_isempty(M_str_trim(auth))) {
            ret = fail(e, RG_REST_AUTH_MISSING, "Authorization data not present");
        } else {
            ret = rg_rest_parse_basic_auth(auth, &user, &pass, e.buf, e.len);
            if (ret == 0) {
                M_hash_dict_insert(creds, "username", user);
                M_hash_dict_insert(creds, "password", pass);
            }
        }
        M_free(user);
        M_free(pass);
    } else if (key_id != nullptr) {
        char *secret = header(req, "X-API-KEY");
        M_str_trim(key_id);
        M_str_trim(secret);
        if (M_str_isempty(key_id)) {
            ret = fail(e, RG_REST_AUTH_MISSING, "Key ID not present");
        } else if (M_str_isempty(secret)) {
            ret = fail(e, RG_REST_AUTH_MISSING, "Key secret not present");
        } else {
            M_hash_dict_insert(creds, "auth_apikey_id", key_id);
            M_hash_dict_insert(creds, "auth_apikey_secret", secret);
        }
        M_free(secret);
    } else {
        ret = fail(e, RG_REST_AUTH_MISSING, "Authentication data not present");
    }
    M_free(auth);
    M_free(key_id);
    return ret;
}

// Adds the optional credentials and cannot fail the request: a second authorization that does not
// parse is left out, and X-DUAL-MFA-CODE is then not read either.
void parse_extra_headers(M_hash_dict_t *creds, const M_http_simple_read_t *req)
{
    char *mfa = header(req, "X-MFA-CODE");
    if (mfa != nullptr)
        M_hash_dict_insert(creds, "mfa_code", mfa);
    M_free(mfa);

    char *dual = header(req, "X-DUAL-Authorization");
    if (dual != nullptr) {
        char *user = nullptr;
        char *pass = nullptr;
        if (rg_rest_parse_basic_auth(dual, &user, &pass, nullptr, 0) == 0) {
            // The second user goes under user and pwd, apart from the username and password that
            // parse_credentials stores, so the two sets do not collide.
            M_hash_dict_insert(creds, "user", user);
            M_hash_dict_insert(creds, "pwd", pass);
            char *dmfa = header(req, "X-DUAL-MFA-CODE");
            if (dmfa != nullptr)
                M_hash_dict_insert(creds, "mfa_code_dual", dmfa);
            M_free(dmfa);
        }
        M_free(user);
        M_free(pass);
    }
    M_free(dual);

    M_hash_dict_t *headers = M_http_simple_read_headers_dict(req);
    if (headers != nullptr) {
        M_hash_dict_enum_t *en = nullptr;
        const char         *k;
        const char         *v;
        M_hash_dict_enumerate(headers, &en);
        while (M_hash_dict_enumerate_next(headers, en, &k, &v)) {
            // These headers are passed on under their full header name; those without a value are
            // left out.
            if (M_str_caseeq_start(k, "X-auth-") && !M_str_isempty(v))
                M_hash_dict_insert(creds, k, v);
        }
        M_hash_dict_enumerate_free(en);
        M_hash_dict_destroy(headers);
    }
}

/* ---- endpoint -------------------------------------------------------------------- */

// Path -> endpoint after the prefix and the version marker.
int parse_version(const char *path, const char **endpoint, err_buf &e)
{
    // The parser works on the path in place. After the prefix, "/v1/device/list" leaves endpoint
    // at "/device/list", a pointer into the path string that is valid only as long as that string.
    M_parser_t *p = M_parser_create_const(reinterpret_cast<const unsigned char *>(M_str_safe(path)),
                                          M_str_len(path), 0);
    int ret = 0;
    if (!rg_rest_validate_url(p)) {
        ret = fail(e, RG_REST_NOT_REST, "Not a rest API location");
    } else {
        while (M_parser_compare_str(p, "/", 1, false))
            M_parser_consume(p, 1);
        unsigned char b       = 0;
        unsigned char digit   = 0;
        uint64_t      version = 0;
        // The digit is peeked at, not consumed, so it is still there for the number. "/version"
        // after the prefix has "e" in that place and counts as not a REST location, not as an
        // unsupported version. The "v" must be lower case.
        if (!M_parser_read_byte(p, &b) || b != 'v' || !M_parser_peek_byte(p, &digit) || !M_chr_isdigit(static_cast<char>(digit)) ||
            !M_parser_read_uint(p, M_PARSER_INTEGER_ASCII, 0, 10, &version)) {
            ret = fail(e, RG_REST_NOT_REST, "Not a rest API location");
        } else {
            *endpoint = M_str_safe(path) + M_parser_current_offset(p);
            if (version != 1)
                ret = fail(e, RG_REST_VERSION, "API version (%llu) not supported",
                           static_cast<unsigned long long>(version));
        }
    }
    M_parser_destroy(p);
    return ret;
}

// The operation of the first matching route, its placeholders in *params.
int match_route(M_http_method_t method, const char *endpoint, M_hash_dict_t **params, size_t *op, err_buf &e)
{
    seg    segs[k_max_segments];
    // n can exceed k_max_segments for a long path. The table holds no route that deep, so the loop
    // skips every route and segs is not read past its end.
    size_t n = split_segments(endpoint, segs, k_max_segments);
    bool   any_count = false;
    for (size_t i = 0; i < g_table.count; i++) {
        size_t            ri = g_table.order[i];
        const rest_route &r  = k_routes[ri];
        if (r.method != method || g_table.nsegs[ri] != n)
            continue;
        // Decides only the wording at the end. GET "/device/foo" meets routes of 2 segments and
        // ends as "Endpoint not found"; a GET path of 4 segments meets none and ends as "Endpoint
        // not supported".
        any_count = true;
        seg tsegs[k_max_segments];
        split_segments(r.tmpl, tsegs, k_max_segments);
        // A new dictionary for each candidate, so placeholders stored before a mismatch do not
        // carry over to the next route. On a match it passes to the caller, who has to destroy it.
        M_hash_dict_t *p  = M_hash_dict_create(8, 16, M_HASH_DICT_CASECMP);
        bool           ok = true;
        for (size_t s = 0; s < n && ok; s++) {
            if (is_placeholder(tsegs[s]))
                insert_seg(p, tsegs[s], segs[s]);
            else
                ok = seg_caseeq(tsegs[s], segs[s]);
        }
        if (ok) {
            *params = p;
            *op     = r.op;
            return 0;
        }
        M_hash_dict_destroy(p);
    }
    if (!any_count)
        return fail(e, RG_REST_ENDPOINT, "Endpoint not supported");
    return fail(e, RG_REST_ENDPOINT, "Endpoint not found");
}

} // namespace

/* ---- public ---------------------------------------------------------------------- */

bool rg_rest_init(void)
{
    M_thread_mutex_lock(g_build_lock());
    // Tested again under the lock: of several threads that arrive together, the first builds the
    // table and the others find it done.
    if (!g_built.load(std::memory_order_relaxed)) {
        build_table();
        g_built.store(true, std::memory_order_release);
    }
    M_thread_mutex_unlock(g_build_lock());
    return true;
}

// Makes the next request or rg_rest_init build the table anew. No request may be in progress,
// since match_route reads the table without the lock.
void rg_rest_deinit(void)
{
    M_thread_mutex_lock(g_build_lock());
    g_built.store(false, std::memory_order_release);
    g_table.count = 0;
    M_thread_mutex_unlock(g_build_lock());
}

uint32_t rg_rest_result_to_http_code(int result)
{
    switch (result) {
        case RG_REST_SUCCESS:
            return 200;
        case RG_REST_VERSION:
        case RG_REST_ENDPOINT:
            return 404;
        case RG_REST_METHOD:
            return 405;
        case RG_REST_AUTH_MISSING:
        case RG_REST_AUTH_TYPE:
        case RG_REST_AUTH_INVALID:
        case RG_REST_BODY:
            return 401;
        case RG_REST_CONTENT_TYPE:
            return 415;
        // Takes the codes not listed above, for example RG_REST_NOT_REST and RG_REST_HTTP.
        default:
            return 400;
    }
}

// On success the parser stands after the prefix and the slashes that follow it, which is where
// parse_version goes on reading. On failure it is put back to where it was.
bool rg_rest_validate_url(M_parser_t *parser)
{
    if (parser == nullptr)
        return false;
    const char *prefix = REST_URL_PREFIX;
    size_t      plen   = M_str_len(prefix);
    M_parser_mark(parser);
    // The path may begin with slashes that a prefix written without one would not match, so they
    // are skipped first; the rewind below undoes this too.
    if (prefix[0] != '/') {
        while (M_parser_compare_str(parser, "/", 1, false))
            M_parser_consume(parser, 1);
    }
    if (!M_parser_compare_str(parser, prefix, plen, true)) {
        M_parser_mark_rewind(parser);
        return false;
    }
    M_parser_mark_clear(parser);
    M_parser_consume(parser, plen);
    while (M_parser_compare_str(parser, "/", 1, false))
        M_parser_consume(parser, 1);
    return true;
}

// Returns 0 for a REST path and 1 otherwise, also when there is no path. Only the prefix is
// tested; version and endpoint are left to rg_rest_parse_request.
int rg_rest_request_is_rest(const M_http_simple_read_t *request)
{
    const char *path = M_http_simple_read_path(request);
    if (path == nullptr)
        return 1;
    M_parser_t *p  = M_parser_create_const(reinterpret_cast<const unsigned char *>(path), M_str_len(path), 0);
    bool        ok = rg_rest_validate_url(p);
    M_parser_destroy(p);
    return ok ? 0 : 1;
}

// The same test on raw text before it is parsed as HTTP: 0 for REST, 1 for not REST, 2 when the
// text is too short to tell. In "GET /..." the copy of the method stops at i = 3 and the path
// starts at index 4.
int rg_rest_request_is_rest_data(const char *text)
{
    size_t len = M_str_len(text);
    if (len < M_str_len(REST_URL_PREFIX) + 14)
        return 2;
    char   method[16];
    size_t i = 0;
    // Copies at most 15 characters, keeping one place for the terminator. A longer first word
    // leaves the loop at a character that is not a space and is refused below.
    while (i < len && text[i] != ' ' && i < sizeof(method) - 1) {
        method[i] = text[i];
        i++;
    }
    method[i] = '\0';
    if (i >= len || text[i] != ' ' || M_http_method_from_str(method) == M_HTTP_METHOD_UNKNOWN)
        return 1;
    const char *path = text + i + 1;
    M_parser_t *p    = M_parser_create_const(reinterpret_cast<const unsigned char *>(path), M_str_len(path), 0);
    bool        ok   = rg_rest_validate_url(p);
    M_parser_destroy(p);
    return ok ? 0 : 1;
}

// Splits a "Basic" header value into user and password. Both are allocated for the caller and set
// only when 0 is returned, so a caller that frees them on every path must start them as null.
// Either pointer may be null if that part is not wanted.
int rg_rest_parse_basic_auth(const char *value, char **user, char **password, char *error, size_t error_len)
{
    err_buf     e(error, error_len);
    const char *s = M_str_safe(value);
    while (M_chr_isspace(*s))
        s++;
    const char *scheme = s;
    while (*s != '\0' && *s != ' ')
        s++;
    char *scheme_txt = M_strdup_max(scheme, static_cast<size_t>(s - scheme));
    bool  basic      = M_str_caseeq(scheme_txt, "Basic");
    if (!basic) {
        // The message quotes scheme_txt, so it is written before the text is freed.
        int r = fail(e, RG_REST_AUTH_TYPE, "Authorization type '%s', not supported", scheme_txt);
        M_free(scheme_txt);
        return r;
    }
    M_free(scheme_txt);
    while (M_chr_isspace(*s))
        s++;
    size_t   dlen    = 0;
    uint8_t *decoded = M_str_isempty(s) ? nullptr : M_bincodec_decode_alloc(s, M_str_len(s), &dlen, M_BINCODEC_BASE64);
    if (decoded == nullptr || dlen == 0) {
        M_free(decoded);
        return fail(e, RG_REST_AUTH_INVALID, "Failed to base64 decode authorization data");
    }
    const char *text  = reinterpret_cast<const char *>(decoded);
    // The decoded bytes come with a length and are not taken as a terminated string, hence memchr
    // with dlen. The first colon splits, so a password may contain colons.
    const void *colon = std::memchr(text, ':', dlen);
    if (colon == nullptr) {
        M_free(decoded);
        return fail(e, RG_REST_AUTH_INVALID, "Failed to split username and password");
    }
    size_t ulen = static_cast<size_t>(static_cast<const char *>(colon) - text);
    char  *u    = M_strdup_max(text, ulen);
    // Because of that split a user name cannot hold ":" itself, and "|" stands for it. "a|b:pw"
    // has dlen 6 and ulen 3: the user becomes "a:b", and the 6 - 3 - 1 = 2 bytes after the colon
    // are the password "pw".
    for (char *c = u; *c != '\0'; c++) {
        if (*c == '|')
            *c = ':';
    }
    char *p = M_strdup_max(text + ulen + 1, dlen - ulen - 1);
    M_free(decoded);
    if (user != nullptr)
        *user = u;
    else
        M_free(u);
    if (password != nullptr)
        *password = p;
    else
        M_free(p);
    return 0;
}

// Turns a request into one flat dictionary, going through URL, method, route, credentials,
// parameters and fixed words in that order. *out is set only on success and then belongs to the
// caller. Once a route is found, each failure exit has to destroy both working dictionaries.
int rg_rest_parse_request(M_hash_dict_t **out, uint32_t *flags, const M_http_simple_read_t *request, char *error,
                          size_t error_len)
{
    err_buf e(error, error_len);
    if (out == nullptr || request == nullptr)
        return fail(e, RG_REST_INVALIDUSE, "Invalid use");
    ensure_built();
    if (flags != nullptr)
        *flags = 0;

    const char *endpoint = nullptr;
    int         ret      = parse_version(M_http_simple_read_path(request), &endpoint, e);
    if (ret != 0)
        return ret;

    M_http_method_t method = M_http_simple_read_method(request);
    if (!method_known(method))
        return fail(e, RG_REST_METHOD, "HTTP method %s not supported for this endpoint", M_http_method_to_str(method));

    M_hash_dict_t *params = nullptr;
    size_t         op     = 0;
    ret                   = match_route(method, endpoint, &params, &op, e);
    if (ret != 0)
        return ret;
    const rest_op &o = k_ops[op];

    M_hash_dict_t *creds = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED |
                                                         M_HASH_DICT_KEYS_SORTASC);
    int cret = parse_credentials(creds, request, e);
    // Absent credentials are accepted only for an operation that does not need them. Other
    // credential errors end the request for open operations too, before the body is parsed.
    if (cret != 0 && (o.authenticated || cret != RG_REST_AUTH_MISSING)) {
        M_hash_dict_destroy(creds);
        M_hash_dict_destroy(params);
        return cret;
    }
    // parse_credentials leaves its message behind even where the request goes on; without this
    // line a successful call would return with error text in the buffer.
    e.buf[0] = '\0';
    parse_extra_headers(creds, request);

    // These methods take their parameters from the query string, the others from the body. GET and
    // POST on /prompt/confirm thus reach the same operation with parameters from different places.
    if (method == M_HTTP_METHOD_GET || method == M_HTTP_METHOD_HEAD || method == M_HTTP_METHOD_DELETE) {
        const M_hash_dict_t *q = M_http_simple_read_query_args(request);
        if (q != nullptr)
            merge_copy(params, q);
    } else {
        ret = parse_body(params, request, e);
        if (ret != 0) {
            M_hash_dict_destroy(creds);
            M_hash_dict_destroy(params);
            return ret;
        }
    }

    if (o.report && flags != nullptr)
        *flags |= RG_REST_FLAG_REPORT;
    // Inserted after the client's parameters, so the operation's own words are the last ones
    // stored under these keys.
    M_hash_dict_insert(params, "u_action", o.action);
    if (o.sub_key != nullptr)
        M_hash_dict_insert(params, o.sub_key, o.sub_val);

    M_hash_dict_t *result = M_hash_dict_create(8, 75, M_HASH_DICT_CASECMP);
    merge_copy(result, creds);
    merge_copy(result, params);
    M_hash_dict_destroy(creds);
    M_hash_dict_destroy(params);
    *out = result;
    return 0;
}

int rg_rest_parse_request_data(M_hash_dict_t **out, const unsigned char *data, size_t len, size_t *len_used,
                               char *error, size_t error_len)
{
    err_buf               e(error, error_len);
    M_http_simple_read_t *req  = nullptr;
    size_t                used = 0;
    M_http_error_t        herr = M_http_simple_read(&req, data, len, M_HTTP_SIMPLE_READ_NONE, &used);
    // Reported before the result is judged, so the caller gets the count on failure as well.
    if (len_used != nullptr)
        *len_used = used;
    if (herr == M_HTTP_ERROR_MOREDATA)
        return RG_REST_MOREDATA;
    if (herr != M_HTTP_ERROR_SUCCESS && herr != M_HTTP_ERROR_SUCCESS_MORE_POSSIBLE) {
        M_http_simple_read_destroy(req);
        return fail(e, RG_REST_HTTP, "Failed to parse HTTP data: %s", M_http_errcode_to_str(herr));
    }
    // Hands on the buffer chosen by this call's err_buf, which may be its scratch space, and asks
    // for no flags.
    int ret = rg_rest_parse_request(out, nullptr, req, e.buf, e.len);
    M_http_simple_read_destroy(req);
    return ret;
}
