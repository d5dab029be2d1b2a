// The card object's record, shared by its creation, track and chip code.
#ifndef ZORVANE_CARD_QZ_CARD_INT_HPP
#define ZORVANE_CARD_QZ_CARD_INT_HPP

#include <zorvane/card.h>

#include "src/misc/u_common_int.hpp"

struct QZ_card {
    char           account[256];
    char           account_track1[256];
    char           track1[128];
    char           track2[64];
    char           emv_aid[64];
    char           expdate[8];
    char           expdate_track1[8];
    char           cardholdername[256];
    char           language[4];
    char           svccode[4];
    char           svccode_track1[4];
    uint32_t       standin;
    uint32_t       tab;
    uint32_t       cardtype;
    uint32_t       pclevel;
    uint32_t       account_type;
    M_hash_dict_t *meta;
    uint32_t       cryptogram;
    uint32_t       cvm;
    uint32_t       features;
    char           warnings[256];
    M_hash_dict_t *rcpt;
};

namespace zorvane::card {

using zorvane::misc::all_digits;
using zorvane::misc::clear_error;
using zorvane::misc::hexval;
using zorvane::misc::set_error;
using zorvane::misc::wipe;
// Copies at most size - 1 bytes of s (n bytes) into dst, dropping spaces.
void copy_nospace(char *dst, size_t size, const char *s, size_t n);
void copy_max(char *dst, size_t size, const char *s, size_t n);

// A field of the request; NULL when absent or there is no request.
inline const char *req(const M_hash_dict_t *request, const char *key)
{
    return request != nullptr ? M_hash_dict_get_direct(request, key) : nullptr;
}

QZ_card_result_t parse_icc(QZ_card *card, const QZ_binranges *bins, const M_hash_dict_t *request, char *error,
                           size_t error_len);
void             apply_form_factor(QZ_card *card, const M_hash_dict_t *tlvs);
void             determine_cardtype(QZ_card *card, const QZ_binranges *bins, const M_hash_dict_t *request);

} // namespace zorvane::card

#endif
