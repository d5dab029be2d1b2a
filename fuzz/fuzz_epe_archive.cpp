// Archive dispatch of the EPE package and white-list uploads over random
// archives: an archive with an entry name that could leave the terminal's
// directory is refused before anything is sent; otherwise only package
// entries (manifest, its signature, RPMs) or white-list files are
// dispatched, each once, in archive order, white-list paths within the
// terminal's 63 characters.
//
// Input: byte 0 picks the upload (bit 0: white list), a development
// terminal (bit 1) and a raw archive (bit 2: the rest as tar bytes).
// Otherwise entries follow: type byte (index into "0750xL"), name length,
// name, data length, data; the archive is built as ustar (names longer
// than 100 characters split into prefix and name).
#include "fuzz/fuzz_epe_support.hpp"
#include "devices/drivers/epe/m_tar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace zorvane::epe::flow;
using fuzz_epe::reader;

void octal(char *field, size_t width, uint64_t v)
{
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(v));
}

std::string ustar(const std::string &name, char type, const std::string &body)
{
    char h[512];
    std::memset(h, 0, sizeof(h));
    std::string pre, base = name;
    if (name.size() > 100) {
        size_t cut = name.size() - 100;
        pre        = name.substr(0, cut > 155 ? 155 : cut);
        base       = name.substr(pre.size());
        if (!base.empty() && base[0] == '/')
            base.erase(0, 1);
        if (base.size() > 100)
            base.resize(100);
    }
    std::memcpy(h, base.data(), base.size());
    octal(h + 100, 8, 0644);
    octal(h + 124, 12, body.size());
    h[156] = type;
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 345, pre.data(), pre.size());
    std::string out(h, sizeof(h));
    out += body;
    out.append((512 - body.size() % 512) % 512, '\0');
    return out;
}

bool file_rec(const M_tar_t *tar, size_t i)
{
    char t = M_tar_get_record_type(tar, i);
    return t == '0' || t == '7';
}

bool package_name(const char *n)
{
    return M_str_caseeq_end(n, "manifest.xml") || M_str_caseeq_end(n, "manifest.xml.sig") ||
           M_str_caseeq_end(n, ".rpm");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 16384)
        return 0;
    reader  in{data, size};
    uint8_t flags     = in.byte();
    bool    whitelist = (flags & 1) != 0;

    std::string archive;
    if (flags & 4) {
        archive = in.rest();
    } else {
        static const char k_types[] = "0750xL";
        while (in.n >= 2) {
            char        type = k_types[in.byte() % 6];
            std::string name = in.bytes(in.byte());
            std::string body = in.bytes(in.byte());
            archive += ustar(name, type, body);
        }
        archive.append(1024, '\0');
    }
    M_tar_t *tar = M_tar_create();
    if (M_tar_load_all_records(tar, reinterpret_cast<const unsigned char *>(archive.data()), archive.size()) !=
        M_TAR_END) {
        M_tar_destroy(tar);
        return 0; // the upload slot refuses it before any dispatch
    }

    fuzz_epe::bare_dev d;
    d.data()->mode = (flags & 2) != 0 ? QX_EPE_MODE_DEVELOPMENT : QX_EPE_MODE_PRODUCTION;
    M_hash_multi_u64_insert_str(d.dev->driver_store, QX_EPE_KEY_FILE_PATH, "upload.tar");
    M_hash_multi_u64_insert_vp(d.dev->driver_store, QX_EPE_KEY_TAR, tar,
                               [](void *t) { M_tar_destroy(static_cast<M_tar_t *>(t)); });
    size_t records = M_tar_num_records(tar);

    bool unsafe = false;
    for (size_t i = 0; i < records; i++) {
        const char *n = M_tar_get_record_name(tar, i);
        if (file_rec(tar, i) && (!whitelist || M_str_caseeq_start(n, "WhiteList.xml")) &&
            QX_epe_upload_name_unsafe(n))
            unsafe = true;
    }

    if (!whitelist) {
        size_t at = 0;
        bool   ok = entry::package_dispatch(d.dev, &at);
        if (!ok) {
            if (M_str_isempty(d.result("error")))
                abort();
            return 0;
        }
        if (unsafe)
            abort();
        size_t sent = 0;
        for (; at != SIZE_MAX; at = entry::package_next(d.dev, at)) {
            if (at >= records || !file_rec(tar, at) || !package_name(M_tar_get_record_name(tar, at)) ||
                ++sent > records)
                abort();
        }
        return 0;
    }

    size_t last = 0;
    for (size_t round = 0;; round++) {
        if (round > records + 1)
            abort();
        status_t st = NEXT;
        if (!entry::whitelist_next(d.dev, &st)) {
            if (st == ERROR ? M_str_isempty(d.result("error")) : (st != NEXT || unsafe))
                abort();
            break;
        }
        if (unsafe)
            abort();
        const char    *path = nullptr;
        const uint8_t *bin  = nullptr;
        size_t         blen = 0;
        uint64_t       len  = 0;
        uint64_t       idx  = 0;
        if (!M_hash_multi_u64_get_str(d.dev->driver_store, QX_EPE_KEY_FILE_PATH, &path) ||
            !M_hash_multi_u64_get_bin(d.dev->driver_store, QX_EPE_KEY_FILE_DATA, &bin, &blen) ||
            !M_hash_multi_u64_get_uint(d.dev->driver_store, QX_EPE_KEY_FILE_LEN, &len) ||
            !M_hash_multi_u64_get_uint(d.dev->driver_store, QX_EPE_KEY_TAR_INDEX, &idx))
            abort();
        if (!M_str_eq_start(path, "pinpad/files/"))
            abort();
        const char *rest = path + std::strlen("pinpad/files/");
        if (M_str_len(path) > 63 || !M_str_caseeq_start(rest, "WhiteList.xml") ||
            M_str_chr(rest, '/') != nullptr || M_str_chr(rest, '\\') != nullptr || M_str_str(rest, "..") != nullptr ||
            len != blen || idx <= last || idx > records)
            abort();
        last = idx;
    }
    return 0;
}
