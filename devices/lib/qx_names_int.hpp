// The display-text table shared by the name lookups.
#ifndef ZORVANE_DEVICES_LIB_QX_NAMES_INT_HPP
#define ZORVANE_DEVICES_LIB_QX_NAMES_INT_HPP

#include <zorvane/qx_names.h>

#include <cstdint>

namespace zorvane::qx {

constexpr int k_num_langs = 5;

struct QX_lang_row_t {
    uint64_t    id;
    const char *text[k_num_langs]; // English, French, Spanish, German, Italian
};

// Ended by a row with id 0.
extern const QX_lang_row_t QX_lang_table_static[];

} // namespace zorvane::qx

#endif
