// Card creation from random track, chip and keyed requests against fixed BIN
// tables: no crash, no read out of bounds, and card data gone after the
// clear-sensitive call. The first byte picks the request field and flags.
#include <zorvane/card.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const QZ_binranges *tables()
{
    // Built by the first call and then shared by all later runs; it is never destroyed, so callers
    // must not free it.
    static QZ_binranges *t = [] {
        QZ_binranges *r = nullptr;
        QZ_binranges_create(&r, "4::VISA;51-55:16:MC;34-37:15:AMEX;6011:16-19:DISC;6035:16:GIFT", "4:16:VISA:2",
                            "id,cardtype,display_name,is_contactless,fallback_allowed,commondebit_always_debit\n"
                            "A000000003,VISA,Visa,,yes,\nA000000004,MC,MC,yes,,\nA0000000980840,DEBIT,Debit,,,yes\n",
                            nullptr, 0);
        QZ_binranges_set_supports_interac(r, true);
        return r;
    }();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned sel = data[0];
    data++;
    size--;
    char *text = static_cast<char *>(M_malloc(size + 1));
    if (size > 0)
        memcpy(text, data, size);
    text[size] = '\0';

    // The selector's bits serve twice, for the field and for the flags below: sel = 8 picks index
    // 2, "icc", and also sets "rfid".
    static const char *const fields[] = {"trackdata", "e_trackdata", "icc", "account", "e_account", "icc"};
    M_hash_dict_t           *req      = M_hash_dict_create(16, 75, M_HASH_DICT_CASECMP);
    M_hash_dict_insert(req, fields[sel % 6], text);
    if (sel & 0x08)
        M_hash_dict_insert(req, "rfid", "yes");
    if (sel & 0x10) {
        M_hash_dict_insert(req, "pin", "ABCD");
        M_hash_dict_insert(req, "ksn", "FFFF");
    }
    if (sel & 0x20)
        M_hash_dict_insert(req, "partial_read", "yes");
    if (sel & 0x40)
        M_hash_dict_insert(req, "expdate", "12/30");
    if (sel & 0x80)
        M_hash_dict_insert(req, "icc_nonemv", text);

    QZ_card *card = nullptr;
    char     err[256];
    if (QZ_card_create(&card, tables(), req, nullptr, err, sizeof(err)) == QZ_CARD_SUCCESS) {
        M_free(QZ_card_account_masked(card, 'X', 6, 4));
        M_free(QZ_card_account_last4(card));
        const char *masked = QZ_card_account_masked(card, 'X', 6, 4);
        const char *acct   = QZ_card_account(card);
        // The two strings are equal only if nothing was masked. Accounts that already hold an 'X'
        // are left out, since masking could leave them unchanged.
        if (acct != nullptr && masked != nullptr && strlen(acct) > 0 && strcmp(acct, masked) == 0 &&
            strchr(acct, 'X') == nullptr)
            abort(); // a masked account never equals the whole account
        M_free(const_cast<char *>(masked));
        // Done before the clearing, so that whatever the update adds to the card must be gone
        // afterwards as well.
        QZ_card_emv_update_icc(card, tables(), text);
        QZ_card_clear_sensitive(card);
        // The card object stays valid after the clearing; its getters must now return null, and it
        // still has to be destroyed.
        if (QZ_card_account(card) != nullptr || QZ_card_track1(card) != nullptr || QZ_card_track2(card) != nullptr ||
            QZ_card_account_track1(card) != nullptr)
            abort();
        // A refused request must leave card null, so there is nothing to destroy, and must put a
        // reason into err.
        QZ_card_destroy(card);
    } else if (card != nullptr || err[0] == '\0') {
        abort();
    }
    M_hash_dict_destroy(req);

    QZ_card *t = nullptr;
    // Takes the same text as track data, with the low three selector bits as flags. It passes no
    // error buffer, so a refusal must cope with having nowhere to write.
    if (QZ_card_create_trackdata_flags(&t, tables(), text, sel & 7, nullptr, 0) == QZ_CARD_SUCCESS)
        QZ_card_destroy(t);
    M_free(text);
    return 0;
}
