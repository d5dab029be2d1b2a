// Loading of driver modules by name through the system's dynamic loader.
#include "quarnix/sql/m_sql_int.hpp"
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>

#include <dlfcn.h>

namespace {

const char *const NOTFOUND = "cannot open shared object file: No such file or directory";

// M_module_load tries several file names, and this keeps the most telling failure among them. The
// plain not-found text is stored only while the buffer is empty; any other reason replaces it, and
// between two other reasons the longer one wins.
void keep_reason(const char *path, char *error, size_t error_size)
{
    if (error == NULL || error_size == 0)
        return;
    const char *msg = dlerror();
    if (msg == NULL)
        return;
    size_t plen = M_str_len(path);
    // The loader's text can begin with the path it tried. For "foo.so: bad header" and path
    // "foo.so", plen is 6, so the reason kept starts at offset 8.
    if (M_str_caseeq_max(msg, path, plen) && M_str_len(msg) >= plen + 2 && msg[plen] == ':' && msg[plen + 1] == ' ')
        msg += plen + 2;
    char reason[256];
    M_str_cpy(reason, sizeof(reason), msg);
    if (M_str_eq(reason, NOTFOUND)) {
        if (error[0] == '\0')
            M_str_cpy(error, error_size, reason);
        return;
    }
    if (M_str_len(reason) > M_str_len(error) || M_str_eq(error, NOTFOUND))
        M_str_cpy(error, error_size, reason);
}

} // namespace

extern "C" M_module_handle_t *M_module_load(const char *module_name, char *error, size_t error_size)
{
    if (error != NULL && error_size > 0)
        error[0] = '\0';
    if (M_str_isempty(module_name))
        return NULL;
    static const char *const suffixes[] = { ".so", ".dylib", "" };
    static const char *const prefixes[] = { "", "lib" };
    // For "foo" the order is foo.so, libfoo.so, foo.dylib, libfoo.dylib, foo, libfoo, and the
    // first that opens wins. RTLD_NOW makes unresolved functions fail here instead of at their
    // first call.
    for (const char *suffix : suffixes) {
        for (const char *prefix : prefixes) {
            char path[1024];
            M_snprintf(path, sizeof(path), "%s%s%s", prefix, module_name, suffix);
            void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
            if (h != NULL) {
                // Earlier candidates may have left a reason behind; a successful load must return
                // an empty error text.
                if (error != NULL && error_size > 0)
                    error[0] = '\0';
                return static_cast<M_module_handle_t *>(h);
            }
            keep_reason(path, error, error_size);
        }
    }
    return NULL;
}

extern "C" void *M_module_symbol(M_module_handle_t *handle, const char *symbol)
{
    if (handle == NULL || M_str_isempty(symbol))
        return NULL;
    static const char *const prefixes[] = { "", "_", "__" };
    for (const char *prefix : prefixes) {
        char name[512];
        M_snprintf(name, sizeof(name), "%s%s", prefix, symbol);
        void *sym = dlsym(handle, name);
        if (sym != NULL)
            return sym;
    }
    return NULL;
}

extern "C" void M_module_unload(M_module_handle_t *handle)
{
    if (handle != NULL)
        dlclose(handle);
}
