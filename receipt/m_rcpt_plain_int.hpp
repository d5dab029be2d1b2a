// Plain-text line helpers shared by the generic and processor layouts.
#ifndef ZORVANE_RECEIPT_M_RCPT_PLAIN_INT_HPP
#define ZORVANE_RECEIPT_M_RCPT_PLAIN_INT_HPP

#include <zorvane/receipt.h>

namespace zorvane::rcpt {

enum class align { left, center, right };

// Bytes of the character at p (a lead byte with the continuation bytes that
// follow it; any other byte alone), and characters in a text.
size_t char_bytes(const char *p);
size_t count_chars(const char *s, size_t len);
size_t count_chars(const char *s);

// Trims and wraps text at the width, appending aligned lines.
void        wrap(const M_rcpt_plain_t *st, const char *text, align a, M_list_str_t *lines);
void        add_empty(M_list_str_t *lines);
char       *label(const M_rcpt_plain_t *st, uint32_t id);
const char *text(const M_rcpt_plain_t *st, uint32_t id);
// Label n with a value; nothing for an empty value.
void        label_value(M_rcpt_plain_t *st, uint32_t id, const char *value, M_list_str_t *lines);
void        label_money(M_rcpt_plain_t *st, uint32_t id, const char *amount, M_list_str_t *lines, bool negative);
void        label_money_above_zero(M_rcpt_plain_t *st, uint32_t id, const char *amount, M_list_str_t *lines);
void        join_text(const char *a, const char *b, char **out);
void        init_state(M_rcpt_plain_t *st, const M_hash_dict_t *data, size_t width, const char *line_end);
// Stores the lines as block prefix + name and destroys the list.
void        store(M_rcpt_plain_t *st, const char *prefix, const char *name, M_list_str_t *lines);

} // namespace zorvane::rcpt

#endif
