// Plain-text receipts: line primitives (wrapping, alignment, label/value
// lines, blocks) and the generic receipt layout.
#include <quarnix/base/m_buf.h>
#include <quarnix/base/m_conv.h>
#include <quarnix/base/m_hash_dict.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_printf.h>
#include <quarnix/base/m_str.h>
#include <zorvane/receipt.h>

#include "receipt/m_rcpt_int.hpp"
#include "receipt/m_rcpt_plain_int.hpp"

#include <cstring>

using namespace zorvane::rcpt;

namespace zorvane::rcpt {

// Length is read from the lead byte (0xC0-0xDF gives 2, 0xE0-0xEF gives 3, 0xF0-0xF7 gives 4) and
// then cut to the continuation bytes that follow. A stray continuation byte, or a lead byte with
// nothing valid after it, counts as one character, so the result is at least 1 and loops that
// advance by it make progress. The scan stops at the terminating zero, since that is not a
// continuation byte.
size_t char_bytes(const char *p)
{
    const auto c = static_cast<unsigned char>(*p);
    size_t     n = 1;
    if (c >= 0xF0 && c <= 0xF7)
        n = 4;
    else if (c >= 0xE0)
        n = c <= 0xEF ? 3 : 1;
    else if (c >= 0xC0)
        n = 2;
    // Only the continuation bytes actually present belong to the character.
    size_t i = 1;
    while (i < n && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80)
        i++;
    return i;
}

// Counts characters rather than bytes, because widths here are in printed columns. The step is
// clamped to the bytes left, so a character cut by len still counts as one and i cannot pass len.
// For example, three ASCII letters and one two-byte letter are 5 bytes but 4 characters.
size_t count_chars(const char *s, size_t len)
{
    size_t n = 0;
    for (size_t i = 0; i < len; n++)
        i += char_bytes(s + i) > len - i ? len - i : char_bytes(s + i);
    return n;
}

size_t count_chars(const char *s)
{
    return count_chars(s, M_str_len(s));
}

namespace {

// Byte length of the first n characters of s[0..len).
size_t prefix_bytes(const char *s, size_t len, size_t n)
{
    // i ends on a character boundary or at len, so cutting a text there does not split a
    // multi-byte character.
    size_t i = 0;
    for (size_t k = 0; k < n && i < len; k++) {
        const size_t b = char_bytes(s + i);
        i += b > len - i ? len - i : b;
    }
    return i;
}

inline bool is_ws(char c)
{
    return M_chr_isspace(c);
}

// Trimmed view of a text.
void trim_view(const char *s, const char **start, size_t *len)
{
    size_t n = M_str_len(s);
    size_t b = 0;
    while (b < n && is_ws(s[b]))
        b++;
    // Stopping at b keeps an all-blank text from running backwards past its start; it ends with n
    // equal to b and a length of 0.
    while (n > b && is_ws(s[n - 1]))
        n--;
    *start = s != nullptr ? s + b : "";
    *len   = n - b;
}

// Adds one finished line. Padding goes on the left only, so centred lines carry no trailing
// spaces: 11 characters at width 40 get (40 - 11) / 2 = 14 spaces when centred and 29 when
// right-aligned.
void emit(const M_rcpt_plain_t *st, const char *piece, size_t len, align a, M_list_str_t *lines)
{
    const size_t chars = count_chars(piece, len);
    size_t       pad   = 0;
    // The subtractions below are unsigned, so a piece as wide as the line or wider must skip them;
    // it goes out without padding.
    if (chars < st->width) {
        if (a == align::center)
            pad = (st->width - chars) / 2;
        else if (a == align::right)
            pad = st->width - chars;
    }
    M_buf_t *b = M_buf_create();
    M_buf_add_fill(b, ' ', pad);
    M_buf_add_bytes(b, piece, len);
    char *line = M_buf_finish_str(b, nullptr);
    M_list_str_insert(lines, line != nullptr ? line : "");
    M_free(line);
}

// First wrapped piece of a trimmed text: its byte length, and where the rest starts.
void first_piece(const M_rcpt_plain_t *st, const char *s, size_t len, size_t *piece, size_t *rest)
{
    // The comparison is in characters, while piece and rest are byte offsets into s.
    if (count_chars(s, len) <= st->width) {
        *piece = len;
        *rest  = len;
        return;
    }
    const size_t cut  = prefix_bytes(s, len, st->width);
    // SIZE_MAX marks that no space was found, as 0 is a real index. Only a plain space is a break
    // point; a tab or line feed inside the text stays in its piece.
    size_t       last = SIZE_MAX;
    for (size_t i = 0; i < cut; i++) {
        if (s[i] == ' ')
            last = i;
    }
    // Breaks at the last space and drops that space: at width 10, "hello world again" is cut after
    // "hello worl", the last space is at 5, so the piece is "hello" and the rest starts at 6. A
    // word longer than the line is split at the width instead.
    if (last != SIZE_MAX && last > 0) {
        *piece = last;
        *rest  = last + 1;
    } else {
        *piece = cut;
        *rest  = cut;
    }
}

} // namespace

// Trims the text, then peels off one line at a time until nothing is left. An empty or blank text
// adds no line at all, which lets callers pass optional fields unchecked; a wanted blank line has
// to come from add_empty. The width must be at least 1, since a zero cut would leave len unchanged
// and the loop would not end.
void wrap(const M_rcpt_plain_t *st, const char *text, align a, M_list_str_t *lines)
{
    const char *s;
    size_t      len;
    trim_view(text, &s, &len);
    while (len > 0) {
        size_t piece = 0, rest = 0;
        first_piece(st, s, len, &piece, &rest);
        emit(st, s, piece, a, lines);
        s += rest;
        len -= rest;
        // Spaces around a break are dropped so that the next line does not start indented, and so
        // that first_piece again receives a trimmed text, as it expects.
        while (len > 0 && is_ws(*s)) {
            s++;
            len--;
        }
        while (len > 0 && is_ws(s[len - 1]))
            len--;
    }
}

void add_empty(M_list_str_t *lines)
{
    M_list_str_insert(lines, "");
}

// "label n" as a new text ("" when the message is missing).
char *label(const M_rcpt_plain_t *st, uint32_t id)
{
    return M_rcpt_msg_to_string_colon(st->attrs.lang, id);
}

// Unlike the result of label, this text is borrowed and callers do not free it.
const char *text(const M_rcpt_plain_t *st, uint32_t id)
{
    return M_rcpt_msg_to_string(st->attrs.lang, id);
}

// An empty value drops the whole line, label included, so the blocks can pass fields without
// testing them first.
void label_value(M_rcpt_plain_t *st, uint32_t id, const char *value, M_list_str_t *lines)
{
    if (M_str_isempty(value))
        return;
    char *l = label(st, id);
    M_rcpt_plain_format_left_right(st, nullptr, l, nullptr, value, lines);
    M_free(l);
}

// The amount is raw here and is formatted by M_rcpt_plain_add_money; use label_formatted for text
// that already went through a formatter.
void label_money(M_rcpt_plain_t *st, uint32_t id, const char *amount, M_list_str_t *lines, bool negative)
{
    char *l = label(st, id);
    M_rcpt_plain_add_money(st, l, amount, lines, negative);
    M_free(l);
}

// Label with the formatted amount when the amount is at least one cent.
void label_money_above_zero(M_rcpt_plain_t *st, uint32_t id, const char *amount, M_list_str_t *lines)
{
    if (above_zero(amount))
        label_money(st, id, amount, lines, false);
}

// Label with a text already formatted (a NULL text drops the line).
void label_formatted(M_rcpt_plain_t *st, uint32_t id, const char *formatted, M_list_str_t *lines, bool negative)
{
    if (M_str_isempty(formatted))
        return;
    char *v = nullptr;
    if (negative)
        M_asprintf(&v, "- %s", formatted);
    else
        v = M_strdup(formatted);
    label_value(st, id, v, lines);
    M_free(v);
}

// Allocates the joined text in *out, which the caller frees. The space is added even when one side
// is empty, so callers test for that first where it matters.
void join_text(const char *a, const char *b, char **out)
{
    M_asprintf(out, "%s %s", M_str_safe(a), M_str_safe(b));
}

// Zeroes the whole state, so attrs stays blank until write_copy fills it; no block may run before
// that. The data and line_end pointers are borrowed and must outlive the state. The const_cast
// only fits the field's type: the blocks read data through a const pointer.
void init_state(M_rcpt_plain_t *st, const M_hash_dict_t *data, size_t width, const char *line_end)
{
    std::memset(st, 0, sizeof(*st));
    st->out      = M_hash_dict_create(16, 75, M_HASH_DICT_KEYS_ORDERED);
    st->data     = const_cast<M_hash_dict_t *>(data);
    st->line_end = M_str_isempty(line_end) ? "\r\n" : line_end;
    st->width    = width;
}

// Takes over lines: the list is destroyed here whether or not a block was added, so a caller must
// not touch it afterwards. The prefix keeps the two copies apart in the shared dictionary, as in
// "cust_money" and "merch_money".
void store(M_rcpt_plain_t *st, const char *prefix, const char *name, M_list_str_t *lines)
{
    char key[64];
    M_snprintf(key, sizeof(key), "%s%s", prefix, name);
    M_rcpt_plain_add_block(st, key, lines);
    M_list_str_destroy(lines);
}

} // namespace zorvane::rcpt

extern "C" {

void M_rcpt_plain_add_block(M_rcpt_plain_t *state, const char *name, const M_list_str_t *lines)
{
    if (state == nullptr || M_str_isempty(name) || M_list_str_len(lines) == 0)
        return;
    char *joined = M_list_str_join_str(lines, state->line_end);
    // A block made only of blank lines is left out, so its key is then absent from the result.
    // Blocks can therefore add spacing lines freely without producing an empty entry.
    if (joined == nullptr || M_str_isspace(joined)) {
        M_free(joined);
        return;
    }
    // Upper-casing happens once, on the joined block, so it covers labels, merchant data and notes
    // alike; the code that builds lines need not care about case.
    M_str_upper(joined);
    M_hash_dict_insert(state->out, name, joined);
    M_free(joined);
}

void M_rcpt_plain_format_left(M_rcpt_plain_t *state, const char *text, M_list_str_t *lines)
{
    if (state != nullptr)
        wrap(state, text, align::left, lines);
}

void M_rcpt_plain_format_center(M_rcpt_plain_t *state, const char *text, M_list_str_t *lines)
{
    if (state != nullptr)
        wrap(state, text, align::center, lines);
}

void M_rcpt_plain_format_right(M_rcpt_plain_t *state, const char *text, M_list_str_t *lines)
{
    if (state != nullptr)
        wrap(state, text, align::right, lines);
}

void M_rcpt_plain_format_left_prefix(M_rcpt_plain_t *state, const char *prefix, const char *text,
                                     M_list_str_t *lines)
{
    // An empty text drops the prefix too, so a caption does not print without its value.
    if (state == nullptr || M_str_isempty(text))
        return;
    char *t = nullptr;
    if (M_str_isempty(prefix))
        t = M_strdup(text);
    else
        join_text(prefix, text, &t);
    wrap(state, t, align::left, lines);
    M_free(t);
}

// Puts up to four parts on a line: the left pair at the left edge, the right pair at the right
// edge. A prefix counts only together with its main part; when left or right is empty, its prefix
// is dropped as well.
void M_rcpt_plain_format_left_right(M_rcpt_plain_t *state, const char *left_prefix, const char *left,
                                    const char *right_prefix, const char *right, M_list_str_t *lines)
{
    if (state == nullptr)
        return;
    // Trimmed copies are used so that stray spaces neither count toward the width nor shift the
    // right edge.
    char *lp = M_strdup_trim(left_prefix);
    char *l  = M_strdup_trim(left);
    char *rp = M_strdup_trim(right_prefix);
    char *r  = M_strdup_trim(right);
    auto  present = [](const char *s) { return !M_str_isempty(s); };
    // The 3 stands for the spaces needed: one inside each pair and one between the pairs. Lengths
    // 10, 12, 8 and 8 give 38 + 3 = 41, which is too much for width 40, so each pair gets its own
    // line.
    if (present(lp) && present(l) && present(rp) && present(r) &&
        count_chars(lp) + count_chars(l) + count_chars(rp) + count_chars(r) + 3 > state->width) {
        // Each prefix now becomes the left part and its value the right part. The nested calls
        // pass no prefixes, so they cannot enter this branch again.
        M_rcpt_plain_format_left_right(state, nullptr, lp, nullptr, l, lines);
        M_rcpt_plain_format_left_right(state, nullptr, rp, nullptr, r, lines);
    } else {
        char *lt = nullptr;
        char *rt = nullptr;
        if (present(l)) {
            if (present(lp))
                join_text(lp, l, &lt);
            else
                lt = M_strdup(l);
        }
        if (present(r)) {
            if (present(rp))
                join_text(rp, r, &rt);
            else
                rt = M_strdup(r);
        }
        if (lt == nullptr && rt != nullptr) {
            wrap(state, rt, align::right, lines);
        } else if (lt != nullptr && rt == nullptr) {
            wrap(state, lt, align::left, lines);
        } else if (lt != nullptr && rt != nullptr) {
            const size_t ll = count_chars(lt);
            const size_t rl = count_chars(rt);
            // At least one space must separate the sides. Otherwise the first wrapped piece of the
            // left text gets its own line and what remains is joined to the right text. At width
            // 20, "Grilled chicken sandwich" with "12.00" prints "Grilled chicken", then "sandwich
            // 12.00" right-aligned behind 6 spaces.
            if (ll + rl + 1 > state->width) {
                size_t piece = 0, rest = 0;
                first_piece(state, lt, M_str_len(lt), &piece, &rest);
                char *head = M_strdup_max(lt, piece);
                wrap(state, head, align::left, lines);
                M_free(head);
                char *remain = M_strdup_trim(lt + rest);
                char *tail   = nullptr;
                // When the left text fits a line by itself nothing remains of it, and the right
                // text goes alone on the next line.
                if (!M_str_isempty(remain))
                    join_text(remain, rt, &tail);
                else
                    tail = M_strdup(rt);
                wrap(state, tail, align::right, lines);
                M_free(tail);
                M_free(remain);
            } else {
                M_buf_t *b = M_buf_create();
                M_buf_add_str(b, lt);
                // The test above guarantees at least one space here, so the unsigned subtraction
                // cannot wrap. Sides of 6 and 5 characters at width 40 get 29 spaces.
                M_buf_add_fill(b, ' ', state->width - ll - rl);
                M_buf_add_str(b, rt);
                char *line = M_buf_finish_str(b, nullptr);
                M_list_str_insert(lines, line);
                M_free(line);
            }
        }
        M_free(lt);
        M_free(rt);
    }
    M_free(lp);
    M_free(l);
    M_free(rp);
    M_free(r);
}

void M_rcpt_plain_add_money(M_rcpt_plain_t *state, const char *label_text, const char *amount, M_list_str_t *lines,
                            bool negative)
{
    if (state == nullptr || M_str_isempty(amount))
        return;
    // A NULL from the formatter drops the line, label included. The sign is added after
    // formatting, so the formatter sees the amount as it was given.
    char *money = M_rcpt_format_money(amount, &state->attrs);
    if (money == nullptr)
        return;
    if (negative) {
        char *neg = nullptr;
        M_asprintf(&neg, "- %s", money);
        M_free(money);
        money = neg;
    }
    M_rcpt_plain_format_left_right(state, nullptr, label_text, nullptr, money, lines);
    M_free(money);
}

} // extern "C"

namespace {

void block_merch_info(M_rcpt_plain_t *st, const char *prefix)
{
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    const M_hash_dict_t *d     = st->data;
    const char          *v     = nullptr;
    // The default message is used only when the key is absent. A key that is present with an empty
    // value prints no line, which lets the data suppress the default. The name, first address line
    // and phone have such defaults; the other fields are simply skipped.
    M_rcpt_plain_format_center(st, M_hash_dict_get(d, "merch_name", &v) ? v : text(st, 37), lines);
    M_rcpt_plain_format_center(st, M_hash_dict_get(d, "merch_addr1", &v) ? v : text(st, 38), lines);
    M_rcpt_plain_format_center(st, get(d, "merch_addr2"), lines);
    M_rcpt_plain_format_center(st, get(d, "merch_addr3"), lines);
    M_rcpt_plain_format_center(st, M_hash_dict_get(d, "merch_phone", &v) ? v : text(st, 40), lines);
    M_rcpt_plain_format_center(st, get(d, "merch_email"), lines);
    M_rcpt_plain_format_center(st, get(d, "merch_url"), lines);
    store(st, prefix, "merch_info", lines);
}

void block_reference(M_rcpt_plain_t *st, const char *prefix)
{
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    const M_hash_dict_t *d     = st->data;
    const char          *action = action_of(d);
    if (!M_str_isempty(action)) {
        M_rcpt_plain_format_center(st, M_rcpt_get_tran_type(action, st->attrs.lang), lines);
        add_empty(lines);
    }
    // A missing lane, zero and negative numbers all print as lane 1.
    int64_t lane = is_set(d, "laneid") ? M_str_to_int64(get(d, "laneid")) : 1;
    char    lane_text[32];
    M_snprintf(lane_text, sizeof(lane_text), "%lld", static_cast<long long>(lane < 2 ? 1 : lane));
    label_value(st, 43, lane_text, lines);
    if (is_set(d, "cardtype") || is_set(d, "rcpt_entry_mode"))
        M_rcpt_plain_format_left_right(st, nullptr, get(d, "cardtype"), nullptr, get(d, "rcpt_entry_mode"), lines);
    label_value(st, 44, M_rcpt_get_acct_type(d, st->attrs.lang), lines);
    // Never more than the last four digits of the account number.
    char *acct_masked = mask_account(get(d, "account"));
    label_value(st, 12, acct_masked, lines);
    M_free(acct_masked);
    // A cardholder name of just "/" holds no actual name, so it gets no line.
    if (!M_str_eq(get(d, "cardholdername"), "/"))
        label_value(st, 46, get(d, "cardholdername"), lines);
    char *t = M_rcpt_format_time(d, &st->attrs);
    label_value(st, 47, t, lines);
    M_free(t);
    // The order number wins, and "ptrannum" stands in under the same label. above_zero serves as a
    // non-zero test here, so a value of "0" prints nothing.
    if (is_set(d, "ordernum"))
        label_value(st, 49, get(d, "ordernum"), lines);
    else if (above_zero(get(d, "ptrannum")))
        label_value(st, 49, get(d, "ptrannum"), lines);
    label_value(st, 52, get(d, "custref"), lines);
    label_value(st, 53, get(d, "ttid"), lines);
    char *rc = M_rcpt_get_respcode(d);
    label_value(st, 55, rc, lines);
    M_free(rc);
    if (is_set(d, "auth") || is_set(d, "batch")) {
        char *l56 = label(st, 56);
        char *l58 = label(st, 58);
        // Either value may be missing: its label then disappears with it, and the other pair is
        // wrapped at its own edge.
        M_rcpt_plain_format_left_right(st, l56, get(d, "auth"), l58, get(d, "batch"), lines);
        M_free(l56);
        M_free(l58);
    }
    label_value(st, 59, get(d, "stan"), lines);
    M_hash_dict_t *pairs = custom_pairs(d);
    size_t         n     = 0;
    const char   **keys  = custom_keys_sorted(pairs, &n);
    for (size_t i = 0; i < n; i++)
        M_rcpt_plain_format_left_right(st, nullptr, keys[i], nullptr, M_hash_dict_get_direct(pairs, keys[i]), lines);
    // Only the array is owned; the key strings belong to pairs, so pairs must live until the loop
    // is done.
    M_free(keys);
    M_hash_dict_destroy(pairs);
    store(st, prefix, "reference", lines);
}

// Cuts a built text to 255 bytes (on a character boundary).
char *cut255(char *s)
{
    if (s != nullptr && M_str_len(s) > 255) {
        size_t n = 255;
        // s[n] is the first byte to be dropped. While it is a continuation byte the cut would fall
        // inside a character, so it moves back: with a two-byte character at 254 and 255 the text
        // ends at 254 bytes. The cut is made in place and the same pointer is returned.
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
            n--;
        s[n] = '\0';
    }
    return s;
}

// Callback handed to M_rcpt_generate_line_items by block_items: state carries the receipt state
// and user the list that collects the lines. The casts must match the arguments of that call.
void item_line(void *state, const char *name, const char *qty, const char *price, M_rcpt_line_item_type_t kind,
               void *user)
{
    auto *st    = static_cast<M_rcpt_plain_t *>(state);
    auto *lines = static_cast<M_list_str_t *>(user);
    // A note prints as wrapped text on its own; its quantity and price are ignored.
    if (kind == M_RCPT_LINE_ITEM_TYPE_NOTE) {
        M_rcpt_plain_format_left(st, name, lines);
        return;
    }
    char *left  = nullptr;
    char *right = nullptr;
    switch (kind) {
        // Add-ons and item discounts belong to the item before them and are marked with "+ ",
        // while order discounts take the plain name.
        case M_RCPT_LINE_ITEM_TYPE_ADDON:
        case M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_PERCENT:
        case M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_FIXED:
            M_asprintf(&left, "+ %s", name);
            break;
        default:
            left = M_strdup(name);
            break;
    }
    if (price != nullptr) {
        // Percentage kinds print like "- 10%" and fixed discounts like "- 1.50", with the price
        // text used as it comes. The cash discount on an order is treated as a percentage. Without
        // a price, right stays NULL and only the left side is printed.
        switch (kind) {
            case M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_PERCENT:
            case M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_PERCENT:
            case M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_CASH:
                M_asprintf(&right, "- %s%%", price);
                break;
            case M_RCPT_LINE_ITEM_TYPE_ITEM_DISCOUNT_FIXED:
            case M_RCPT_LINE_ITEM_TYPE_ORDER_DISCOUNT_FIXED:
                M_asprintf(&right, "- %s", price);
                break;
            default:
                right = M_strdup(price);
                break;
        }
    }
    cut255(left);
    cut255(right);
    // A quantity of exactly "1" is not shown. Any other goes in parentheses after the name, as in
    // "Burger (3)", by passing the name as the left prefix.
    if (M_str_eq(qty, "1")) {
        M_rcpt_plain_format_left_right(st, nullptr, left, nullptr, right, lines);
    } else {
        char *q = nullptr;
        M_asprintf(&q, "(%s)", M_str_safe(qty));
        cut255(q);
        M_rcpt_plain_format_left_right(st, left, q, nullptr, right, lines);
        M_free(q);
    }
    M_free(left);
    M_free(right);
}

void block_items(M_rcpt_plain_t *st, const char *prefix)
{
    if (!is_set(st->data, "line_items"))
        return;
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    M_rcpt_generate_line_items(get(st->data, "line_items"), st, &st->attrs, item_line, lines);
    store(st, prefix, "items", lines);
}

void block_order_money(M_rcpt_plain_t *st, const char *prefix)
{
    const M_hash_dict_t *d = st->data;
    // Returning before the list is created matters: store is what destroys the list, so an early
    // exit later on would have to free it.
    if (!M_rcpt_have_order_money(d))
        return;
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    M_rcpt_plain_format_center(st, text(st, 30), lines);
    add_empty(lines);
    char *sub = M_rcpt_format_order_subtotal(d, &st->attrs);
    label_value(st, 68, sub, lines);
    M_free(sub);
    // The discount is tested separately because label_money_above_zero has no way to ask for the
    // leading minus.
    if (above_zero(get(d, "order_discount")))
        label_money(st, 62, get(d, "order_discount"), lines, true);
    label_money_above_zero(st, 61, get(d, "order_tip"), lines);
    label_money_above_zero(st, 64, get(d, "order_tax"), lines);
    label_money_above_zero(st, 69, get(d, "order_total"), lines);
    store(st, prefix, "order_money", lines);
}

void block_money(M_rcpt_plain_t *st, const char *prefix, bool is_customer)
{
    const M_hash_dict_t *d     = st->data;
    const bool           order = M_rcpt_have_order_money(d);
    // When the data has order money and this is not a partial payment, the order block already
    // shows the amounts and this block is left out. A partial payment prints both, with its own
    // heading here and message 31 instead of 69 on the total.
    if (order && !M_rcpt_is_order_parital_payment(d))
        return;
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    if (order) {
        M_rcpt_plain_format_center(st, text(st, 29), lines);
        add_empty(lines);
    }
    char *v = M_rcpt_format_subtotal(d, &st->attrs);
    label_value(st, 68, v, lines);
    M_free(v);
    char *disc = nullptr, *cash = nullptr;
    // Both texts are allocated by the call and may stay NULL; label_formatted then drops the line.
    M_rcpt_format_payment_discounts(d, &st->attrs, &disc, &cash);
    label_formatted(st, 62, disc, lines, true);
    label_formatted(st, 63, cash, lines, true);
    M_free(disc);
    M_free(cash);
    const char *tip = nullptr;
    // "u_tip" is consulted only when "examount" is absent. An "examount" that is present but empty
    // or zero still wins, and no tip line is printed.
    if (!M_hash_dict_get(d, "examount", &tip))
        tip = get(d, "u_tip");
    label_money_above_zero(st, 61, tip, lines);
    label_money_above_zero(st, 73, get(d, "surchargeamount"), lines);
    label_money_above_zero(st, 74, get(d, "fee"), lines);
    label_money_above_zero(st, 75, get(d, "convenience_fee"), lines);
    label_money_above_zero(st, 76, get(d, "supplemental_fee"), lines);
    label_money_above_zero(st, 64, get(d, "tax"), lines);
    label_money_above_zero(st, 66, get(d, "cashbackamount"), lines);
    v = M_rcpt_format_total_amount(d, &st->attrs);
    label_value(st, order ? 31 : 69, v, lines);
    M_free(v);
    char *auth = M_rcpt_format_authamount(d, &st->attrs);
    // The amount due is printed only along with an authorized amount, under a blank line that sets
    // the two apart from the total.
    if (auth != nullptr) {
        add_empty(lines);
        label_value(st, 72, auth, lines);
        char *due = M_rcpt_format_amount_due(d, &st->attrs);
        label_value(st, 67, due, lines);
        M_free(due);
        M_free(auth);
    }
    // The balance appears on the customer's copy only; keep this test if the block is rearranged,
    // since the other copy stays with the merchant.
    if (is_customer && is_set(d, "balance")) {
        add_empty(lines);
        label_money(st, 77, get(d, "balance"), lines, false);
    }
    store(st, prefix, "money", lines);
}

void block_disposition(M_rcpt_plain_t *st, const char *prefix)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    const char          *card  = M_rcpt_get_card_status(d, st->attrs.lang);
    const char          *pin   = M_rcpt_get_pin_status(d, st->attrs.lang);
    M_rcpt_plain_format_center(st, card, lines);
    M_rcpt_plain_format_center(st, pin, lines);
    // The blank line follows only when a status was printed, so the block does not start with an
    // empty gap.
    if (card != nullptr || pin != nullptr)
        add_empty(lines);
    const char *result = M_rcpt_get_result(d, st->attrs.lang);
    if (result != nullptr) {
        M_rcpt_plain_format_center(st, result, lines);
        add_empty(lines);
    }
    M_rcpt_plain_format_left_prefix(st, text(st, 78), M_rcpt_get_mode(d, st->attrs.lang), lines);
    if (is_set(d, "printdata")) {
        add_empty(lines);
        M_rcpt_plain_format_left(st, get(d, "printdata"), lines);
    }
    store(st, prefix, "disposition", lines);
}

void block_emv(M_rcpt_plain_t *st, const char *prefix)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    M_rcpt_plain_format_left(st, get(d, "rcpt_emv_name"), lines);
    static const struct {
        uint32_t    msg;
        const char *key;
    } tags[] = {{80, "rcpt_emv_aid"}, {81, "rcpt_emv_tvr"}, {82, "rcpt_emv_tsi"}, {83, "rcpt_emv_iad"}};
    // Tags missing from the data drop out together with their captions. With no chip data at all
    // the list stays empty and no "emv" block is stored.
    for (const auto &t : tags)
        M_rcpt_plain_format_left_prefix(st, text(st, t.msg), get(d, t.key), lines);
    // Here the caption itself comes from the data, so both fields are required; a cryptogram
    // without its type is not printed.
    if (is_set(d, "rcpt_emv_actype") && is_set(d, "rcpt_emv_ac"))
        M_rcpt_plain_format_left_prefix(st, get(d, "rcpt_emv_actype"), get(d, "rcpt_emv_ac"), lines);
    if (is_set(d, "rcpt_emv_card_decline")) {
        add_empty(lines);
        M_rcpt_plain_format_left_prefix(st, text(st, 84), get(d, "rcpt_emv_card_decline"), lines);
    }
    store(st, prefix, "emv", lines);
}

void block_notice(M_rcpt_plain_t *st, const char *prefix, bool is_customer)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    // The line shows the price of the other way to pay: a cash payment shows the non-cash price
    // under message 99, any other card type the cash price under message 98.
    const bool           cash  = value_is(d, "cardtype", "cash");
    const char          *key   = cash ? "order_noncash_price" : "order_cash_price";
    if (is_set(d, key)) {
        char *money = M_rcpt_format_money(get(d, key), &st->attrs);
        if (money != nullptr) {
            char *l    = label(st, cash ? 99 : 98);
            char *line = nullptr;
            join_text(l, money, &line);
            // This line goes straight into the list, so it is neither wrapped nor aligned to the
            // width.
            M_list_str_insert(lines, line);
            add_empty(lines);
            M_free(line);
            M_free(l);
            M_free(money);
        }
    }
    M_rcpt_plain_format_center(st, M_rcpt_get_notice(st->attrs.lang), lines);
    if (M_rcpt_is_duplicate(d)) {
        add_empty(lines);
        M_rcpt_plain_format_center(st, M_rcpt_get_duplicate(st->attrs.lang), lines);
    }
    add_empty(lines);
    M_rcpt_plain_format_center(st, M_rcpt_get_whos_copy(is_customer, st->attrs.lang), lines);
    store(st, prefix, "notice", lines);
}

void block_notes(M_rcpt_plain_t *st, const char *prefix)
{
    M_list_str_t *lines = M_list_str_create(M_LIST_STR_NONE);
    M_rcpt_plain_format_center(st, get(st->data, "order_notes"), lines);
    M_rcpt_plain_format_center(st, get(st->data, "rcpt_user_notes"), lines);
    store(st, prefix, "notes", lines);
}

void block_signature(M_rcpt_plain_t *st)
{
    const M_hash_dict_t *d     = st->data;
    M_list_str_t        *lines = M_list_str_create(M_LIST_STR_NONE);
    // Either a line to sign with the name and agreement beneath it, or the electronic signature
    // text alone. If that text is empty the list stays empty and the block is not stored.
    if (M_rcpt_need_signature_line(d)) {
        M_rcpt_plain_format_left(st, text(st, 27), lines);
        add_empty(lines);
        char *sig = M_rcpt_get_signature_line(d, st->width);
        M_rcpt_plain_format_left(st, sig, lines);
        M_free(sig);
        M_rcpt_plain_format_center(st, get(d, "cardholdername"), lines);
        add_empty(lines);
        M_rcpt_plain_format_center(st, M_rcpt_get_signature_agreement(d, st->attrs.lang), lines);
    } else {
        M_rcpt_plain_format_center(st, M_rcpt_get_signature_electronic(d, st->attrs.lang), lines);
    }
    // The prefix is fixed because write_copy calls this block for the merchant copy only.
    store(st, "merch_", "signature", lines);
}

void write_copy(M_rcpt_plain_t *st, const M_rcpt_config_t *config, bool is_customer)
{
    const char *prefix = is_customer ? "cust_" : "merch_";
    // Must come before the blocks, which read the language and money format from attrs. It runs
    // again for each copy, as the attributes depend on whose copy it is.
    M_rcpt_setup_rcpt_attrs(&st->attrs, config, is_customer);
    block_merch_info(st, prefix);
    block_reference(st, prefix);
    block_items(st, prefix);
    block_order_money(st, prefix);
    block_money(st, prefix, is_customer);
    block_disposition(st, prefix);
    if (!is_customer)
        block_signature(st);
    block_emv(st, prefix);
    block_notice(st, prefix, is_customer);
    block_notes(st, prefix);
}

} // namespace

// Builds the customer copy and, if the industry calls for it, the merchant copy into one
// dictionary of named blocks, which the caller owns. Without a config the result is NULL.
extern "C" M_hash_dict_t *M_rcpt_generate_plain(const M_hash_dict_t *data, const M_rcpt_config_t *config,
                                                size_t width, const char *line_end)
{
    if (config == nullptr)
        return nullptr;
    // Zero means the default of 40 columns and 1 to 9 are raised to 10. This also gives wrap the
    // non-zero width it needs to finish.
    if (width == 0)
        width = 40;
    else if (width < 10)
        width = 10;
    M_rcpt_plain_t st;
    init_state(&st, data, width, line_end);
    write_copy(&st, config, true);
    if (M_rcpt_generate_merch_copy(config->industry))
        write_copy(&st, config, false);
    return st.out;
}
