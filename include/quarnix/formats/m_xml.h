/* XML documents: a tree of nodes (document, element, text, processing
 * instruction, declaration, comment), a small forgiving reader, a compact or
 * indenting writer, the predefined entities, and an XPath subset that selects
 * nodes of a tree.
 *
 * The reader knows no DTD: only the predefined entities (and the line feed
 * and carriage return character references) are decoded, so no entity can
 * expand. Namespaces are kept as prefixes in names. Nesting is bounded:
 * text nested deeper than M_XML_MAX_DEPTH elements fails with
 * M_XML_ERROR_GENERIC at the offending tag.
 *
 * Nodes are owned by their parent; a node made without a parent (or taken
 * from it) belongs to the caller and is freed with M_xml_node_destroy.
 * Accessors return pointers into the tree, valid until that node changes or
 * is freed. Trees are not thread-safe. */
#ifndef QUARNIX_FORMATS_M_XML_H
#define QUARNIX_FORMATS_M_XML_H

#include <quarnix/base/m_defs.h>
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_fs.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_list.h>

M_BEGIN_IMPORTS

struct M_xml_node;
typedef struct M_xml_node M_xml_node;
typedef struct M_xml_node M_xml_node_t;

/* Deepest element nesting the reader accepts. */
#define M_XML_MAX_DEPTH 1024

typedef enum {
    M_XML_NODE_TYPE_UNKNOWN                = 0,
    M_XML_NODE_TYPE_DOC                    = 1,
    M_XML_NODE_TYPE_ELEMENT                = 2,
    M_XML_NODE_TYPE_TEXT                   = 3,
    M_XML_NODE_TYPE_PROCESSING_INSTRUCTION = 4,
    M_XML_NODE_TYPE_DECLARATION            = 5,
    M_XML_NODE_TYPE_COMMENT                = 6
} M_xml_node_type_t;

typedef enum {
    M_XML_ERROR_SUCCESS                           = 0,
    M_XML_ERROR_GENERIC                           = 1,
    M_XML_ERROR_MISUSE                            = 2,
    M_XML_ERROR_ATTR_EXISTS                       = 3,
    M_XML_ERROR_NO_ELEMENTS                       = 4,
    M_XML_ERROR_INVALID_START_TAG                 = 5,
    M_XML_ERROR_INVALID_CHAR_IN_START_TAG         = 6,
    M_XML_ERROR_EMPTY_START_TAG                   = 7,
    M_XML_ERROR_MISSING_DECLARATION_NAME          = 8,
    M_XML_ERROR_INELIGIBLE_FOR_CLOSE              = 9,
    M_XML_ERROR_UNEXPECTED_CLOSE                  = 10,
    M_XML_ERROR_MISSING_CLOSE_TAG                 = 11,
    M_XML_ERROR_MISSING_PROCESSING_INSTRUCTION_END = 12,
    M_XML_ERROR_EXPECTED_END                      = 13
} M_xml_error_t;

/* Reader flags. */
typedef enum {
    M_XML_READER_NONE               = 0,
    M_XML_READER_IGNORE_COMMENTS    = 1 << 0, /* drop comments */
    M_XML_READER_TAG_CASECMP        = 1 << 1, /* closing tags match opening tags ignoring ASCII case */
    M_XML_READER_DONT_DECODE_TEXT   = 1 << 2, /* keep text entities as written */
    M_XML_READER_DONT_DECODE_ATTRS  = 1 << 3  /* keep attribute values as written */
} M_xml_reader_flags_t;

/* Writer flags. */
typedef enum {
    M_XML_WRITER_NONE               = 0,
    M_XML_WRITER_IGNORE_COMMENTS    = 1 << 0, /* leave out comments */
    M_XML_WRITER_LOWER_TAGS         = 1 << 1, /* element names in lower case */
    M_XML_WRITER_LOWER_ATTRS        = 1 << 2, /* attribute names in lower case */
    M_XML_WRITER_DONT_ENCODE_TEXT   = 1 << 3, /* text without entity encoding */
    M_XML_WRITER_DONT_ENCODE_ATTRS  = 1 << 4, /* attribute values without entity encoding */
    M_XML_WRITER_PRETTYPRINT_SPACE  = 1 << 5, /* indent two spaces per level (wins over TAB) */
    M_XML_WRITER_PRETTYPRINT_TAB    = 1 << 6, /* indent one tab per level */
    M_XML_WRITER_SELFCLOSE_SPACE    = 1 << 7  /* "<a />" instead of "<a/>" */
} M_xml_writer_flags_t;

/* XPath query flags. */
typedef enum {
    M_XML_XPATH_NONE    = 0,
    M_XML_XPATH_CASECMP = 1 << 1 /* tag names compare ignoring ASCII case */
} M_xml_xpath_flags_t;

/* ---- building ---------------------------------------------------------------
 * Every create operation takes an optional parent (a document or an element)
 * as its last argument and appends the new node to it. On failure nothing is
 * kept and NULL is returned. A non-zero max_len bounds the entity-encoded
 * length of a text or attribute value. */

M_API M_xml_node_t *M_xml_create_doc(void) M_MALLOC;
M_API M_xml_node_t *M_xml_create_element(const char *name, M_xml_node_t *parent);
M_API M_xml_node_t *M_xml_create_element_with_text(const char *name, const char *text, size_t max_len,
                                                    M_xml_node_t *parent);
M_API M_xml_node_t *M_xml_create_element_with_num(const char *name, int64_t num, size_t max_len,
                                                   M_xml_node_t *parent);
M_API M_xml_node_t *M_xml_create_text(const char *text, size_t max_len, M_xml_node_t *parent);
/* Processing instruction "xml" with version "1.0" and the encoding ("UTF-8"
 * when NULL or empty). */
M_API M_xml_node_t *M_xml_create_xml_declaration(const char *encoding, M_xml_node_t *parent);
M_API M_xml_node_t *M_xml_create_declaration(const char *name, M_xml_node_t *parent);
M_API M_xml_node_t *M_xml_create_declaration_with_tag_data(const char *name, const char *data,
                                                            M_xml_node_t *parent);
M_API M_xml_node_t *M_xml_create_processing_instruction(const char *name, M_xml_node_t *parent);
M_API M_xml_node_t *M_xml_create_comment(const char *comment, M_xml_node_t *parent);

/* Element, processing instruction or declaration; non-empty name. */
M_API bool M_xml_node_set_name(M_xml_node_t *node, const char *name);
/* Text nodes only. */
M_API bool M_xml_node_set_text(M_xml_node_t *node, const char *text, size_t max_len);
/* Processing instruction, declaration or comment. */
M_API bool M_xml_node_set_tag_data(M_xml_node_t *node, const char *data);

/* Elements and processing instructions. Names compare ignoring ASCII case
 * and keep their insertion order. */
M_API bool M_xml_node_insert_attribute(M_xml_node_t *node, const char *key, const char *val, size_t max_len,
                                       bool overwrite);
M_API bool M_xml_node_remove_attribute(M_xml_node_t *node, const char *key);
M_API const char *M_xml_node_attribute(const M_xml_node_t *node, const char *key);
/* The node's own dictionary (borrowed); NULL for other node types. */
M_API const M_hash_dict_t *M_xml_node_attributes(const M_xml_node_t *node);
/* New list of attribute names in order; NULL for other node types. */
M_API M_list_str_t *M_xml_node_attribute_keys(const M_xml_node_t *node) M_MALLOC;

M_API M_xml_node_type_t M_xml_node_type(const M_xml_node_t *node);
M_API M_xml_node_t *M_xml_node_parent(const M_xml_node_t *node);
M_API const char *M_xml_node_name(const M_xml_node_t *node);
M_API const char *M_xml_node_text(const M_xml_node_t *node);
M_API const char *M_xml_node_tag_data(const M_xml_node_t *node);
M_API size_t M_xml_node_num_children(const M_xml_node_t *node);
M_API M_xml_node_t *M_xml_node_child(const M_xml_node_t *node, size_t idx);
/* Next (after true) or previous sibling, or NULL. */
M_API M_xml_node_t *M_xml_node_sibling(const M_xml_node_t *node, bool after);

/* Inserts a node that has no parent and is not a document into a document
 * or an element (refused when the parent lies inside the node's own
 * subtree); an index past the end appends. */
M_API bool M_xml_node_insert_node(M_xml_node_t *parent, M_xml_node_t *node);
M_API bool M_xml_node_insert_node_at(M_xml_node_t *parent, M_xml_node_t *node, size_t idx);
/* Detaches the node; the caller owns it. */
M_API M_xml_node_t *M_xml_take_from_parent(M_xml_node_t *node);
/* Detaches and frees the node and its subtree. */
M_API void M_xml_node_destroy(M_xml_node_t *node);

M_API const char *M_xml_errcode_to_str(M_xml_error_t err);

/* ---- entities ---------------------------------------------------------------
 * New strings (M_free). Encoding never returns NULL. Decoding matches names
 * ignoring ASCII case; an ampersand starting no known entity stays. */
M_API char *M_xml_entities_encode(const char *str, size_t len) M_MALLOC;
M_API char *M_xml_entities_decode(const char *str, size_t len) M_MALLOC;
M_API char *M_xml_attribute_encode(const char *str, size_t len) M_MALLOC;
M_API char *M_xml_attribute_decode(const char *str, size_t len) M_MALLOC;

/* ---- reading and writing ----------------------------------------------------
 * With processed_len given, reading stops at the first non-whitespace byte
 * after the root element and returns its offset there (the whole length when
 * nothing follows); without it such a byte fails with
 * M_XML_ERROR_EXPECTED_END. On failure error_pos is the byte offset of the
 * construct being read; error_line is always 0. Every out-pointer may be
 * NULL. */
M_API M_xml_node_t *M_xml_read(const char *data, size_t data_len, uint32_t flags, size_t *processed_len,
                               M_xml_error_t *error, size_t *error_line, size_t *error_pos) M_MALLOC;
/* max_read 0: no limit; a larger file cannot be read (M_XML_ERROR_GENERIC). */
M_API M_xml_node_t *M_xml_read_file(const char *path, uint32_t flags, size_t max_read, M_xml_error_t *error,
                                    size_t *error_line, size_t *error_pos) M_MALLOC;

/* New text (M_free); NULL for NULL or when nothing is written. */
M_API char *M_xml_write(const M_xml_node_t *node, uint32_t flags, size_t *len) M_MALLOC;
/* Appends to buf; on failure buf keeps its previous length and false is
 * returned. */
M_API bool M_xml_write_buf(M_buf_t *buf, const M_xml_node_t *node, uint32_t flags);
/* Replaces the file; M_FS_ERROR_INVALID when there is no text. */
M_API M_fs_error_t M_xml_write_file(const M_xml_node_t *node, const char *path, uint32_t flags);

/* ---- XPath subset -----------------------------------------------------------
 * Steps by name ("*", "*:name" for any prefix), "//" and "." (any depth),
 * "..", "text()", and predicates [@*], [@name], [@name=value], [n], [-n]
 * (from the end, -1 being the last), [last()], [last()-n] and
 * [position() op n] with op one of <=, >=, <, >, =. A path starting with "/"
 * starts at the document holding the node.
 *
 * Returns an array of the matching nodes (free the array with M_free, not
 * the nodes) and their count; NULL with count 0 for bad arguments, a
 * predicate without "]", or no match. */
M_API M_xml_node_t **M_xml_xpath(M_xml_node_t *node, const char *search, uint32_t flags, size_t *num_matches);
/* Text of the first match (its first text child, or itself when it is a text
 * node): "" for a match without text, NULL for no match. Points into the
 * tree. */
M_API const char *M_xml_xpath_text_first(M_xml_node_t *node, const char *search);

M_END_IMPORTS

#endif
