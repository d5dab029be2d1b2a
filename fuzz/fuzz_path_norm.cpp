// Path normalisation, joining and splitting on arbitrary input.
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string take(char *s)
{
    std::string r = s != nullptr ? s : "";
    M_free(s);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t     ctl  = data[0];
    const std::string path(reinterpret_cast<const char *>(data + 1), size - 1);
    const char       *p    = path.c_str(); /* stops at an embedded NUL */
    const M_fs_system_t type = (ctl & 0x80) ? M_FS_SYSTEM_WINDOWS : M_FS_SYSTEM_UNIX;
    /* Text-only flags: no disk access besides the current directory. */
    const uint32_t flags = ctl & (M_FS_PATH_NORM_ABSOLUTE | M_FS_PATH_NORM_HOME | M_FS_PATH_NORM_NOPARENT);

    char        *out = nullptr;
    M_fs_error_t res = M_fs_path_norm(&out, p, flags, type);
    if (res == M_FS_ERROR_SUCCESS) {
        if (out == nullptr)
            std::abort();
        if (std::strlen(p) >= 1024)
            std::abort();
        /* Without variables or "~" the result is already normal (a Unix
         * current directory is no absolute prefix for Windows paths). */
        if (std::strpbrk(p, "$%~") == nullptr && !(flags & M_FS_PATH_NORM_NOPARENT) &&
            !(type == M_FS_SYSTEM_WINDOWS && (flags & M_FS_PATH_NORM_ABSOLUTE))) {
            char *again = nullptr;
            if (M_fs_path_norm(&again, out, flags, type) != M_FS_ERROR_SUCCESS || std::strcmp(again, out) != 0)
                std::abort();
            M_free(again);
        }
    } else if (out != nullptr) {
        std::abort();
    }
    M_free(out);

    M_list_str_t *parts = M_fs_path_componentize_path(p, type);
    (void)take(M_fs_path_join_parts(parts, type));
    M_list_str_destroy(parts);
    (void)take(M_fs_path_dirname(p, type));
    (void)take(M_fs_path_basename(p, type));
    (void)take(M_fs_path_join(p, p, type));
    (void)take(M_fs_path_join_resolved("/base", p, p, type));
    (void)M_fs_path_isabs(p, type);
    (void)M_fs_path_ishidden(p, nullptr);
    return 0;
}
