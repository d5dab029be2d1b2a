// Text codecs: dispatch, codec names and the whole-text entry points.
#include <quarnix/text/m_textcodec.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <quarnix/base/m_utf8.h>

#include "quarnix/text/textcodec/m_textcodec_int.hpp"

namespace {

// Converts text between UTF-8 and a chosen codec, and maps codec names to codec values and back.
// The public encode and decode functions wrap their destination, a byte buffer or a parser, in a
// M_textcodec_buffer_t and pass it to encode_int or decode_int, which check the arguments and
// dispatch to the codec's own function. The variants that return a new string go through
// to_new_text, which collects the output in a temporary buffer first. Code pages are reached
// through a function table indexed by codec value, so the order of that table and of the codec
// values must stay in step.
constexpr uint32_t CODEC_MAX    = 35;
// Highest accepted handler value. It and CODEC_MAX must grow with their enumerations, or args_ok
// rejects the new values.
constexpr uint32_t EHANDLER_MAX = 2;

// One row per codec, serving lookups in both directions: names is searched when parsing and
// canonical is what gets printed.
struct codec_names_t {
    M_textcodec_codec_t codec;
    // Each canonical name also appears in its row's names, so printed names can be parsed back.
    // Keep this true for new rows.
    const char         *canonical;
    // The latin_1 row uses all 14 places, 13 names and the terminator; one more alias there needs
    // a larger array.
    const char         *names[14]; /* accepted names, NULL-terminated */
};

// clang-format off
const codec_names_t CODEC_NAMES[] = {
    {M_TEXTCODEC_UTF8, "utf-8", {"utf8", "utf-8", "utf_8", nullptr}},
    {M_TEXTCODEC_ASCII, "ascii", {"ascii", "us-ascii", nullptr}},
    {M_TEXTCODEC_CP037, "cp037", {"cp037", "ibm037", "ibm-037", "ibm039", "ibm-039", nullptr}},
    {M_TEXTCODEC_CP500, "cp500", {"cp500", "ibm500", "ibm-500", "ebcdic-cp-be", "ebcdic-cp-ch", nullptr}},
    {M_TEXTCODEC_CP874, "cp874", {"cp874", "windows-874", nullptr}},
    {M_TEXTCODEC_CP1250, "cp1250", {"cp1250", "windows-1250", nullptr}},
    {M_TEXTCODEC_CP1251, "cp1251", {"cp1251", "windows-1251", nullptr}},
    {M_TEXTCODEC_CP1252, "cp1252", {"cp1252", "windows-1252", nullptr}},
    {M_TEXTCODEC_CP1253, "cp1253", {"cp1253", "windows-1253", nullptr}},
    {M_TEXTCODEC_CP1254, "cp1254", {"cp1254", "windows-1254", nullptr}},
    {M_TEXTCODEC_CP1255, "cp1255", {"cp1255", "windows-1255", nullptr}},
    {M_TEXTCODEC_CP1256, "cp1256", {"cp1256", "windows-1256", nullptr}},
    {M_TEXTCODEC_CP1257, "cp1257", {"cp1257", "windows-1257", nullptr}},
    {M_TEXTCODEC_CP1258, "cp1258", {"cp1258", "windows-1258", nullptr}},
    {M_TEXTCODEC_ISO8859_1, "latin_1", {"latin_1", "latin-1", "latin1", "latin 1", "latin", "l1", "iso-8859-1",
                                        "iso8859-1", "iso8859_1", "iso88591", "8859", "88591", "cp819", nullptr}},
    {M_TEXTCODEC_ISO8859_2, "latin_2", {"latin_2", "latin-2", "latin2", "latin 2", "l2", "iso-8859-2", "iso8859-2",
                                        "iso8859_2", "iso88592", "88592", nullptr}},
    {M_TEXTCODEC_ISO8859_3, "latin_3", {"latin_3", "latin-3", "latin3", "latin 3", "l3", "iso-8859-3", "iso8859-3",
                                        "iso8859_3", "iso88593", "88593", nullptr}},
    {M_TEXTCODEC_ISO8859_4, "latin_4", {"latin_4", "latin-4", "latin4", "latin 4", "l4", "iso-8859-4", "iso8859-4",
                                        "iso8859_4", "iso88594", "88594", nullptr}},
    {M_TEXTCODEC_ISO8859_5, "cyrillic", {"cyrillic", "iso-8859-5", "iso8859-5", "iso8859_5", "iso88595", "88595",
                                         nullptr}},
    {M_TEXTCODEC_ISO8859_6, "arabic", {"arabic", "iso-8859-6", "iso8859-6", "iso8859_6", "iso88596", "88596",
                                       nullptr}},
    {M_TEXTCODEC_ISO8859_7, "greek", {"greek", "greek8", "iso-8859-7", "iso8859-7", "iso8859_7", "iso88597", "88597",
                                      nullptr}},
    {M_TEXTCODEC_ISO8859_8, "hebrew", {"hebrew", "iso-8859-8", "iso8859-8", "iso8859_8", "iso88598", "88598",
                                       nullptr}},
    {M_TEXTCODEC_ISO8859_9, "latin_5", {"latin_5", "latin-5", "latin5", "latin 5", "l5", "iso-8859-9", "iso8859-9",
                                        "iso8859_9", "iso88599", "88599", nullptr}},
    {M_TEXTCODEC_ISO8859_10, "latin_6", {"latin_6", "latin-6", "latin6", "latin 6", "l6", "iso-8859-10",
                                         "iso8859-10", "iso8859_10", "iso885910", "885910", nullptr}},
    {M_TEXTCODEC_ISO8859_11, "thai", {"thai", "iso-8859-11", "iso8859-11", "iso8859_11", "iso885911", "885911",
                                      nullptr}},
    {M_TEXTCODEC_ISO8859_13, "latin_7", {"latin_7", "latin-7", "latin7", "latin 7", "l7", "iso-8859-13",
                                         "iso8859-13", "iso8859_13", "iso885913", "885913", nullptr}},
    {M_TEXTCODEC_ISO8859_14, "latin_8", {"latin_8", "latin-8", "latin8", "latin 8", "l8", "iso-8859-14",
                                         "iso8859-14", "iso8859_14", "iso885914", "885914", nullptr}},
    {M_TEXTCODEC_ISO8859_15, "latin_9", {"latin_9", "latin-9", "latin9", "latin 9", "l9", "iso-8859-15",
                                         "iso8859-15", "iso8859_15", "iso885915", "885915", nullptr}},
    {M_TEXTCODEC_ISO8859_16, "latin_10", {"latin_10", "latin-10", "latin10", "latin 10", "l10", "iso-8859-16",
                                          "iso8859-16", "iso885916", "885916", nullptr}},
    {M_TEXTCODEC_PERCENT_URL, "percent", {"percent", "url", nullptr}},
    {M_TEXTCODEC_PERCENT_FORM, "application/x-www-form-urlencoded",
     {"application/x-www-form-urlencoded", "x-www-form-urlencoded", "www-form-urlencoded", "form-urlencoded",
      "percent_plus", "url_plus", "percent-plus", "url-plus", "percentplus", "urlplus", nullptr}},
    {M_TEXTCODEC_PERCENT_URLMIN, "percent_min", {"percent_min", "url_min", nullptr}},
    {M_TEXTCODEC_PERCENT_FORMMIN, "form_min", {"form_min", "form-urlencoded-min", nullptr}},
    {M_TEXTCODEC_PUNYCODE, "punycode", {"punycode", "puny", nullptr}},
    {M_TEXTCODEC_QUOTED_PRINTABLE, "quoted-printable", {"quoted-printable", "qp", nullptr}},
};
// clang-format on

using cp_func_t = M_textcodec_error_t (*)(M_textcodec_buffer_t *, const char *, M_textcodec_ehandler_t);

// The two directions of one code page. No codec argument is needed, because each function is bound
// to its own page, whereas the percent functions serve four codecs and are told which one.
struct cp_funcs_t {
    cp_func_t encode;
    cp_func_t decode;
};

// Code-page codecs 2 to 29, indexed by codec - 2.
const cp_funcs_t CP_FUNCS[] = {
    {M_textcodec_encode_ascii, M_textcodec_decode_ascii},
    {M_textcodec_encode_cp037, M_textcodec_decode_cp037},
    {M_textcodec_encode_cp500, M_textcodec_decode_cp500},
    {M_textcodec_encode_cp874, M_textcodec_decode_cp874},
    {M_textcodec_encode_cp1250, M_textcodec_decode_cp1250},
    {M_textcodec_encode_cp1251, M_textcodec_decode_cp1251},
    {M_textcodec_encode_cp1252, M_textcodec_decode_cp1252},
    {M_textcodec_encode_cp1253, M_textcodec_decode_cp1253},
    {M_textcodec_encode_cp1254, M_textcodec_decode_cp1254},
    {M_textcodec_encode_cp1255, M_textcodec_decode_cp1255},
    {M_textcodec_encode_cp1256, M_textcodec_decode_cp1256},
    {M_textcodec_encode_cp1257, M_textcodec_decode_cp1257},
    {M_textcodec_encode_cp1258, M_textcodec_decode_cp1258},
    {M_textcodec_encode_iso8859_1, M_textcodec_decode_iso8859_1},
    {M_textcodec_encode_iso8859_2, M_textcodec_decode_iso8859_2},
    {M_textcodec_encode_iso8859_3, M_textcodec_decode_iso8859_3},
    {M_textcodec_encode_iso8859_4, M_textcodec_decode_iso8859_4},
    {M_textcodec_encode_iso8859_5, M_textcodec_decode_iso8859_5},
    {M_textcodec_encode_iso8859_6, M_textcodec_decode_iso8859_6},
    {M_textcodec_encode_iso8859_7, M_textcodec_decode_iso8859_7},
    {M_textcodec_encode_iso8859_8, M_textcodec_decode_iso8859_8},
    {M_textcodec_encode_iso8859_9, M_textcodec_decode_iso8859_9},
    {M_textcodec_encode_iso8859_10, M_textcodec_decode_iso8859_10},
    {M_textcodec_encode_iso8859_11, M_textcodec_decode_iso8859_11},
    {M_textcodec_encode_iso8859_13, M_textcodec_decode_iso8859_13},
    {M_textcodec_encode_iso8859_14, M_textcodec_decode_iso8859_14},
    {M_textcodec_encode_iso8859_15, M_textcodec_decode_iso8859_15},
    {M_textcodec_encode_iso8859_16, M_textcodec_decode_iso8859_16},
};

// Shared gate of encode_int and decode_int. It also checks the pointer inside the target, which is
// why the public buffer and parser variants can wrap their argument without testing it.
bool args_ok(const M_textcodec_buffer_t *buf, M_textcodec_ehandler_t ehandler, M_textcodec_codec_t codec)
{
    // The casts to unsigned turn negative values into large ones, so a single comparison covers
    // both ends of the range.
    if (buf == nullptr || static_cast<uint32_t>(codec) > CODEC_MAX ||
        static_cast<uint32_t>(ehandler) > EHANDLER_MAX)
        return false;
    if (buf->type == M_TEXTCODEC_BUFFER_TYPE_BUF)
        return buf->u.buf != nullptr;
    if (buf->type == M_TEXTCODEC_BUFFER_TYPE_PARSER)
        return buf->u.parser != nullptr;
    // A target of any other type is refused here, before a codec could write to it.
    return false;
}

// Takes UTF-8 text and appends its encoded form to the target. The order of the checks matters:
// arguments first, then empty input, then UTF-8 itself, and only then validation of the source for
// the remaining codecs.
M_textcodec_error_t encode_int(M_textcodec_buffer_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                               M_textcodec_codec_t codec)
{
    if (!args_ok(buf, ehandler, codec))
        return M_TEXTCODEC_ERROR_INVALID_PARAM;
    // Empty text succeeds and writes nothing, but only after the arguments were accepted, so a bad
    // codec or target is reported even then.
    if (M_str_isempty(in))
        return M_TEXTCODEC_ERROR_SUCCESS;
    // Handled ahead of the validity check below, since this function receives the error handler
    // and deals with malformed input itself. The last argument is true for encoding and false for
    // decoding.
    if (codec == M_TEXTCODEC_UTF8)
        return M_textcodec_utf8_to_utf8(buf, in, ehandler, true);
    // With the failing handler the whole source is validated before anything is written, so
    // malformed UTF-8 gives BADINPUT and leaves the target untouched. Valid characters that the
    // codec cannot represent are only found later, during the conversion.
    if (ehandler == M_TEXTCODEC_EHANDLER_FAIL && !M_utf8_is_valid(in, nullptr))
        return M_TEXTCODEC_ERROR_BADINPUT;

    switch (codec) {
        // An unknown codec passes the text through unchanged when encoding, while decode_int
        // reports a failure for it.
        case M_TEXTCODEC_UNKNOWN:
            M_textcodec_buffer_add_str(buf, in);
            return M_TEXTCODEC_ERROR_SUCCESS;
        case M_TEXTCODEC_PERCENT_URL:
        case M_TEXTCODEC_PERCENT_FORM:
        case M_TEXTCODEC_PERCENT_URLMIN:
        case M_TEXTCODEC_PERCENT_FORMMIN:
            return M_textcodec_encode_percent(buf, in, ehandler, codec);
        case M_TEXTCODEC_PUNYCODE:
            return M_textcodec_encode_punycode(buf, in, ehandler);
        case M_TEXTCODEC_QUOTED_PRINTABLE:
            return M_textcodec_encode_quoted_printable(buf, in, ehandler);
        // Everything not named above is taken to be a code page. Codec 2 uses row 0 and codec 29
        // uses row 27, the last one. A new codec of another kind needs its own case here and in
        // decode_int, or it would index past the table.
        default:
            return CP_FUNCS[codec - M_TEXTCODEC_ASCII].encode(buf, in, ehandler);
    }
}

// Takes text in the codec's form and appends UTF-8 to the target. Unlike encode_int it does not
// validate the source as UTF-8 first, because the bytes of a code page need not be valid UTF-8.
M_textcodec_error_t decode_int(M_textcodec_buffer_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                               M_textcodec_codec_t codec)
{
    if (!args_ok(buf, ehandler, codec))
        return M_TEXTCODEC_ERROR_INVALID_PARAM;
    if (M_str_isempty(in))
        return M_TEXTCODEC_ERROR_SUCCESS;

    switch (codec) {
        case M_TEXTCODEC_UNKNOWN:
            // There is no way to tell what the bytes mean, so nothing is written. Empty input has
            // already returned success by this point, even for an unknown codec.
            return M_TEXTCODEC_ERROR_FAIL;
        case M_TEXTCODEC_UTF8:
            return M_textcodec_utf8_to_utf8(buf, in, ehandler, false);
        case M_TEXTCODEC_PERCENT_URL:
        case M_TEXTCODEC_PERCENT_FORM:
        case M_TEXTCODEC_PERCENT_URLMIN:
        case M_TEXTCODEC_PERCENT_FORMMIN:
            return M_textcodec_decode_percent(buf, in, ehandler, codec);
        case M_TEXTCODEC_PUNYCODE:
            return M_textcodec_decode_punycode(buf, in, ehandler);
        case M_TEXTCODEC_QUOTED_PRINTABLE:
            return M_textcodec_decode_quoted_printable(buf, in, ehandler);
        default:
            // Same indexing as in encode_int, so both directions depend on one row order.
            return CP_FUNCS[codec - M_TEXTCODEC_ASCII].decode(buf, in, ehandler);
    }
}

// Wraps a caller's buffer without taking ownership. The type tag and the union member must be set
// together, as args_ok and the writing functions choose the member by the tag.
M_textcodec_buffer_t target_buf(M_buf_t *buf)
{
    M_textcodec_buffer_t t;
    t.type  = M_TEXTCODEC_BUFFER_TYPE_BUF;
    t.u.buf = buf;
    return t;
}

// Counterpart of target_buf for a parser, which likewise stays the caller's.
M_textcodec_buffer_t target_parser(M_parser_t *parser)
{
    M_textcodec_buffer_t t;
    t.type     = M_TEXTCODEC_BUFFER_TYPE_PARSER;
    t.u.parser = parser;
    return t;
}

using conv_t = M_textcodec_error_t (*)(M_textcodec_buffer_t *, const char *, M_textcodec_ehandler_t,
                                       M_textcodec_codec_t);

// Runs either conversion into a temporary buffer and hands the result out as a new string owned by
// the caller. The direction is chosen by conv, so the encoding and decoding entry points share the
// same cleanup and the same treatment of empty results.
M_textcodec_error_t to_new_text(conv_t conv, char **out, const char *in, M_textcodec_ehandler_t ehandler,
                                M_textcodec_codec_t codec)
{
    if (out == nullptr)
        return M_TEXTCODEC_ERROR_INVALID_PARAM;
    *out                   = nullptr;
    M_buf_t             *b = M_buf_create();
    M_textcodec_buffer_t t = target_buf(b);
    M_textcodec_error_t  res = conv(&t, in, ehandler, codec);
    // On an error the partial output is thrown away and *out stays NULL. Success with the
    // handler's help is not an error: the text is delivered and the distinct code is returned, so
    // the caller can tell that something was replaced or ignored.
    if (M_textcodec_error_is_error(res)) {
        M_buf_cancel(b);
        return res;
    }
    // Finishing consumes the buffer, so it must not be cancelled or used after this.
    char *s = M_buf_finish_str(b, nullptr);
    if (s == nullptr) {
        /* Nothing was produced: hand out an empty text rather than NULL so
         * that success always comes with a string. */
        s    = static_cast<char *>(M_malloc(1));
        s[0] = '\0';
    }
    *out = s;
    return res;
}

} // namespace

extern "C" {

// Either yields the complete text or leaves *out NULL; a partly encoded string is never returned.
M_textcodec_error_t M_textcodec_encode(char **out, const char *in, M_textcodec_ehandler_t ehandler,
                                       M_textcodec_codec_t codec)
{
    return to_new_text(encode_int, out, in, ehandler, codec);
}

// Appends straight to the caller's buffer. If the conversion fails midway, what was already
// written stays there, unlike in M_textcodec_encode.
M_textcodec_error_t M_textcodec_encode_buf(M_buf_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                           M_textcodec_codec_t codec)
{
    M_textcodec_buffer_t t = target_buf(buf);
    return encode_int(&t, in, ehandler, codec);
}

// Appends to the parser as M_textcodec_encode_buf does to a buffer, with the same partial output
// on failure.
M_textcodec_error_t M_textcodec_encode_parser(M_parser_t *parser, const char *in, M_textcodec_ehandler_t ehandler,
                                              M_textcodec_codec_t codec)
{
    M_textcodec_buffer_t t = target_parser(parser);
    return encode_int(&t, in, ehandler, codec);
}

// Differs from M_textcodec_encode only in the conversion passed on, so the rules for *out are the
// same.
M_textcodec_error_t M_textcodec_decode(char **out, const char *in, M_textcodec_ehandler_t ehandler,
                                       M_textcodec_codec_t codec)
{
    return to_new_text(decode_int, out, in, ehandler, codec);
}

// Output written before a failure remains in the buffer; a caller that needs all or nothing should
// use M_textcodec_decode.
M_textcodec_error_t M_textcodec_decode_buf(M_buf_t *buf, const char *in, M_textcodec_ehandler_t ehandler,
                                           M_textcodec_codec_t codec)
{
    M_textcodec_buffer_t t = target_buf(buf);
    return decode_int(&t, in, ehandler, codec);
}

M_textcodec_error_t M_textcodec_decode_parser(M_parser_t *parser, const char *in, M_textcodec_ehandler_t ehandler,
                                              M_textcodec_codec_t codec)
{
    M_textcodec_buffer_t t = target_parser(parser);
    return decode_int(&t, in, ehandler, codec);
}

// Compares without regard to case against each row's aliases, so "LATIN1" gives
// M_TEXTCODEC_ISO8859_1. Rows are tried in table order, and a name listed twice would resolve to
// the earlier row. Callers should check for M_TEXTCODEC_UNKNOWN, since encoding accepts that value
// and copies the text as it is.
M_textcodec_codec_t M_textcodec_codec_from_str(const char *s)
{
    if (M_str_isempty(s))
        return M_TEXTCODEC_UNKNOWN;
    for (const codec_names_t &c : CODEC_NAMES) {
        for (const char *const *n = c.names; *n != nullptr; n++) {
            if (M_str_caseeq(s, *n))
                return c.codec;
        }
    }
    return M_TEXTCODEC_UNKNOWN;
}

// Returns a constant string that must not be freed. Values without a row give "unknown", which is
// not an alias in the table and so parses back to M_TEXTCODEC_UNKNOWN.
const char *M_textcodec_codec_to_str(M_textcodec_codec_t codec)
{
    for (const codec_names_t &c : CODEC_NAMES) {
        if (c.codec == codec)
            return c.canonical;
    }
    return "unknown";
}

// Relies on the success codes being numbered up to SUCCESS_EHANDLER and the errors above it; a new
// code has to be placed on the correct side.
bool M_textcodec_error_is_error(M_textcodec_error_t err)
{
    return static_cast<uint32_t>(err) > M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
}

} // extern "C"
