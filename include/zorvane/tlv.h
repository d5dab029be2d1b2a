/* EMV TLV sets and the EMV tag dictionary.
 *
 * A TLV set is a string dictionary (M_hash_dict_t) from an EMV tag written in
 * hex to that tag's value written in hex. Tags read from TLV text are keyed
 * in upper case ("5A", "9F02", "DF8101"); tags inserted by callers keep the
 * case the caller wrote. Keys compare ignoring ASCII case and enumerate in
 * ascending order of the key text (ignoring case). Values keep the case of
 * their input. Only the top level is held: a template (70, 77, ...) is
 * stored whole as the value of its tag.
 *
 * Card data passes through these sets. Every copy the library makes lives in
 * memory that is wiped when it is released; M_tlv_dump_tags masks account
 * numbers, track data, discretionary data, cardholder names and PIN data.
 *
 * Routines that report a readable failure take an error buffer and its size;
 * a NULL buffer (or size 0) drops the text. */
#ifndef ZORVANE_TLV_H
#define ZORVANE_TLV_H

#include <quarnix/base.h>

M_BEGIN_IMPORTS

/* Format of a tag's value in the dictionary. */
typedef enum {
    M_TLV_TAG_TYPE_B         = 0, /* binary; also every tag not in the dictionary */
    M_TLV_TAG_TYPE_N         = 1, /* BCD digits */
    M_TLV_TAG_TYPE_CN        = 2, /* compressed numeric: digits, D separator, F padding */
    M_TLV_TAG_TYPE_AMOUNT    = 3, /* n 12, an amount in minor units */
    M_TLV_TAG_TYPE_BINAMOUNT = 4, /* binary amount in minor units */
    M_TLV_TAG_TYPE_AN        = 5  /* ASCII text (an and ans) */
} M_tlv_tag_type_t;

/* One row of the tag dictionary. Length bounds are in bytes; 0 means no
 * bound. */
typedef struct {
    uint32_t    tag;
    uint32_t    type; /* M_tlv_tag_type_t */
    uint64_t    min_len;
    uint64_t    max_len;
    const char *name;
} M_tlv_tag_info;

/* An empty TLV set (free with M_hash_dict_destroy). */
M_API M_hash_dict_t *M_tlv_create_empty(void) M_MALLOC;

/* Reads hex-encoded BER-TLV text into a new set; NULL with the reason in the
 * error buffer. */
M_API M_hash_dict_t *M_tlv_parse_tlv(const char *tlv, char *error, size_t error_len) M_MALLOC;

/* Writes the listed tags of the set as hex TLV text (free with M_free). The
 * list is tags separated by "|", each optionally followed by "!" (write only
 * when the value is not all zeros) or "*" (the tag is required). A NULL or
 * empty list writes every tag in the set's order. NULL with the reason in the
 * error buffer, also when nothing was written. */
M_API char *M_tlv_output_tlv(const char *taglist, const M_hash_dict_t *tlvs, char *error, size_t error_len) M_MALLOC;

/* Hex TLV text of every tag of both texts, b's value winning for a tag in
 * both (free with M_free); NULL when either fails to parse or nothing
 * results. */
M_API char *M_tlv_merge_tlv(const char *a, const char *b, char *error, size_t error_len) M_MALLOC;

/* Inserting. Each checks the tag and the value against the dictionary and
 * leaves the set unchanged on failure. */
M_API bool M_tlv_tag_insert_binary(M_hash_dict_t *tlvs, const char *tag, const char *hexval, char *error,
                                   size_t error_len);
M_API bool M_tlv_tag_insert_ascii(M_hash_dict_t *tlvs, const char *tag, const char *text, char *error,
                                  size_t error_len);
M_API bool M_tlv_tag_insert_number(M_hash_dict_t *tlvs, const char *tag, uint32_t number, char *error,
                                   size_t error_len);
M_API bool M_tlv_tag_insert_cnumber(M_hash_dict_t *tlvs, const char *tag, const char *number, char *error,
                                    size_t error_len);
/* The amount ("12.34") is turned into minor units and inserted as a number. */
M_API bool M_tlv_tag_insert_money(M_hash_dict_t *tlvs, const char *tag, const char *amount, char *error,
                                  size_t error_len);

/* The hex value (belongs to the set) or NULL. */
M_API const char *M_tlv_tag_get_data_raw(const M_hash_dict_t *tlvs, const char *tag);
/* False when the tag is absent (out emptied); otherwise the value decoded by
 * the tag's format, or the hex value itself when it does not decode. */
M_API bool M_tlv_tag_get_data(const M_hash_dict_t *tlvs, const char *tag, char *out, size_t out_len);
/* n, cn and an: the digits as a number; amount and bin amount: the amount in
 * minor units. False for format b, for a value that is not a number and for
 * a number that does not fit the result. */
M_API bool M_tlv_tag_get_data_numeric(const M_hash_dict_t *tlvs, const char *tag, uint32_t *out);
/* The value's BER length field in upper-case hex (free with M_free); NULL
 * when absent. */
M_API char *M_tlv_tag_get_data_length(const M_hash_dict_t *tlvs, const char *tag) M_MALLOC;
M_API bool M_tlv_tag_remove(M_hash_dict_t *tlvs, const char *tag);

/* Dictionary look-ups by tag text (read as a hex number). */
M_API const char *M_tlv_tag_name(const char *tag);
M_API M_tlv_tag_type_t M_tlv_tag_type(const char *tag);
/* The dictionary row of a tag number, NULL when the tag is not there. */
M_API const M_tlv_tag_info *M_tlv_tag_lookup(uint32_t tag);

/* Readable text of the set for logs (free with M_free); sensitive values are
 * masked. */
M_API char *M_tlv_dump_tags(const M_hash_dict_t *tlvs) M_MALLOC;
/* Whether the dumps mask the value of a tag (card data: account, tracks,
 * names, PIN data): the one list every dump of chip data goes by. */
M_API bool M_tlv_tag_masked(uint32_t tag);
/* Appends every tag of the set as hex TLV, in the set's order. False (buffer
 * unchanged) when an entry is not a tag with a hex value. The output holds
 * card data unmasked (it is what goes to the payment server): never write it
 * to a log or a dump; M_tlv_dump_tags is the masked form for logs. */
M_API bool M_tlv_dump_tags_hex(M_buf_t *buf, const M_hash_dict_t *tlvs);

/* Binary TLV builders: tag bytes, BER length, value. The tag text must be
 * exactly one tag in hex. */
M_API bool M_tlv_add(M_buf_t *buf, const char *tag, const unsigned char *bytes, size_t len);
M_API bool M_tlv_add_byte(M_buf_t *buf, const char *tag, unsigned char byte);
/* Value given in hex (NULL or empty = zero length); false for bad hex. */
M_API bool M_tlv_add_hex(M_buf_t *buf, const char *tag, const char *hexval);
/* The other buffer's bytes become the value; the other buffer is destroyed
 * in any case. The same buffer twice wraps it (M_tlv_wrap_buf). */
M_API bool M_tlv_add_buf_merge(M_buf_t *buf, const char *tag, M_buf_t *other);
/* The buffer's whole content becomes the value of one TLV that replaces it. */
M_API bool M_tlv_wrap_buf(M_buf_t *buf, const char *tag);

/* Takes the next binary TLV off the parser: a new parser over its value (an
 * empty one for length 0) with the tag in upper-case hex in the tag buffer;
 * NULL on failure. */
M_API M_parser_t *M_tlv_parser_read_tag(M_parser_t *parser, char *tag, size_t tag_len) M_MALLOC;

M_END_IMPORTS

#endif
