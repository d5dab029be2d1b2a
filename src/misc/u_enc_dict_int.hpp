// Views into the encrypted dictionary and the MAC key store for the tests.
#ifndef ZORVANE_SRC_MISC_U_ENC_DICT_INT_HPP
#define ZORVANE_SRC_MISC_U_ENC_DICT_INT_HPP

#include <zorvane/enc_dict.h>

#include <cstddef>
#include <cstdint>

namespace zorvane::misc {

// The stored form (IV and ciphertext) of key's value, or NULL.
const uint8_t *enc_dict_stored(const u_enc_dict_t *dict, const char *key, size_t *len);

// Moves sid's last update the given number of seconds into the past.
void ms_keystore_age(const char *sid, int64_t seconds);

} // namespace zorvane::misc

#endif
