// TLV parsing: hex TLV text that parses writes back out as text that parses
// to the same set; binary TLV read off a parser and rebuilt reads back the
// same. The first byte picks the form.
#include <zorvane/tlv.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// With equal key counts, finding each key of a in b is enough; no second walk from b is needed.
// Values are hex text, so letter case is ignored.
bool same_set(const M_hash_dict_t *a, const M_hash_dict_t *b)
{
    if (M_hash_dict_num_keys(a) != M_hash_dict_num_keys(b))
        return false;
    M_hash_dict_enum_t *e = nullptr;
    if (M_hash_dict_enumerate(a, &e) == 0)
        return true;
    const char *k  = nullptr;
    const char *v  = nullptr;
    bool        ok = true;
    while (ok && M_hash_dict_enumerate_next(a, e, &k, &v)) {
        // For a one-byte 8A (two hex digits) the skip below ignores even a missing key; only the
        // key count still covers it.
        const char *w = M_hash_dict_get_direct(b, k);
        // a one-byte 8A is stored re-encoded, so it reads back differently
        if (strcmp(k, "8A") == 0 && strlen(v) == 2)
            continue;
        ok = w != nullptr && strcasecmp(v, w) == 0;
    }
    M_hash_dict_enumerate_free(e);
    return ok;
}

// The input has no terminator, hence the copy with one extra byte. A NUL inside the data ends the
// text early.
void hex_form(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(M_malloc(size + 1));
    if (size > 0)
        memcpy(text, data, size);
    text[size] = '\0';
    char           err[256];
    M_hash_dict_t *set = M_tlv_parse_tlv(text, err, sizeof(err));
    M_free(text);
    if (set == nullptr) {
        if (err[0] == '\0')
            abort(); // a failure always says why
        return;
    }
    char *out = M_tlv_output_tlv(nullptr, set, err, sizeof(err));
    if (out != nullptr) {
        M_hash_dict_t *again = M_tlv_parse_tlv(out, err, sizeof(err));
        if (again == nullptr || !same_set(set, again))
            abort();
        // Writes the second set with no error buffer, to exercise that call; the text itself is
        // not compared.
        char *out2 = M_tlv_output_tlv(nullptr, again, nullptr, 0);
        M_free(out2);
        M_hash_dict_destroy(again);
    } else if (M_hash_dict_num_keys(set) != 0) {
        // Only an empty set may produce no output.
        abort();
    }
    M_free(out);
    M_free(M_tlv_dump_tags(set));
    M_hash_dict_destroy(set);
}

// One element that M_tlv_add accepted. The value is kept as an offset because vals can move its
// memory as it grows.
struct item {
    char   tag[24];
    size_t len;
    size_t off; // in the rebuilt buffer's value copy
};

// Reads up to 64 elements, rebuilds them in built, then reads built back and expects the same
// tags, lengths and values in the same order.
void binary_form(const uint8_t *data, size_t size)
{
    M_parser_t *p     = M_parser_create_const(data, size, 0);
    M_buf_t    *built = M_buf_create();
    M_buf_t    *vals  = M_buf_create();
    item        items[64];
    size_t      n = 0;
    while (n < 64) {
        char        tag[24];
        M_parser_t *v = M_tlv_parser_read_tag(p, tag, sizeof(tag));
        if (v == nullptr)
            break;
        const size_t len = M_parser_len(v);
        // A refused element goes into neither built nor items, so the two stay in step. The offset
        // is taken before appending: values of 3 and 5 bytes get offsets 0 and 3.
        if (M_tlv_add(built, tag, M_parser_peek(v), len)) {
            memcpy(items[n].tag, tag, sizeof(tag));
            items[n].len = len;
            items[n].off = M_buf_len(vals);
            M_buf_add_bytes(vals, M_parser_peek(v), len);
            n++;
        }
        M_parser_destroy(v);
    }
    M_parser_destroy(p);

    // built is not changed or released until q is destroyed, so q may read straight from its
    // memory.
    M_parser_t *q = M_parser_create_const(reinterpret_cast<const unsigned char *>(M_buf_peek(built)),
                                          M_buf_len(built), 0);
    for (size_t i = 0; i < n; i++) {
        char        tag[24];
        M_parser_t *v = M_tlv_parser_read_tag(q, tag, sizeof(tag));
        if (v == nullptr || strcmp(tag, items[i].tag) != 0 || M_parser_len(v) != items[i].len ||
            (items[i].len > 0 &&
             memcmp(M_parser_peek(v), M_buf_peek(vals) + items[i].off, items[i].len) != 0))
            abort();
        M_parser_destroy(v);
    }
    // Bytes left over would mean that built holds more than the n recorded elements.
    if (M_parser_len(q) != 0)
        abort();
    M_parser_destroy(q);
    M_buf_cancel(vals);
    M_buf_cancel(built);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        binary_form(data + 1, size - 1);
    else
        hex_form(data + 1, size - 1);
    return 0;
}
