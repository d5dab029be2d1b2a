/* Binary-to-text codecs (base64, hexadecimal, base32) and length-prefixed
 * binary blobs.
 *
 * Encoders write NUL-terminated text when the buffer has room (the NUL is
 * not counted); every coding function returns the number of characters or
 * bytes written, 0 on failure. A wrap w > 0 puts a line feed after every
 * w-th output character except the last; 0 means a single line. Results of
 * the _alloc functions belong to the caller (M_free). */
#ifndef QUARNIX_BASE_M_BINCODEC_H
#define QUARNIX_BASE_M_BINCODEC_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

typedef enum {
    M_BINCODEC_BASE64      = 0, /* RFC 4648 standard alphabet, '=' padding */
    M_BINCODEC_HEX         = 1, /* upper case when encoding, either case decoding */
    M_BINCODEC_BASE64ORHEX = 2, /* decoding only: hexadecimal or base64 by input */
    M_BINCODEC_BASE32      = 3, /* RFC 4648 alphabet, '=' padding */
    /* Not codecs: they give the type the whole int range, so that any
     * number can be passed (and is refused). */
    M_BINCODEC_RANGE_MIN_ = -0x7FFFFFFF - 1,
    M_BINCODEC_RANGE_MAX_ = 0x7FFFFFFF
} M_bincodec_codec_t;

/* ---- Sizes (upper bounds for caller buffers) ---------------------------- */

/* Includes the terminating NUL. */
M_API size_t M_base64_encode_size(size_t inLen, size_t wrap);
M_API size_t M_base64_decode_size(size_t inLen);
M_API size_t M_base32_encode_size(size_t inLen, size_t wrap);
M_API size_t M_base32_decode_size(size_t inLen);
/* 2n without wrap (no room for the NUL); with wrap 2n + 2n / wrap + 1. */
M_API size_t M_hex_target_size(size_t inLen, size_t wrap);
M_API size_t M_bincodec_encode_size(size_t inLen, size_t wrap, M_bincodec_codec_t codec);
M_API size_t M_bincodec_decode_size(size_t inLen, M_bincodec_codec_t codec);

/* ---- Coding into caller buffers ------------------------------------------ */

M_API size_t M_bincodec_encode(char *out, size_t outLen, const uint8_t *in, size_t inLen, size_t wrap,
                               M_bincodec_codec_t codec);
M_API size_t M_bincodec_decode(uint8_t *out, size_t outLen, const char *in, size_t inLen,
                               M_bincodec_codec_t codec);

M_API size_t M_base64_encode(char *out, size_t outLen, const uint8_t *in, size_t inLen, size_t wrap);
M_API size_t M_base64_decode(uint8_t *out, size_t outLen, const char *in, size_t inLen);
M_API size_t M_base32_encode(char *out, size_t outLen, const uint8_t *in, size_t inLen, size_t wrap);
M_API size_t M_base32_decode(uint8_t *out, size_t outLen, const char *in, size_t inLen);
/* Note the input-first argument order of the hexadecimal codec. */
M_API size_t M_hex_encode(const uint8_t *in, size_t inLen, char *out, size_t outLen, size_t wrap);
M_API size_t M_hex_decode(const char *in, size_t inLen, uint8_t *out, size_t outLen);
/* Hexadecimal when the length is even and the text is all hex digits,
 * otherwise base64. */
M_API size_t M_hex_or_base64_to_bin(uint8_t *out, size_t outLen, const char *in, size_t inLen);

/* ---- Allocating forms ----------------------------------------------------- */

M_API char *M_bincodec_encode_alloc(const uint8_t *in, size_t inLen, size_t wrap, M_bincodec_codec_t codec)
    M_MALLOC;
/* Decoded bytes followed by a NUL (not counted in *outLen). */
M_API uint8_t *M_bincodec_decode_alloc(const char *in, size_t inLen, size_t *outLen, M_bincodec_codec_t codec)
    M_MALLOC;
/* Only when the decoded bytes are printable text without NUL. */
M_API char *M_bincodec_decode_str_alloc(const char *in, M_bincodec_codec_t codec) M_MALLOC;
M_API char *M_bincodec_convert_alloc(const char *in, size_t inLen, size_t wrap, M_bincodec_codec_t in_codec,
                                     M_bincodec_codec_t out_codec) M_MALLOC;
M_API size_t M_bincodec_convert(char *out, size_t outLen, size_t wrap, M_bincodec_codec_t out_codec, const char *in,
                                size_t inLen, M_bincodec_codec_t in_codec);

/* ---- Length-prefixed blobs --------------------------------------------------
 * One block: the data length as a host-order uint64_t, then the bytes. */

M_API unsigned char *M_bin_wrap(const unsigned char *value, size_t len) M_MALLOC;
M_API unsigned char *M_bin_wrapeddup(const unsigned char *bin) M_MALLOC;
/* Untyped form for container duplicate callbacks. */
M_API void *M_bin_wrapeddup_vp(const void *bin) M_MALLOC;
/* Pointer into the blob (no copy); len may be NULL. */
M_API const unsigned char *M_bin_unwrap(const unsigned char *bin, size_t *len);
M_API unsigned char *M_bin_unwrapdup(const unsigned char *bin, size_t *len) M_MALLOC;

M_END_IMPORTS

#endif
