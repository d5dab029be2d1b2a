// Views into the encrypted dictionary, the MAC key store and the password
// hashing for the tests.
#ifndef ZORVANE_SRC_MISC_U_ENC_DICT_INT_HPP
#define ZORVANE_SRC_MISC_U_ENC_DICT_INT_HPP

#include <zorvane/enc_dict.h>

#include <cstddef>
#include <cstdint>

namespace zorvane::misc {

// The stored form (IV and ciphertext) of key's value, or NULL.
const uint8_t *enc_dict_stored(const u_enc_dict_t *dict, const char *key, size_t *len);

// The stored form of one of sid's keys ("pin", "mac", "prev_pin",
// "prev_mac"), or NULL. Valid until the key store changes.
const uint8_t *ms_keystore_stored(const char *sid, const char *slot, size_t *len);

// Moves sid's last update the given number of seconds into the past.
void ms_keystore_age(const char *sid, int64_t seconds);

// The iteration count u_pbkdf2_generate writes under the current setting.
uint64_t pbkdf2_generate_iterations();

} // namespace zorvane::misc

#endif
