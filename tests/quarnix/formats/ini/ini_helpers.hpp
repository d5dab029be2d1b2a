// Shared helpers of the INI tests.
#ifndef TESTS_QUARNIX_FORMATS_INI_HELPERS_HPP
#define TESTS_QUARNIX_FORMATS_INI_HELPERS_HPP

#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <memory>
#include <string>
#include <vector>

namespace ini_test {

// Lets unique_ptr hand the document back through the library's own destroy call instead of delete.
// It runs only for a non-null pointer, so a read that returned NULL needs no guard.
struct ini_del {
    void operator()(M_ini_t *p) const { M_ini_destroy(p); }
};
struct settings_del {
    void operator()(M_ini_settings_t *p) const { M_ini_settings_destroy(p); }
};
using ini_ptr      = std::unique_ptr<M_ini_t, ini_del>;
using settings_ptr = std::unique_ptr<M_ini_settings_t, settings_del>;

// Dialect: quote, escape, padding, duplicate-key and multi-value handling.
inline settings_ptr dialect(unsigned char quote = 0, unsigned char escape = 0, uint32_t padding = 0,
                            M_ini_dupkvs_t dup = M_INI_DUPKVS_COMMENT_PREV,
                            M_ini_multivals_t multi = M_INI_MULTIVALS_USE_LAST)
{
    settings_ptr s(M_ini_settings_create());
    M_ini_settings_set_quote_char(s.get(), quote);
    M_ini_settings_set_escape_char(s.get(), escape);
    M_ini_settings_set_padding(s.get(), padding);
    // One settings object carries both the reader's and the writer's choices, so a test can read
    // and write back with the same dialect.
    M_ini_settings_reader_set_dupkvs_handling(s.get(), dup);
    M_ini_settings_writer_set_multivals_handling(s.get(), multi);
    return s;
}

inline ini_ptr read(const std::string &text, const M_ini_settings_t *s, bool ignore_ws = false,
                    size_t *err = nullptr)
{
    // The text crosses over as a C string, so it ends at the first NUL byte. A failed read comes
    // back as an empty ini_ptr.
    return ini_ptr(M_ini_read(text.c_str(), s, ignore_ws, err));
}

// The written text; "<NULL>" when the writer gave nothing.
inline std::string write(M_ini_t *ini, const M_ini_settings_t *s)
{
    char *t = M_ini_write(ini, s);
    if (t == nullptr)
        return "<NULL>";
    // Copy first, then free: the buffer belongs to the caller and has to go back through M_free.
    std::string out(t);
    M_free(t);
    return out;
}

// All values of a key; "<NULL>" stands for a NULL value.
inline std::vector<std::string> vals(const M_ini_t *ini, const char *key)
{
    std::vector<std::string> out;
    size_t                   n = M_ini_kv_len(ini, key);
    for (size_t i = 0; i < n; i++) {
        const char *v = M_ini_kv_get_direct(ini, key, i);
        // Building a std::string from a null pointer is undefined, hence the marker.
        out.emplace_back(v == nullptr ? "<NULL>" : v);
    }
    return out;
}

// Takes the list over: it is destroyed once its strings are copied, so a caller may pass a fresh
// result straight in but must not touch that list afterwards.
inline std::vector<std::string> strs(M_list_str_t *l)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < M_list_str_len(l); i++)
        out.emplace_back(M_list_str_at(l, i));
    M_list_str_destroy(l);
    return out;
}

} // namespace ini_test

#endif
