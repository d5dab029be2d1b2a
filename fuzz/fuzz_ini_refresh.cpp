// The refresh of the user's settings over any user, shipped and previously
// shipped files: the result is a whole file that reads back, and a key the
// user added (absent from the previous copy) is never lost.
#include "src/u_main_int.hpp"

#include <quarnix/base.h>
#include <quarnix/formats.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

M_ini_settings_t *dialect()
{
    M_ini_settings_t *info = M_ini_settings_create();
    M_ini_settings_set_element_delim_char(info, '\n');
    M_ini_settings_set_quote_char(info, '"');
    M_ini_settings_set_escape_char(info, '"');
    M_ini_settings_set_comment_char(info, '#');
    M_ini_settings_set_kv_delim_char(info, '=');
    M_ini_settings_reader_set_dupkvs_handling(info, M_INI_DUPKVS_REMOVE_PREV);
    return info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // User, shipped and previous files separated by NUL bytes.
    std::string parts[3];
    size_t      p = 0;
    for (size_t i = 0; i < size && p < 3; i++) {
        if (data[i] == 0)
            p++;
        else
            parts[p].push_back(static_cast<char>(data[i]));
    }
    char *merged = u_ini_refresh_merge(parts[0].c_str(), parts[1].c_str(), parts[2].c_str());
    if (merged == nullptr)
        return 0;
    M_ini_settings_t *info = dialect();
    M_ini_t          *out  = M_ini_read(merged, info, true, nullptr);
    M_ini_t          *user = M_ini_read(parts[0].c_str(), info, true, nullptr);
    M_ini_t          *prev = M_ini_read(parts[2].c_str(), info, true, nullptr);
    check(out != nullptr && user != nullptr && prev != nullptr);
    M_list_str_t *keys = M_ini_kv_keys(user);
    for (size_t i = 0; i < M_list_str_len(keys); i++) {
        const char *k = M_list_str_at(keys, i);
        if (!M_ini_kv_has_key(prev, k))
            check(M_ini_kv_has_key(out, k));
    }
    M_list_str_destroy(keys);
    M_ini_destroy(out);
    M_ini_destroy(user);
    M_ini_destroy(prev);
    M_ini_settings_destroy(info);
    M_free(merged);
    return 0;
}
