// The System ID: the upper-case hexadecimal MD5 of this installation's
// per-vendor device identifier (with the listener ports when there are any).
#include "src/u_main_int.hpp"

#include "platform/m_host.hpp"

#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <openssl/evp.h>

// Joins the host's vendor id with optional text and turns the result into upper-case hex of its
// MD5. M_platform_id takes the joined string from ios_platform_id, hands it to u_md5_hex and frees
// it; a returned string belongs to the caller, and null means no id or a failed digest.
char *ios_platform_id(const char *text)
{
    char *id = quarnix::platform::host::vendor_id();
    if (id == nullptr || M_str_isempty(text))
        return id;
    char *out = nullptr;
    M_asprintf(&out, "%s-%s", id, text);
    M_free(id);
    return out;
}

char *M_platform_id(const char *text)
{
    char *id = ios_platform_id(text);
    if (id == nullptr)
        return nullptr;
    char *out = u_md5_hex(id, M_str_len(id));
    M_free(id);
    return out;
}

char *u_md5_hex(const void *data, size_t len)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int  md_len = 0;
    if (EVP_Digest(data, len, md, &md_len, EVP_md5(), nullptr) != 1)
        return nullptr;
    static const char k_hex[] = "0123456789ABCDEF";
    // Two digits per byte plus the terminator: a 16-byte MD5 takes 33 bytes, and the byte 0xAF
    // becomes 'A' then 'F'.
    char             *out     = static_cast<char *>(M_malloc(md_len * 2 + 1));
    for (unsigned int i = 0; i < md_len; i++) {
        out[i * 2]     = k_hex[md[i] >> 4];
        out[i * 2 + 1] = k_hex[md[i] & 0xF];
    }
    out[md_len * 2] = '\0';
    return out;
}
