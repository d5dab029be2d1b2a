// The network request reader's parse on a random byte stream, once as one
// read and once split at random points (the first two bytes seed the
// splits). Checked: no crash or leak; both give the same requests, refusals
// and identifiers in the same order, up to the first malformed HTTP request
// (whose refusal drops what the HTTP reader had taken, which depends on the
// bytes present). The split reading goes as the connection reader does: a
// parse only once the search for the request's end (which keeps its place
// between pieces) says the buffered bytes decide it.
#include "src/comm/comm_net_int.hpp"

#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct item {
    int         r;
    int         kind;
    std::string err;
    std::string id;
    std::string req;
    bool        operator==(const item &o) const
    {
        return r == o.r && kind == o.kind && err == o.err && id == o.id && req == o.req;
    }
};

// The entries in key order (a dictionary's own order may follow its hash seed).
std::string dump(const M_hash_dict_t *d)
{
    std::map<std::string, std::string> m;
    M_hash_dict_enum_t                *e = nullptr;
    const char                        *k;
    const char                        *v;
    M_hash_dict_enumerate(d, &e);
    while (M_hash_dict_enumerate_next(d, e, &k, &v))
        m[k] = v != nullptr ? v : "<null>";
    M_hash_dict_enumerate_free(e);
    std::string out;
    for (const auto &p : m)
        out += p.first + "=" + p.second + "\n";
    return out;
}

// Parses until more bytes are needed; true when an HTTP refusal ended it.
// With a scan, only what the search for a request's end lets through.
bool drain(M_parser_t *p, std::vector<item> &out, comm_scan_t *scan = nullptr)
{
    for (;;) {
        if (scan != nullptr && !comm_request_ready(p, scan, nullptr))
            return false;
        auto *st  = static_cast<u_comm_state_t *>(M_malloc_zero(sizeof(u_comm_state_t)));
        auto *req = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP | M_HASH_DICT_KEYS_ORDERED);
        char  err[256];
        int   r = scan != nullptr ? comm_parse_scanned(p, scan, req, st, err, sizeof(err))
                                  : comm_parse_request(p, req, st, err, sizeof(err));
        if (scan != nullptr)
            comm_scan_reset(scan);
        item  it{r, st->kind, r == COMM_PARSE_REFUSED ? err : "", "", r == COMM_PARSE_OK ? dump(req) : ""};
        if (st->reqid != nullptr)
            it.id.assign(reinterpret_cast<const char *>(st->reqid), st->reqid_len);
        M_free(st->reqid);
        M_free(st);
        M_hash_dict_destroy(req);
        if (r == COMM_PARSE_MORE)
            return false;
        out.push_back(it);
        if (r == COMM_PARSE_REFUSED && it.kind != U_COMM_STD && it.err.rfind("HTTP Parse error", 0) == 0)
            return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 8192)
        return 0;
    unsigned seed = data[0] | (data[1] << 8);
    data += 2;
    size -= 2;

    std::vector<item> whole;
    M_parser_t       *p = M_parser_create(0);
    M_parser_append(p, data, size);
    bool whole_stop = drain(p, whole);
    M_parser_destroy(p);

    std::vector<item> split;
    comm_scan_t      *scan = comm_scan_create();
    p               = M_parser_create(0);
    size_t pos      = 0;
    bool   stopped  = false;
    while (pos < size && !stopped) {
        seed       = seed * 1103515245u + 12345u;
        size_t len = 1 + (seed >> 16) % 64;
        if (len > size - pos)
            len = size - pos;
        M_parser_append(p, data + pos, len);
        pos += len;
        stopped = drain(p, split, scan);
    }
    M_parser_destroy(p);
    comm_scan_destroy(scan);

    size_t n = whole.size() < split.size() ? whole.size() : split.size();
    for (size_t i = 0; i < n; i++) {
        if (!(whole[i] == split[i])) {
            fprintf(stderr, "item %zu differs: whole r=%d kind=%d err=%s id=%s req=%s | split r=%d kind=%d err=%s id=%s req=%s\n", i,
                    whole[i].r, whole[i].kind, whole[i].err.c_str(), whole[i].id.c_str(), whole[i].req.c_str(), split[i].r,
                    split[i].kind, split[i].err.c_str(), split[i].id.c_str(), split[i].req.c_str());
            abort();
        }
        if (whole[i].r == COMM_PARSE_REFUSED && whole[i].kind != U_COMM_STD &&
            whole[i].err.rfind("HTTP Parse error", 0) == 0)
            return 0;
    }
    if (!whole_stop && !stopped && whole.size() != split.size()) {
        fprintf(stderr, "counts differ: %zu vs %zu\n", whole.size(), split.size());
        abort();
    }
    return 0;
}
