// Helpers shared by the receipt sources.
#ifndef ZORVANE_RECEIPT_M_RCPT_INT_HPP
#define ZORVANE_RECEIPT_M_RCPT_INT_HPP

#include <zorvane/receipt.h>

namespace zorvane::rcpt {

// Value of a key (NULL when absent).
const char *get(const M_hash_dict_t *data, const char *key);
bool        is_set(const M_hash_dict_t *data, const char *key);
// The key's value equals the word, ASCII case ignored.
bool        value_is(const M_hash_dict_t *data, const char *key, const char *word);
int64_t     cents(const M_hash_dict_t *data, const char *key);
// At least one cent.
bool        above_zero(const char *amount);
char       *format_cents(int64_t cents, const M_rcpt_attrs_t *attrs);
bool        card_declined(const M_hash_dict_t *data);
bool        card_removed(const M_hash_dict_t *data);
// New copy of an account number with every digit but the last four
// replaced by "X" (an already masked number is unchanged).
char       *mask_account(const char *account);
// "action_trans", or "action" when that is empty.
const char *action_of(const M_hash_dict_t *data);
// Pairs of "rcpt_custom" (NULL when there are none or the text is unreadable).
M_hash_dict_t *custom_pairs(const M_hash_dict_t *data);
// New array of the pairs' keys (borrowed from pairs) sorted ascending, ASCII
// case ignored; *n receives the count. NULL when there are none.
const char **custom_keys_sorted(const M_hash_dict_t *pairs, size_t *n);
// New copy of a custom key in which space, line feed, tab, carriage return,
// backspace and each of -`~!@#$%^&*()+=/\?<>|, become "_".
char *custom_name(const char *key);

// Characters that may start an XML name, and that may follow in one (XML 1.0
// fifth edition, without the colon: a name with a colon would need a
// namespace declaration).
bool name_start_cp(uint32_t cp);
bool name_cp(uint32_t cp);

// Text that XML 1.0 can carry: a control byte other than tab, line feed and
// carriage return is written as the JSON writer writes it ("\u" and four
// upper-case hex digits) and a byte that does not start a valid UTF-8
// character (noncharacters included) becomes "?", as with the JSON writer's
// replacing flag. Holds the text itself when nothing needs changing.
class xml_text {
public:
    explicit xml_text(const char *s);
    ~xml_text();
    xml_text(const xml_text &)            = delete;
    xml_text &operator=(const xml_text &) = delete;
    const char *get() const { return text_; }

private:
    const char *text_;
    char       *owned_ = nullptr;
};

} // namespace zorvane::rcpt

#endif
