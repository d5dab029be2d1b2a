// The simulated RBA/UPP terminal's configuration side: the variables a
// settled terminal holds, its reader of "tlvtree" configuration files and
// the stand-in of its MAC.
#include "sim/rba_sim.hpp"

#include <cctype>
#include <cstdio>

namespace sim {

namespace rba {

// Supplies a simulated terminal's starting variables, reads tlvtree XML into a tree of nodes and
// computes a short checksum as MAC. Reading is recursive descent: a cursor moves over the text,
// element() calls itself for nested nodes, and the first fault stops everything. Reading proves
// only the markup; check_tlvtree() then judges tags and values, and tlv_leaves() flattens the tree
// to path and value pairs. Neither of these two changes the tree, so they can run in either order
// once read_tlvtree() has returned true.
std::map<std::string, std::string> settled_variables(bool upp, uint32_t firmware)
{
    std::map<std::string, std::string> v;
    const char *ones_common[] = {"7.15", "7.28", "7.45", "13.11", "13.14", "9.2", "9.15", "22.1", "22.2", "22.3",
                                 "22.4", "22.5", "22.6", "19.1", "19.2", "10.1"};
    for (const char *k : ones_common)
        v[k] = "1";
    v["7.1"]  = "0";
    v["7.46"] = "330";
    v["19.13"] = "0";
    v["11.1"] = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1";
    v["10.11"] = "QFAD.K3Z      50 1111111 00:00 24:00 101";
    if (upp) {
        v["7.22"]  = "0";
        v["11.2"]  = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1";
        v["19.3"]  = "0";
        v["19.9"]  = "1";
        v["19.21"] = "0";
        v["19.22"] = "NOPU";
        v["8.24"]  = "0";
        v["7.14"]  = "75";
    } else {
        v["10.2"]  = "0";
        v["10.3"]  = "2";
        // Firmware matters only here and only without upp: 170005 gives "1", 170006 gives "0".
        v["7.22"]  = firmware < 170006 ? "1" : "0";
        v["11.2"]  = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0";
        v["19.3"]  = "1";
        v["8.22"]  = "0";
        v["7.34"]  = "10";
        v["7.35"]  = "0";
    }
    return v;
}

namespace {

// Cursor over the text, which it holds by reference, so the string must outlive it. The cursor
// never passes the end, which keeps s.compare(at, ...) from throwing.
struct reader {
    const std::string &s;
    size_t             at = 0;
    std::string        err;

    bool fault(const std::string &why)
    {
        // The first message wins: outer levels call fault() again while unwinding, and the
        // innermost cause with its offset must survive.
        if (err.empty())
            err = why + " at " + std::to_string(at);
        return false;
    }
    void skip_ws()
    {
        while (at < s.size() && isspace(static_cast<unsigned char>(s[at])))
            at++;
    }
    bool lit(const std::string &t)
    {
        // A mismatch leaves the cursor in place, so callers can try one literal after another.
        if (s.compare(at, t.size(), t) != 0)
            return false;
        at += t.size();
        return true;
    }
    bool name(std::string *out)
    {
        size_t b = at;
        while (at < s.size() && (isalnum(static_cast<unsigned char>(s[at])) || s[at] == '_' || s[at] == '-'))
            at++;
        *out = s.substr(b, at - b);
        return !out->empty();
    }
    bool attrs(std::map<std::string, std::string> *out)
    {
        for (;;) {
            skip_ws();
            if (at >= s.size())
                return fault("open tag");
            // The ending character is left unread, because the caller decides which of ">", "/>"
            // or "?>" is allowed.
            if (s[at] == '>' || s[at] == '/' || s[at] == '?')
                return true;
            std::string k;
            if (!name(&k) || !lit("=\""))
                return fault("attribute");
            // The value runs to the next double quote and is taken as it stands, without entity
            // decoding; a repeated attribute keeps its last value.
            size_t e = s.find('"', at);
            if (e == std::string::npos)
                return fault("attribute value");
            (*out)[k] = s.substr(at, e - at);
            at        = e + 1;
        }
    }
    bool element(tlv_node *n, const std::string &want)
    {
        skip_ws();
        std::string el;
        if (!lit("<") || !name(&el) || el != want)
            return fault("expected <" + want);
        std::map<std::string, std::string> a;
        if (!attrs(&a))
            return false;
        if (want == "node") {
            n->tag    = a["tag"];
            n->format = a["format"];
            if (n->tag.empty())
                return fault("node without tag");
        }
        // A self-closed node is a parent without children, whereas <node tag="0x01"></node>
        // becomes a leaf with an empty value, which check() rejects.
        if (lit("/>")) {
            n->leaf = false;
            return true;
        }
        if (!lit(">"))
            return fault("tag end");
        // Remembered because whitespace before a child is layout but before text is part of the
        // value: "> 12 <" yields " 12 ", which then fails the hexadecimal check.
        size_t text_at = at;
        skip_ws();
        if (s.compare(at, 2, "</") != 0 && s.compare(at, 1, "<") == 0) {
            while (true) {
                skip_ws();
                if (s.compare(at, 2, "</") == 0)
                    break;
                n->kids.emplace_back();
                // The pointer to the new child stays valid during the call, since the recursion
                // grows only the child's own list and not this one.
                if (!element(&n->kids.back(), "node"))
                    return false;
            }
        } else {
            at      = text_at;
            size_t e = s.find('<', at);
            if (e == std::string::npos)
                return fault("text");
            n->value = s.substr(at, e - at);
            n->leaf  = true;
            at       = e;
        }
        if (!lit("</" + want + ">"))
            return fault("close of " + want);
        return true;
    }
};

bool is_hex(const std::string &t)
{
    if (t.empty())
        return false;
    for (char c : t)
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Depth first, in document order. Paths join tags with "/", as in 0xE1/0x9F, and repeated tags
// give repeated entries.
void leaves(const tlv_node &n, const std::string &path, std::vector<std::pair<std::string, std::string>> *out)
{
    std::string p = path.empty() ? n.tag : path + "/" + n.tag;
    if (n.leaf) {
        out->push_back({p, n.value});
        return;
    }
    for (const auto &k : n.kids)
        leaves(k, p, out);
}

// Returns the first problem found, or an empty string when the tree is good. Starting from an
// empty path gives messages a leading slash, as in "/0xE1/0x9F: bad tag".
std::string check(const tlv_node &n, const std::string &path)
{
    std::string p = path + "/" + n.tag;
    if (n.tag.size() < 3 || n.tag.compare(0, 2, "0x") != 0 || !is_hex(n.tag.substr(2)))
        return p + ": bad tag";
    if (n.leaf) {
        // The quotes are part of the stored value, and the length test stops a lone quote from
        // counting as both the opening and the closing one.
        if (n.format == "ascii")
            return n.value.size() >= 2 && n.value.front() == '"' && n.value.back() == '"' ? "" : p + ": bad text";
        return is_hex(n.value) ? "" : p + ": value \"" + n.value + "\" is not hexadecimal";
    }
    for (const auto &k : n.kids) {
        std::string e = check(k, p);
        if (!e.empty())
            return e;
    }
    return "";
}

} // namespace

// Sets *err only on failure. Pass a fresh node as top: children are appended to those it already
// has, and a failed read can leave it partly filled.
bool read_tlvtree(const std::string &xml, tlv_node *top, std::string *err)
{
    reader r{xml, 0, {}};
    r.skip_ws();
    std::map<std::string, std::string> decl;
    if (!r.lit("<?xml") || !r.attrs(&decl) || !r.lit("?>") || decl["version"] != "1.0") {
        r.fault("declaration");
        *err = r.err;
        return false;
    }
    tlv_node root;
    r.skip_ws();
    size_t at = r.at;
    if (!r.lit("<tlvtree")) {
        *err = "no tlvtree";
        return false;
    }
    r.at = at;
    // The root: <tlvtree ver="1.0"> holding one node.
    std::string el;
    r.lit("<");
    r.name(&el);
    std::map<std::string, std::string> a;
    if (!r.attrs(&a) || a["ver"] != "1.0" || !r.lit(">") || !r.element(top, "node")) {
        // Takes effect only if nothing deeper has reported, for example on a wrong ver.
        r.fault("tlvtree");
        *err = r.err;
        return false;
    }
    r.skip_ws();
    // Exactly one node fits in the root; a second one ends up here as "not closed".
    if (!r.lit("</tlvtree>")) {
        *err = "tlvtree not closed";
        return false;
    }
    r.skip_ws();
    if (r.at != xml.size()) {
        *err = "data after the root";
        return false;
    }
    return true;
}

std::string check_tlvtree(const tlv_node &top) { return check(top, ""); }

std::vector<std::pair<std::string, std::string>> tlv_leaves(const tlv_node &top)
{
    std::vector<std::pair<std::string, std::string>> out;
    leaves(top, "", &out);
    return out;
}

} // namespace rba

// 32-bit FNV-1a over key, "|" and data, so equal inputs give equal results. The separator makes
// "ab" with "c" hash differently from "a" with "bc".
std::string rba_terminal::mac_of(const std::string &key, const std::string &data)
{
    uint32_t h = 2166136261u;
    // Unsigned, so bytes from 0x80 up are not sign-extended before the XOR.
    for (unsigned char c : key + "|" + data) {
        h ^= c;
        h *= 16777619u;
    }
    char b[16];
    // Zero-padded to eight digits, so the length is constant.
    snprintf(b, sizeof(b), "%08X", h);
    return b;
}

} // namespace sim
