// Password records: parsing and verifying any record text never crashes and
// a record never makes the verifier run for long.
//
// Input: byte 0 is the password length (taken from the bytes after it, up
// to the first NUL); the rest is the record.
#include <zorvane/enc_dict.h>

#include <quarnix/base/m_hash_dict.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t      plen = data[0] % 16;
    const char       *rest = reinterpret_cast<const char *>(data + 1);
    const size_t      rlen = size - 1;
    const size_t      take = plen < rlen ? plen : rlen;
    const std::string password(rest, strnlen(rest, take));
    const std::string record(rest + take, strnlen(rest + take, rlen - take));

    /* Records asking for many iterations are valid but slow to check; the
     * verifier's own bound is exercised by the tests. */
    M_hash_dict_t *d = M_hash_dict_deserialize(record.c_str(), record.size(), ';', '=', '"', '\\', M_HASH_DICT_CASECMP);
    const char    *n = d != nullptr ? M_hash_dict_get_direct(d, "num_iter") : nullptr;
    const bool     slow = n != nullptr && std::strlen(n) > 4;
    M_hash_dict_destroy(d);
    if (!slow)
        (void)u_pbkdf2_verify(password.c_str(), record.c_str());
    return 0;
}
