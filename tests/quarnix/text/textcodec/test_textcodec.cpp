/*
 * Tests text conversion between UTF-8 and code pages, percent-encoding, Punycode and
 * quoted-printable. The helpers encode and decode wrap one library call each and return a result
 * holding the error code and a copy of the output, which most tests then compare with a table.
 * Other tests go through every non-zero byte value, checking the escaping codecs against sets
 * worked out in the test and the code pages against the system's iconv. The last group of calls
 * writes into a buffer or parser supplied by the caller, where output is appended to what is
 * already there.
 */
#include <gtest/gtest.h>

#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_parser.h>
#include <quarnix/text/m_textcodec.h>

#include <iconv.h>

#include <cstdio>

#include <string>

namespace {

// Outcome of one conversion. text is empty both for a null output and for an empty one, so
// has_text is needed to tell a failure without output from a successful conversion of "".
struct result {
    M_textcodec_error_t code;
    std::string         text;
    bool                has_text;
};

// Runs one encode from UTF-8 to the codec. out starts as null so that a call which writes nothing
// shows up in has_text, and the text is copied into the result before the library's string is
// freed.
result encode(const char *in, M_textcodec_ehandler_t eh, M_textcodec_codec_t codec)
{
    char               *out  = nullptr;
    M_textcodec_error_t code = M_textcodec_encode(&out, in, eh, codec);
    result              r{code, out != nullptr ? out : "", out != nullptr};
    M_free(out);
    return r;
}

// The reverse direction, from the codec to UTF-8, with the same handling of the output. The input
// is a C string, so a zero byte can't be part of a test value.
result decode(const char *in, M_textcodec_ehandler_t eh, M_textcodec_codec_t codec)
{
    char               *out  = nullptr;
    M_textcodec_error_t code = M_textcodec_decode(&out, in, eh, codec);
    result              r{code, out != nullptr ? out : "", out != nullptr};
    M_free(out);
    return r;
}

constexpr auto FAIL    = M_TEXTCODEC_EHANDLER_FAIL;
constexpr auto REPLACE = M_TEXTCODEC_EHANDLER_REPLACE;
constexpr auto IGNORE  = M_TEXTCODEC_EHANDLER_IGNORE;
constexpr auto OK      = M_TEXTCODEC_ERROR_SUCCESS;
// Success in which the error handler had to step in, such as "caf?" for an é that ASCII lacks. It
// is kept apart from plain success so that tests notice a silent replacement.
constexpr auto OK_EH   = M_TEXTCODEC_ERROR_SUCCESS_EHANDLER;
constexpr auto ERR     = M_TEXTCODEC_ERROR_FAIL;
// Expected where the input itself isn't acceptable, such as broken UTF-8 given to a code page
// encoder or non-ASCII bytes given to the Punycode decoder. A character the target can't hold
// gives ERR instead.
constexpr auto BADIN   = M_TEXTCODEC_ERROR_BADINPUT;
constexpr auto INVAL   = M_TEXTCODEC_ERROR_INVALID_PARAM;

TEST(TextcodecNames, FromAndTo)
{
    // Names must be known to the library as spelled: "Latin 10" finds ISO8859_16, while
    // "iso8859_16" finds nothing. Null, empty and unsupported names all give UNKNOWN and no error.
    struct {
        const char         *name;
        M_textcodec_codec_t codec;
    } cases[] = {
        {"UTF-8", M_TEXTCODEC_UTF8},
        {"LATIN1", M_TEXTCODEC_ISO8859_1},
        {"Windows-1252", M_TEXTCODEC_CP1252},
        {"qp", M_TEXTCODEC_QUOTED_PRINTABLE},
        {"", M_TEXTCODEC_UNKNOWN},
        {nullptr, M_TEXTCODEC_UNKNOWN},
        {"ebcdic-cp-ch", M_TEXTCODEC_CP500},
        {"Latin 10", M_TEXTCODEC_ISO8859_16},
        {"iso8859_16", M_TEXTCODEC_UNKNOWN},
        {"greek8", M_TEXTCODEC_ISO8859_7},
        {"885911", M_TEXTCODEC_ISO8859_11},
        {"application/x-www-form-urlencoded", M_TEXTCODEC_PERCENT_FORM},
        {"url_min", M_TEXTCODEC_PERCENT_URLMIN},
        {"form-urlencoded-min", M_TEXTCODEC_PERCENT_FORMMIN},
        {"PUNY", M_TEXTCODEC_PUNYCODE},
        {"utf16", M_TEXTCODEC_UNKNOWN},
    };
    // A null name is replaced for the message, because streaming a null char pointer is undefined.
    for (const auto &c : cases)
        EXPECT_EQ(M_textcodec_codec_from_str(c.name), c.codec) << (c.name ? c.name : "NULL");

    // 36 is one past the highest codec that the loop below covers, so it checks the fallback for a
    // value out of range.
    EXPECT_STREQ(M_textcodec_codec_to_str(static_cast<M_textcodec_codec_t>(36)), "unknown");
    EXPECT_STREQ(M_textcodec_codec_to_str(M_TEXTCODEC_UNKNOWN), "unknown");
    EXPECT_STREQ(M_textcodec_codec_to_str(M_TEXTCODEC_ISO8859_9), "latin_5");
    EXPECT_STREQ(M_textcodec_codec_to_str(M_TEXTCODEC_PERCENT_FORM), "application/x-www-form-urlencoded");
    /* Every canonical name maps back to its codec. */
    for (uint32_t c = 1; c <= 35; c++) {
        auto codec = static_cast<M_textcodec_codec_t>(c);
        EXPECT_EQ(M_textcodec_codec_from_str(M_textcodec_codec_to_str(codec)), codec) << c;
    }
    // A result repaired by the handler counts as success, so callers that test only for errors
    // will accept replaced or dropped text.
    EXPECT_FALSE(M_textcodec_error_is_error(OK_EH));
    EXPECT_TRUE(M_textcodec_error_is_error(ERR));
}

// One row of the conversion table. enc picks the direction, and name appears in the failure
// message, so keep it distinct.
struct conv_case {
    const char            *name;
    bool                   enc;
    const char            *in;
    // What the handler writes depends on direction: replace gives "?" when encoding and U+FFFD,
    // the bytes EF BF BD, when decoding. How much input it consumes depends on the codec: "a%zzb"
    // loses the percent sign and both letters, while in "a=zzb" only the equals sign is replaced
    // and "zzb" stays.
    M_textcodec_ehandler_t eh;
    M_textcodec_codec_t    codec;
    // Not every lenient run reports that the handler acted: percent-decoding raw non-ASCII bytes
    // with replace returns plain success and copies them.
    M_textcodec_error_t    code;
    const char            *out; /* NULL: no output expected */
};

// Several rows pin results that are easy to break. The sequence E0 80 80 is replaced by one
// U+FFFD, not three. With ignore, "ab%4" drops only the percent sign and gives "ab4", while UTF-8
// to UTF-8 copies the bad bytes through. Punycode fails on damaged input even with the replace
// handler. The form codecs keep CR and LF, while the URL codecs escape them. Literals are split
// where the next letter is a hex digit and would be read as part of the escape, as in "\xBC"
// "cher".
const conv_case CONV_CASES[] = {
    /* Code pages. */
    {"latin1 cafe", true, "caf\xC3\xA9", FAIL, M_TEXTCODEC_ISO8859_1, OK, "caf\xE9"},
    {"ascii fail", true, "caf\xC3\xA9", FAIL, M_TEXTCODEC_ASCII, ERR, nullptr},
    {"ascii replace", true, "caf\xC3\xA9", REPLACE, M_TEXTCODEC_ASCII, OK_EH, "caf?"},
    {"ascii ignore", true, "caf\xC3\xA9", IGNORE, M_TEXTCODEC_ASCII, OK_EH, "caf"},
    {"cp037 decode", false, "\xC1", FAIL, M_TEXTCODEC_CP037, OK, "A"},
    {"cp1252 undefined replace", false, "\x81", REPLACE, M_TEXTCODEC_CP1252, OK_EH, "\xEF\xBF\xBD"},
    {"cp1252 undefined ignore", false, "a\x81" "b", IGNORE, M_TEXTCODEC_CP1252, OK_EH, "ab"},
    {"cp1252 undefined fail", false, "a\x81", FAIL, M_TEXTCODEC_CP1252, ERR, nullptr},
    {"cp1252 euro", true, "\xE2\x82\xAC" "5", FAIL, M_TEXTCODEC_CP1252, OK, "\x80" "5"},
    {"invalid utf8 fail", true, "a\xC3(", FAIL, M_TEXTCODEC_ISO8859_1, BADIN, nullptr},
    {"invalid utf8 replace", true, "a\xC3(", REPLACE, M_TEXTCODEC_ISO8859_1, OK_EH, "a?("},
    {"unknown codec encode copies", true, "a\xC3\xA9", FAIL, M_TEXTCODEC_UNKNOWN, OK, "a\xC3\xA9"},
    {"unknown codec decode", false, "abc", FAIL, M_TEXTCODEC_UNKNOWN, ERR, nullptr},
    {"empty", true, "", FAIL, M_TEXTCODEC_ASCII, OK, ""},
    {"bad codec", true, "a", FAIL, static_cast<M_textcodec_codec_t>(36), INVAL, nullptr},
    {"bad handler", false, "a", static_cast<M_textcodec_ehandler_t>(3), M_TEXTCODEC_ASCII, INVAL, nullptr},
    /* UTF-8 to UTF-8. */
    {"utf8 valid", false, "a\xC3\xA9", FAIL, M_TEXTCODEC_UTF8, OK, "a\xC3\xA9"},
    {"utf8 fail", false, "a\xC3(", FAIL, M_TEXTCODEC_UTF8, ERR, nullptr},
    {"utf8 decode replace", false, "a\xE0\x80\x80z\xFF", REPLACE, M_TEXTCODEC_UTF8, OK_EH,
     "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
    {"utf8 encode replace", true, "a\xC3(", REPLACE, M_TEXTCODEC_UTF8, OK_EH, "a?("},
    {"utf8 ignore copies", true, "a\xC3(", IGNORE, M_TEXTCODEC_UTF8, OK_EH, "a\xC3("},
    /* Percent. */
    {"url", true, "a b&c", FAIL, M_TEXTCODEC_PERCENT_URL, OK, "a%20b%26c"},
    {"form", true, "a b&c", FAIL, M_TEXTCODEC_PERCENT_FORM, OK, "a+b%26c"},
    {"form min", true, "a b&c", FAIL, M_TEXTCODEC_PERCENT_FORMMIN, OK, "a+b&c"},
    {"url min", true, "a b&c", FAIL, M_TEXTCODEC_PERCENT_URLMIN, OK, "a%20b&c"},
    {"url reserved", true, "!*'();:@&=$,/?#[]~+-._", FAIL, M_TEXTCODEC_PERCENT_URL, OK,
     "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%2F%3F%23%5B%5D~+-._"},
    {"form reserved", true, "!*'();:@&=$,/?#[]~+-._", FAIL, M_TEXTCODEC_PERCENT_FORM, OK,
     "%21%2A%27%28%29%3B%3A%40%26%3D%24%2C%2F%3F%23%5B%5D%7E%2B-._"},
    {"form min reserved", true, "!*'();:@&=$,/?#[]~+", FAIL, M_TEXTCODEC_PERCENT_FORMMIN, OK,
     "!*'();:@&=$,/?#[]%7E%2B"},
    {"url min reserved", true, "!*'();:@&=$,/?#[]~+", FAIL, M_TEXTCODEC_PERCENT_URLMIN, OK,
     "!*'();:@&=$,/?#[]~+"},
    {"percent, controls, utf8", true, "%\t\xC3\xA9", FAIL, M_TEXTCODEC_PERCENT_URLMIN, OK, "%25%09%C3%A9"},
    {"form keeps CR LF", true, "a\r\nb", FAIL, M_TEXTCODEC_PERCENT_FORM, OK, "a\r\nb"},
    {"url escapes CR LF", true, "a\r\nb", FAIL, M_TEXTCODEC_PERCENT_URL, OK, "a%0D%0Ab"},
    {"decode form", false, "a+b%41", FAIL, M_TEXTCODEC_PERCENT_FORM, OK, "a bA"},
    {"decode url", false, "a+b%41", FAIL, M_TEXTCODEC_PERCENT_URL, OK, "a+bA"},
    {"decode lower hex", false, "%c3%a9", FAIL, M_TEXTCODEC_PERCENT_URL, OK, "\xC3\xA9"},
    {"decode short fail", false, "%4", FAIL, M_TEXTCODEC_PERCENT_URL, ERR, nullptr},
    {"decode short replace", false, "ab%4", REPLACE, M_TEXTCODEC_PERCENT_URL, OK_EH, "ab\xEF\xBF\xBD"},
    {"decode short ignore", false, "ab%4", IGNORE, M_TEXTCODEC_PERCENT_URL, OK_EH, "ab4"},
    {"decode bad hex replace", false, "a%zzb", REPLACE, M_TEXTCODEC_PERCENT_URL, OK_EH, "a\xEF\xBF\xBD" "b"},
    {"decode bad hex ignore", false, "a%zzb", IGNORE, M_TEXTCODEC_PERCENT_URL, OK_EH, "ab"},
    {"decode bad hex fail", false, "a%zzb", FAIL, M_TEXTCODEC_PERCENT_URL, ERR, nullptr},
    {"decode non-ascii fail", false, "\xC3\xA9", FAIL, M_TEXTCODEC_PERCENT_URL, BADIN, nullptr},
    {"decode non-ascii replace", false, "\xC3\xA9", REPLACE, M_TEXTCODEC_PERCENT_URL, OK, "\xC3\xA9"},
    /* Punycode. */
    {"puny encode", true, "b\xC3\xBC" "cher", FAIL, M_TEXTCODEC_PUNYCODE, OK, "bcher-kva"},
    {"puny ascii", true, "abc", FAIL, M_TEXTCODEC_PUNYCODE, OK, "abc-"},
    {"puny decode", false, "bcher-kva", FAIL, M_TEXTCODEC_PUNYCODE, OK, "b\xC3\xBC" "cher"},
    {"puny decode ascii", false, "abc-", FAIL, M_TEXTCODEC_PUNYCODE, OK, "abc"},
    {"puny decode non-ascii", false, "b\xC3\xBC", FAIL, M_TEXTCODEC_PUNYCODE, BADIN, nullptr},
    {"puny decode bad digit", false, "bcher-k!a", FAIL, M_TEXTCODEC_PUNYCODE, ERR, nullptr},
    {"puny decode truncated", false, "bcher-kv", REPLACE, M_TEXTCODEC_PUNYCODE, ERR, nullptr},
    {"puny decode overflow", false, "abc-99999999999", FAIL, M_TEXTCODEC_PUNYCODE, ERR, nullptr},
    {"puny decode surrogate", false, "ib9b", FAIL, M_TEXTCODEC_PUNYCODE, ERR, nullptr},
    {"puny decode noncharacter", false, "a-s10i", FAIL, M_TEXTCODEC_PUNYCODE, ERR, nullptr},
    {"puny encode invalid", true, "b\xC3(", REPLACE, M_TEXTCODEC_PUNYCODE, BADIN, nullptr},
    /* Quoted-printable. */
    {"qp equals", true, "a=b", FAIL, M_TEXTCODEC_QUOTED_PRINTABLE, OK, "a=3Db"},
    {"qp utf8", true, "\xC3\xA9", FAIL, M_TEXTCODEC_QUOTED_PRINTABLE, OK, "=C3=A9"},
    {"qp controls", true, "a\tb\r\n\x01\x7F", FAIL, M_TEXTCODEC_QUOTED_PRINTABLE, OK, "a\tb\r\n=01=7F"},
    {"qp decode", false, "a=3Db=\r\nc", FAIL, M_TEXTCODEC_QUOTED_PRINTABLE, OK, "a=bc"},
    {"qp decode bad replace", false, "a=zzb", REPLACE, M_TEXTCODEC_QUOTED_PRINTABLE, OK_EH,
     "a\xEF\xBF\xBDzzb"},
    {"qp decode bad ignore", false, "a=zzb", IGNORE, M_TEXTCODEC_QUOTED_PRINTABLE, OK_EH, "azzb"},
    {"qp decode bad fail", false, "a=zzb", FAIL, M_TEXTCODEC_QUOTED_PRINTABLE, ERR, nullptr},
    {"qp decode short replace", false, "ab=4", REPLACE, M_TEXTCODEC_QUOTED_PRINTABLE, OK_EH, "ab\xEF\xBF\xBD" "4"},
    {"qp decode short ignore", false, "ab=", IGNORE, M_TEXTCODEC_QUOTED_PRINTABLE, OK_EH, "ab"},
    {"qp decode short fail", false, "ab=4", FAIL, M_TEXTCODEC_QUOTED_PRINTABLE, ERR, nullptr},
};

TEST(TextcodecConvert, Table)
{
    for (const conv_case &c : CONV_CASES) {
        // Adds the row's name to each failure inside the loop, since the checks themselves don't
        // show which row is running.
        SCOPED_TRACE(c.name);
        result r = c.enc ? encode(c.in, c.eh, c.codec) : decode(c.in, c.eh, c.codec);
        EXPECT_EQ(r.code, c.code);
        // Checked apart from the text, so a row expecting no output fails if the library returns
        // an empty string instead of null.
        EXPECT_EQ(r.has_text, c.out != nullptr);
        if (c.out != nullptr) {
            EXPECT_EQ(r.text, c.out);
        }
    }
    // With nowhere to write, the call is refused as a bad parameter, though the text and codec are
    // fine.
    EXPECT_EQ(M_textcodec_encode(nullptr, "a", FAIL, M_TEXTCODEC_ASCII), INVAL);
    EXPECT_EQ(M_textcodec_encode_buf(nullptr, "a", FAIL, M_TEXTCODEC_ASCII), INVAL);
}

// RFC 3492 section 7.1 samples.
TEST(TextcodecPunycode, RfcSamples)
{
    // Each pair is checked in both directions. Punycode puts the ASCII characters first, then a
    // hyphen, then the coded rest, so the sample starting with "3" and containing "B" becomes
    // "3B-" and a tail. Text that is all ASCII still gets the hyphen, which is why "<-" turns into
    // "<--". A sample without ASCII characters has no hyphen at all.
    struct {
        const char *utf8;
        const char *puny;
    } cases[] = {
        {"\xD9\x84\xD9\x8A\xD9\x87\xD9\x85\xD8\xA7\xD8\xA8\xD8\xAA\xD9\x83\xD9\x84\xD9\x85\xD9\x88\xD8\xB4\xD8\xB9\xD8"
         "\xB1\xD8\xA8\xD9\x8A\xD8\x9F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {"\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87",
         "ihqwcrb4cv8a8dqg056pqjye"},
        {"\xE4\xBB\x96\xE5\x80\x91\xE7\x88\xB2\xE4\xBB\x80\xE9\xBA\xBD\xE4\xB8\x8D\xE8\xAA\xAA\xE4\xB8\xAD\xE6\x96\x87",
         "ihqwctvzc91f659drss3x8bo0yb"},
        {"Pro\xC4\x8Dprost\xC4\x9Bnemluv\xC3\xAD\xC4\x8D" "esky", "Proprostnemluvesky-uyb24dma41a"},
        {"\xD7\x9C\xD7\x9E\xD7\x94\xD7\x94\xD7\x9D\xD7\xA4\xD7\xA9\xD7\x95\xD7\x98\xD7\x9C\xD7\x90\xD7\x9E\xD7\x93\xD7"
         "\x91\xD7\xA8\xD7\x99\xD7\x9D\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA",
         "4dbcagdahymbxekheh6e0a7fei0b"},
        {"\xD0\xBF\xD0\xBE\xD1\x87\xD0\xB5\xD0\xBC\xD1\x83\xD0\xB6\xD0\xB5\xD0\xBE\xD0\xBD\xD0\xB8\xD0\xBD\xD0\xB5\xD0"
         "\xB3\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80\xD1\x8F\xD1\x82\xD0\xBF\xD0\xBE\xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA"
         "\xD0\xB8",
         "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
        {"3\xE5\xB9\xB4" "B\xE7\xB5\x84\xE9\x87\x91\xE5\x85\xAB\xE5\x85\x88\xE7\x94\x9F", "3B-ww4c5e180e575a65lsy2b"},
        {"\xE3\x83\x91\xE3\x83\x95\xE3\x82\xA3\xE3\x83\xBC" "de\xE3\x83\xAB\xE3\x83\xB3\xE3\x83\x90",
         "de-jg4avhby1noc0d"},
        {"\xE3\x81\x9D\xE3\x81\xAE\xE3\x82\xB9\xE3\x83\x94\xE3\x83\xBC\xE3\x83\x89\xE3\x81\xA7", "d9juau41awczczp"},
        {"-> $1.00 <-", "-> $1.00 <--"},
    };
    for (const auto &c : cases) {
        result e = encode(c.utf8, FAIL, M_TEXTCODEC_PUNYCODE);
        EXPECT_EQ(e.code, OK) << c.puny;
        EXPECT_EQ(e.text, c.puny);
        result d = decode(c.puny, FAIL, M_TEXTCODEC_PUNYCODE);
        EXPECT_EQ(d.code, OK) << c.puny;
        EXPECT_EQ(d.text, c.utf8);
    }
    /* Digits are read in either case (the RFC prints this sample with a capital D). */
    result d = decode("b1abfaaepdrnnbgefbaDotcwatmq2g4l", FAIL, M_TEXTCODEC_PUNYCODE);
    EXPECT_EQ(d.code, OK);
    // Index 5 is the row whose Punycode form starts with "b1abf". Inserting a row above it would
    // shift the index and break this comparison.
    EXPECT_EQ(d.text, std::string(cases[5].utf8));
}

// Each byte on its own (the ignore handler lets bytes that are no UTF-8
// through): written as itself or escaped, as each codec's set says.
TEST(TextcodecCharacterSets, PercentAndQuotedPrintable)
{
    // Characters that the URL and FORM codecs escape and their MIN variants leave alone. Plus and
    // tilde aren't in the list, because the form codecs treat them by a rule of their own.
    const std::string reserved = "!*'();:@&=$,/?#[]";
    // Starts at 1 because a zero byte would end the input string.
    for (int b = 1; b < 256; b++) {
        char        in[2] = {static_cast<char>(b), 0};
        char        hex[4];
        // Two upper-case digits, as the encoders write them: byte 10 gives "0A".
        std::snprintf(hex, sizeof(hex), "%02X", b);
        // Leaves out the space, which gets its own check below, and the percent sign, which all
        // four codecs must escape because it starts an escape.
        bool printable = b >= '!' && b <= '~' && b != '%';
        bool is_res    = reserved.find(static_cast<char>(b)) != std::string::npos;
        bool crlf      = b == '\r' || b == '\n';
        // The expected set for each codec. Byte 0x26, the ampersand, shows the difference: it is
        // reserved, so URL and FORM write %26, while both MIN variants keep it. The form codecs
        // escape a plus because they write a space as one, and an unescaped plus would decode to a
        // space.
        struct {
            M_textcodec_codec_t codec;
            bool                plain;
        } pct[] = {
            {M_TEXTCODEC_PERCENT_URL, printable && !is_res},
            {M_TEXTCODEC_PERCENT_FORM, (printable && !is_res && b != '~' && b != '+') || crlf},
            {M_TEXTCODEC_PERCENT_URLMIN, printable},
            {M_TEXTCODEC_PERCENT_FORMMIN, (printable && b != '~' && b != '+') || crlf},
        };
        for (const auto &c : pct) {
            SCOPED_TRACE(std::to_string(c.codec) + " byte " + std::to_string(b));
            result r = encode(in, IGNORE, c.codec);
            // Plain success is expected even for bytes of 0x80 and up, which aren't valid UTF-8 on
            // their own: with the ignore handler they are escaped like other bytes, without being
            // reported.
            ASSERT_EQ(r.code, OK);
            // The space is the one byte that is neither kept nor always escaped in hex: the form
            // codecs write "+", the URL codecs "%20".
            if (b == ' ')
                EXPECT_EQ(r.text, (c.codec == M_TEXTCODEC_PERCENT_FORM || c.codec == M_TEXTCODEC_PERCENT_FORMMIN)
                                      ? "+"
                                      : "%20");
            else
                EXPECT_EQ(r.text, c.plain ? std::string(in) : std::string("%") + hex);
        }
        // Tab, LF and CR stay as they are, other control bytes are escaped, and the upper limit at
        // the tilde excludes 0x7F and all high bytes. The equals sign starts an escape, so it
        // becomes "=3D".
        bool   qp_plain = b != '=' && b <= '~' && (b >= ' ' || b == '\t' || b == '\n' || b == '\r');
        result r        = encode(in, IGNORE, M_TEXTCODEC_QUOTED_PRINTABLE);
        EXPECT_EQ(r.text, qp_plain ? std::string(in) : std::string("=") + hex) << b;
    }
}

TEST(TextcodecQuotedPrintable, SoftBreak)
{
    std::string line(100, 'x');
    result      r = encode(line.c_str(), FAIL, M_TEXTCODEC_QUOTED_PRINTABLE);
    ASSERT_EQ(r.code, OK);
    EXPECT_EQ(r.text, std::string(73, 'x') + "=\r\n" + std::string(27, 'x'));
    result back = decode(r.text.c_str(), FAIL, M_TEXTCODEC_QUOTED_PRINTABLE);
    // Decoding removes the "=" together with its CR LF, so the break leaves no trace in the text.
    EXPECT_EQ(back.text, line);

    /* LF resets the column. */
    std::string two = std::string(60, 'a') + "\n" + std::string(60, 'b');
    r               = encode(two.c_str(), FAIL, M_TEXTCODEC_QUOTED_PRINTABLE);
    // The 120 letters exceed 73 in total, but each line has only 60. A counter that ran on past
    // the LF would put a soft break into the second line.
    EXPECT_EQ(r.text, two);
}

TEST(TextcodecTargets, BufferAndParser)
{
    M_buf_t *buf = M_buf_create();
    M_buf_add_str(buf, "x:");
    // The output goes after the "x:" already in the buffer; the existing content isn't cleared.
    EXPECT_EQ(M_textcodec_encode_buf(buf, "a b", FAIL, M_TEXTCODEC_PERCENT_FORM), OK);
    /* A failing conversion keeps what was appended before the failure. */
    EXPECT_EQ(M_textcodec_decode_buf(buf, "ok%zz", FAIL, M_TEXTCODEC_PERCENT_URL), ERR);
    // Made of "x:", then "a+b" from the encode, then the "ok" decoded before the bad escape. A
    // caller that needs all or nothing must note the length beforehand or use a buffer of its own.
    EXPECT_STREQ(M_buf_peek(buf), "x:a+bok");
    M_buf_cancel(buf);

    M_parser_t *p = M_parser_create(0);
    EXPECT_EQ(M_textcodec_decode_parser(p, "=C3=A9", FAIL, M_TEXTCODEC_QUOTED_PRINTABLE), OK);
    // ASSERT, because the next check reads two bytes from the parser and must not run if fewer are
    // there.
    ASSERT_EQ(M_parser_len(p), 2u);
    // The length is given explicitly, since parser data is not taken to end with a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(M_parser_peek(p)), 2), "\xC3\xA9");
    M_textcodec_buffer_t t;
    // type says which member of the union u is in use, so the two must be set together before the
    // target is passed on.
    t.type     = M_TEXTCODEC_BUFFER_TYPE_PARSER;
    t.u.parser = p;
    M_textcodec_buffer_add_str(&t, "!");
    // The two bytes of é plus the "!" added through the wrapper, which shows that it writes to the
    // same parser.
    EXPECT_EQ(M_textcodec_buffer_len(&t), 3u);
    M_parser_destroy(p);
    EXPECT_EQ(M_textcodec_encode_parser(nullptr, "a", FAIL, M_TEXTCODEC_ASCII), INVAL);
}

// Every code page decodes each byte as glibc iconv does, and encodes what it
// decoded back to the same byte.
TEST(TextcodecCodePages, MatchIconv)
{
    // Pairs each codec with the name iconv uses for the same page. The two sides name pages
    // differently, CP037 being IBM037 there, so the name can't be derived from the codec.
    struct {
        M_textcodec_codec_t codec;
        const char         *iconv_name;
    } pages[] = {
        {M_TEXTCODEC_ASCII, "ANSI_X3.4-1968"}, {M_TEXTCODEC_CP037, "IBM037"},
        {M_TEXTCODEC_CP500, "IBM500"},         {M_TEXTCODEC_CP874, "CP874"},
        {M_TEXTCODEC_CP1250, "CP1250"},        {M_TEXTCODEC_CP1251, "CP1251"},
        {M_TEXTCODEC_CP1252, "CP1252"},        {M_TEXTCODEC_CP1253, "CP1253"},
        {M_TEXTCODEC_CP1254, "CP1254"},        {M_TEXTCODEC_CP1255, "CP1255"},
        {M_TEXTCODEC_CP1256, "CP1256"},        {M_TEXTCODEC_CP1257, "CP1257"},
        {M_TEXTCODEC_CP1258, "CP1258"},        {M_TEXTCODEC_ISO8859_1, "ISO-8859-1"},
        {M_TEXTCODEC_ISO8859_2, "ISO-8859-2"}, {M_TEXTCODEC_ISO8859_3, "ISO-8859-3"},
        {M_TEXTCODEC_ISO8859_4, "ISO-8859-4"}, {M_TEXTCODEC_ISO8859_5, "ISO-8859-5"},
        {M_TEXTCODEC_ISO8859_6, "ISO-8859-6"}, {M_TEXTCODEC_ISO8859_7, "ISO-8859-7"},
        {M_TEXTCODEC_ISO8859_8, "ISO-8859-8"}, {M_TEXTCODEC_ISO8859_9, "ISO-8859-9"},
        {M_TEXTCODEC_ISO8859_10, "ISO-8859-10"}, {M_TEXTCODEC_ISO8859_11, "ISO-8859-11"},
        {M_TEXTCODEC_ISO8859_13, "ISO-8859-13"}, {M_TEXTCODEC_ISO8859_14, "ISO-8859-14"},
        {M_TEXTCODEC_ISO8859_15, "ISO-8859-15"}, {M_TEXTCODEC_ISO8859_16, "ISO-8859-16"},
    };
    size_t compared_pages = 0;
    for (const auto &pg : pages) {
        iconv_t cd = iconv_open("UTF-8", pg.iconv_name);
        // iconv_open reports failure as -1 cast to its handle type, not as null.
        if (cd == reinterpret_cast<iconv_t>(-1))
            continue; /* this iconv lacks the code page */
        // Counted only once the converter has opened, so the check at the end sees how many pages
        // were really compared.
        compared_pages++;
        for (int b = 1; b < 256; b++) {
            SCOPED_TRACE(std::string(pg.iconv_name) + " byte " + std::to_string(b));
            char   in[2] = {static_cast<char>(b), 0};
            char   out[16];
            char  *ip = in, *op = out;
            size_t il = 1, ol = sizeof(out);
            // Resets the converter, so that state left by the previous byte can't affect this one.
            // All bytes of a page share one handle.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            size_t rc = iconv(cd, &ip, &il, &op, &ol);
            if (rc != static_cast<size_t>(-1))
                iconv(cd, nullptr, nullptr, &op, &ol);
            // A byte is defined only if iconv accepted it and also produced output. op has moved
            // past whatever was written, so its distance from out is the length of the expected
            // text.
            bool        defined = rc != static_cast<size_t>(-1) && op != out;
            std::string want(out, static_cast<size_t>(op - out));

            result d = decode(in, FAIL, pg.codec);
            // Bytes the page leaves undefined must fail with the FAIL handler, and there is then
            // no text to encode back.
            if (!defined) {
                EXPECT_EQ(d.code, ERR);
                continue;
            }
            ASSERT_EQ(d.code, OK);
            EXPECT_EQ(d.text, want);
            // Encodes the decoded text, not iconv's, so the round trip tests the library's two
            // directions against each other.
            result e = encode(d.text.c_str(), FAIL, pg.codec);
            ASSERT_EQ(e.code, OK);
            EXPECT_EQ(e.text, std::string(in));
        }
        iconv_close(cd);
    }
    // Guards against passing because nearly every page was skipped: at least 21 of the 28 pages
    // must have been compared.
    EXPECT_GT(compared_pages, 20u);
}

} // namespace
