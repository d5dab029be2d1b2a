// BIN range tables from any text: range text (whose dump reads back to the
// same dump), global BIN CSV and RID/AID CSV, then look-ups with accounts and
// ids taken from the input. The first byte picks the loader.
#include <zorvane/card.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned mode = data[0] % 3;
    data++;
    size--;
    char *text = static_cast<char *>(M_malloc(size + 1));
    if (size > 0)
        memcpy(text, data, size);
    text[size] = '\0';

    QZ_binranges *t = QZ_binranges_create_child(nullptr);
    char          err[256];
    bool          ok = false;
    if (mode == 0) {
        ok = QZ_binranges_add_range(t, text, QZ_CARDTYPE_GIFT, err, sizeof(err));
        if (ok != QZ_binranges_validate_range(text, nullptr, 0) && text[0] != '\0')
            abort();
        char *dump = QZ_binranges_dump_ranges(t);
        if (ok != (dump != nullptr))
            abort();
        if (dump != nullptr) {
            QZ_binranges *again = QZ_binranges_create_child(nullptr);
            if (!QZ_binranges_add_range(again, dump, 0, nullptr, 0))
                abort();
            char *dump2 = QZ_binranges_dump_ranges(again);
            if (dump2 == nullptr || strcmp(dump, dump2) != 0)
                abort();
            M_free(dump2);
            QZ_binranges_destroy(again);
        }
        M_free(dump);
    } else if (mode == 1) {
        char *copy = static_cast<char *>(M_malloc(size + 1));
        memcpy(copy, text, size + 1);
        ok = QZ_binranges_add_global(t, copy, size, 0, err, sizeof(err));
        M_free(QZ_binranges_dump_global(t));
    } else {
        ok = QZ_binranges_add_raid(t, text, err, sizeof(err));
        M_free(QZ_binranges_dump_raids(t));
    }
    if (!ok && err[0] == '\0')
        abort(); // a refusal always says why

    // look-ups with pieces of the input as account and id
    const size_t half = size / 2;
    char        *a    = static_cast<char *>(M_malloc(half + 1));
    memcpy(a, text, half);
    a[half]         = '\0';
    const char *id  = text + half;
    M_hash_dict_t *extra = nullptr;
    QZ_binranges_cardtype(t, a, false, id, &extra);
    M_hash_dict_destroy(extra);
    QZ_binranges_cardtype(t, a, true, nullptr, nullptr);
    QZ_binranges_pclevel(t, a, (size & 1) != 0);
    QZ_binranges_raid_display_name(t, id, true);
    QZ_binranges_cardtype_fallback_allowed(t, QZ_CARDTYPE_VISA);
    QZ_binranges_commondebit_always_debit(t, id);
    QZ_binranges_cardtype_from_raid(t, id, true);
    M_free(a);
    M_free(text);
    QZ_binranges_destroy(t);
    return 0;
}
