// Internal pieces of the text codecs shared by their sources.
#ifndef QUARNIX_TEXT_TEXTCODEC_M_TEXTCODEC_INT_HPP
#define QUARNIX_TEXT_TEXTCODEC_M_TEXTCODEC_INT_HPP

#include <quarnix/text/m_textcodec.h>

#include <cstddef>
#include <cstdint>

// One byte of a single-byte code page. A table ends with an entry whose name
// is NULL; bytes the code page leaves undefined have no entry.
struct M_textcodec_cp_map_t {
    unsigned char byte;
    uint32_t      cp;
    const char   *name; /* carried for reference, never read */
};

namespace quarnix::textcodec {

extern const M_textcodec_cp_map_t cp_map_ascii[];
extern const M_textcodec_cp_map_t cp_map_cp037[];
extern const M_textcodec_cp_map_t cp_map_cp500[];
extern const M_textcodec_cp_map_t cp_map_cp874[];
extern const M_textcodec_cp_map_t cp_map_cp1250[];
extern const M_textcodec_cp_map_t cp_map_cp1251[];
extern const M_textcodec_cp_map_t cp_map_cp1252[];
extern const M_textcodec_cp_map_t cp_map_cp1253[];
extern const M_textcodec_cp_map_t cp_map_cp1254[];
extern const M_textcodec_cp_map_t cp_map_cp1255[];
extern const M_textcodec_cp_map_t cp_map_cp1256[];
extern const M_textcodec_cp_map_t cp_map_cp1257[];
extern const M_textcodec_cp_map_t cp_map_cp1258[];
extern const M_textcodec_cp_map_t cp_map_iso8859_1[];
extern const M_textcodec_cp_map_t cp_map_iso8859_2[];
extern const M_textcodec_cp_map_t cp_map_iso8859_3[];
extern const M_textcodec_cp_map_t cp_map_iso8859_4[];
extern const M_textcodec_cp_map_t cp_map_iso8859_5[];
extern const M_textcodec_cp_map_t cp_map_iso8859_6[];
extern const M_textcodec_cp_map_t cp_map_iso8859_7[];
extern const M_textcodec_cp_map_t cp_map_iso8859_8[];
extern const M_textcodec_cp_map_t cp_map_iso8859_9[];
extern const M_textcodec_cp_map_t cp_map_iso8859_10[];
extern const M_textcodec_cp_map_t cp_map_iso8859_11[];
extern const M_textcodec_cp_map_t cp_map_iso8859_13[];
extern const M_textcodec_cp_map_t cp_map_iso8859_14[];
extern const M_textcodec_cp_map_t cp_map_iso8859_15[];
extern const M_textcodec_cp_map_t cp_map_iso8859_16[];

// U+FFFD in UTF-8: what decoding writes for what it cannot convert.
constexpr const char *REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

M_textcodec_error_t encode_cp_map(M_textcodec_buffer_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                  const M_textcodec_cp_map_t *table);
M_textcodec_error_t decode_cp_map(M_textcodec_buffer_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                  const M_textcodec_cp_map_t *table);

} // namespace quarnix::textcodec

#endif
