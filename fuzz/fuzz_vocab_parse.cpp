// Flag and name parsers of the request and device vocabularies: any text
// parses without fault, results stay within the known bits, and names
// written back parse to the same bits.
#include <quarnix/base/m_mem.h>
#include <zorvane/qx_names.h>
#include <zorvane/u_vocab.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Relies on the table ending with a row whose name is null.
uint64_t all_bits(const u_name_map_t *table)
{
    uint64_t bits = 0;
    for (const u_name_map_t *r = table; r->name != nullptr; r++)
        bits |= r->value;
    return bits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char       *t = text.c_str();

    char           err[64];
    // Zero means the text was refused, and only then is err read. U_FLAG_EMPTY is accepted apart
    // from the mask test.
    const uint32_t flags = u_parse_flags(t, err, sizeof(err));
    if (flags != 0 && flags != U_FLAG_EMPTY && (flags & ~static_cast<uint32_t>(all_bits(flag_map))) != 0)
        std::abort();
    if (flags == 0 && std::strncmp(err, "unrecognized flag: ", 19) != 0)
        std::abort();

    const u_name_map_t *tables[] = {action_map, tab_action_map, stored_action_map, sysinfo_action_map, flag_map};
    for (const u_name_map_t *tbl : tables) {
        if ((u_parse_generic_flags(t, tbl) & ~all_bits(tbl)) != 0)
            std::abort();
        // Zero counts as no match and skips the round trip. Values are compared rather than names,
        // so a value may come back under another spelling.
        const uint64_t v = u_parse_code(t, tbl);
        if (v != 0 && u_parse_code(u_parse_code_str(v, tbl), tbl) != v)
            std::abort();
    }

    const uint32_t conns = QX_conn_from_string(t);
    // The mask allows the ten lowest bits, 0 to 9.
    if ((conns & ~0x3FFu) != 0)
        std::abort();
    char *names = QX_conns_to_string(conns);
    // Comparing bits makes order and repeats in the input irrelevant; an empty set must survive
    // the round trip too.
    if (QX_conn_from_string(names) != conns)
        std::abort();
    M_free(names);

    const int type = QX_dev_type_from_string(t);
    // Type 0 is exempt from the name round trip, while 1 to 15 must each map back to themselves.
    if (type < 0 || type > 15 || (type != 0 && QX_dev_type_from_string(QX_dev_type_to_str(type)) != type))
        std::abort();
    const int lang = QX_lang_from_string(t);
    if (lang < 0 || lang > 4 || u_language_from_str(t) < 0 || u_language_from_str(t) > 4)
        std::abort();
    // Even text that names no card class must give a printable, non-null name.
    if (u_cardclass_to_str(u_cardclass_from_str(t)) == nullptr || u_inputtype_from_str(t) > 7)
        std::abort();
    return 0;
}
