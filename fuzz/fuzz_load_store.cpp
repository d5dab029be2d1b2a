// EMV load store: random field writes, CAPKs and configuration values on
// random identifiers and interfaces; merging them into another store keeps
// every value of the source readable there, and a duplicate reads alike.
#include <quarnix/base/m_list.h>
#include <zorvane/qx_load.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Ids that differ only in letter case, extend one another or are empty, so lookups meet near
// matches. The closing nullptr is an entry like the others, not an end mark: random picks and the
// checking loop both pass it on.
const char *const k_ids[] = {"",           "A000000004",       "a000000004",     "A0000000041010",
                             "a0000000041010", "A0000000043060", "A000000003",     "A0000000031010",
                             "A00000000",  "A000000003101001", "B000000001ABCD", nullptr};

struct reader {
    const uint8_t *p;
    size_t         n;
    // Gives 0 once the input is spent, so a record cut short is completed with zeros and nothing
    // is read past the end.
    uint8_t        byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
};

// Two nulls match, but null and "" differ, so an unset value is told apart from an empty one.
bool same(const char *a, const char *b)
{
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// Each round takes five bytes before the switch, whichever operation is chosen, so records stay
// aligned. With ops at 64 a call uses at most 320 bytes, and the reader is passed by reference so
// the next call goes on from there.
void apply(QX_load_t *l, reader &r, size_t ops)
{
    static const char *const values[] = {"", "0.00", "50.00", "E0F8C8", "840", "x"};
    for (size_t i = 0; i < ops && r.n > 0; i++) {
        const uint8_t op    = r.byte() % 4;
        const char   *id    = k_ids[r.byte() % (sizeof(k_ids) / sizeof(*k_ids))];
        const uint8_t field = r.byte() % 34;
        const int     iface = r.byte() % 3;
        const char   *value = values[r.byte() % (sizeof(values) / sizeof(*values))];
        switch (op) {
            case 0:
            case 1:
                QX_load_set_emvfield(l, id, field, value, iface);
                break;
            case 2:
                QX_load_add_capk(l, id, value, "AABB", "03", value);
                break;
            default:
                // Folds 0-33 into the six configuration fields checked at the end; 33 becomes 3.
                QX_load_set_configfield(l, field % 6, value);
                break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader     r{data, size};
    QX_load_t *src  = QX_load_create();
    QX_load_t *dest = QX_load_create();
    apply(src, r, 64);
    // Gets only what src left: an input of 320 bytes or fewer leaves dest without writes of its
    // own.
    apply(dest, r, 64);
    QX_load_merge(&dest, src);
    QX_load_t *dup = QX_load_duplicate(src);

    for (const char *id : k_ids) {
        for (int iface = 0; iface < 2; iface++) {
            // Values at the id's exact level travel with the merge.
            M_list_u64_t *here = QX_load_get_emvfields(src, id, iface);
            // Walks the fields src lists, so values only dest holds are not compared.
            for (size_t i = 0; i < M_list_u64_len(here); i++) {
                const uint64_t field = M_list_u64_at(here, i);
                if (!same(QX_load_get_emvfield_exact_iface(src, id, field, iface),
                          QX_load_get_emvfield_exact_iface(dest, id, field, iface)))
                    std::abort();
            }
            M_list_u64_destroy(here);
            for (uint64_t field = 0; field < 34; field++) {
                if (!same(QX_load_get_emvfield(src, id, field, iface), QX_load_get_emvfield(dup, id, field, iface)))
                    std::abort();
            }
        }
        if (QX_load_has_contact(src, id) != QX_load_has_contact(dup, id) ||
            QX_load_has_cless(src, id) != QX_load_has_cless(dup, id))
            std::abort();
        (void)QX_load_get_nocvm_amount(dest, id, true);
        M_list_str_destroy(QX_load_get_aids(dest, id, 3));
        M_list_str_destroy(QX_loaddata_capk_key_indexes(dest, id));
    }
    for (uint64_t c = 0; c < 6; c++) {
        const char *v = QX_load_get_configfield(src, c);
        // A field unset in src is skipped, as dest may hold its own value there.
        if (v != nullptr && !same(v, QX_load_get_configfield(dest, c)))
            std::abort();
    }
    QX_load_destroy(src);
    QX_load_destroy(dest);
    QX_load_destroy(dup);
    return 0;
}
