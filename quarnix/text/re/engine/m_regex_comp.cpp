// Compiler: pattern -> syntax tree -> tagged NFA.
//
// Every tree walk uses an explicit work stack, so deep patterns cannot
// exhaust the call stack; the stack itself is bounded and running out of it
// fails the compile.
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>

#include <algorithm>
#include <cstring>

#include "quarnix/text/re/engine/m_regex_pool.hpp"
#include "quarnix/text/re/engine/m_regex_tnfa.hpp"

namespace quarnix::re {
namespace {

/* -- syntax tree ------------------------------------------------------------ */

enum node_type : int { LITERAL = 0, CATENATION = 1, ITERATION = 2, UNION = 3 };

/* Special literals keep a negative lowest code point. */
enum : int { EMPTY = -1, ASSERTION = -2, TAG = -3 };

// One element of a position set: a place in the pattern that can consume a character, the range it
// accepts there, and the tags and assertions met on the way to it. Sets are arrays of these,
// closed by an element whose position is -1, so an empty set is still a one-element array.
struct tre_pos_and_tags_t {
    int  position; /* -1 ends a set */
    int  code_min;
    int  code_max;
    // Lists may be shared between elements of different sets, so they are replaced by a new list
    // and not edited in place.
    int *tags;     /* ended by -1, or NULL */
    // Bit mask; tre_set_union and tre_make_trans combine masks with OR, so every bit gathered on a
    // path has to hold.
    int  assertions;
};

// Declared ahead because each node caches a pointer to one; tre_match_empty fills it in.
struct empty_alts;

// Tree node whose real content hangs behind obj, as told by type. Tag insertion and expansion
// change a node by swapping its obj and type while the node keeps its address, so parents and
// work-stack entries that point at it stay valid. Code that still needs the old content must fetch
// obj before such a rewrite.
struct tre_ast_node_t {
    int                 type;
    void               *obj;
    // Stays -1 until tre_compute_nfl has visited the node. Since -1 counts as true in a condition,
    // reading it earlier would make every node look nullable.
    int                 nullable;
    // Capture group that ends at this node, or -1. One node can carry a single id, so directly
    // nested groups need an extra wrapper node.
    int                 submatch_id;
    // Groups in the subtree, the node's own included. Tag insertion looks at it to decide whether
    // the branches of a union need end tags.
    int                 num_submatches;
    // Written by the counting pass of tre_add_tags and read by the placing pass, which uses it to
    // know how many tag numbers the left side of a catenation will take.
    int                 num_tags;
    // Positions that can consume the first character of the subtree; lastpos holds those that can
    // consume the last. Both stay NULL on a union nested directly in another union.
    tre_pos_and_tags_t *firstpos;
    tre_pos_and_tags_t *lastpos;
    empty_alts         *empty; /* ways through it that consume nothing, once computed */
};

// A leaf. With code_min >= 0 it is an inclusive code-point range at one position. With a negative
// code_min it consumes nothing, its position is -1, and code_max carries the payload: the
// assertion bits for ASSERTION, the tag number for TAG.
struct tre_literal_t {
    int code_min;
    int code_max;
    // Number of the NFA state for this leaf. Leaves that stand for one character of the subject,
    // such as the ranges of a bracket or the two cases of a letter, carry the same number.
    int position;
};

// A repetition of arg. A max of -1 means unbounded; "*" is 0/-1, "+" is 1/-1 and "?" is 0/1. After
// tre_expand_ast no reachable iteration has a min or max above 1.
struct tre_iteration_t {
    tre_ast_node_t *arg;
    int             min;
    int             max;
    // Nonzero for a lazy repetition, which makes tre_add_tags place a tag in front of it even when
    // no group boundary is waiting.
    int             minimal;
};

/* Catenations and unions both have two children. */
struct tre_binary_t {
    tre_ast_node_t *left;
    tre_ast_node_t *right;
};
using tre_catenation_t = tre_binary_t;
using tre_union_t      = tre_binary_t;

// Tells leaves that consume nothing from real ranges. Their position is -1, so it must be asked
// before a position is used as an index.
inline bool is_special(const tre_literal_t *lit) { return lit->code_min < 0; }

// Pool memory comes zeroed, so sets, cached empty ways and counts start out NULL or 0; just the
// two fields whose "unknown" value is -1 need setting. Nodes are not freed one by one but go with
// the pool.
tre_ast_node_t *tre_ast_new_node(tre_mem_t *mem, int type, void *obj)
{
    auto *node = static_cast<tre_ast_node_t *>(tre_mem_calloc(mem, sizeof(tre_ast_node_t)));
    if (node == nullptr)
        return nullptr;
    node->obj         = obj;
    node->type        = type;
    node->nullable    = -1;
    node->submatch_id = -1;
    return node;
}

// Also the way to make special leaves: the callers pass EMPTY, ASSERTION or TAG as code_min and
// the payload as code_max, with position -1.
tre_ast_node_t *tre_ast_new_literal(tre_mem_t *mem, int code_min, int code_max, int position)
{
    auto *lit = static_cast<tre_literal_t *>(tre_mem_calloc(mem, sizeof(tre_literal_t)));
    if (lit == nullptr)
        return nullptr;
    lit->code_min = code_min;
    lit->code_max = code_max;
    lit->position = position;
    return tre_ast_new_node(mem, LITERAL, lit);
}

// arg must not be NULL, since its group count is carried up to the new node.
tre_ast_node_t *tre_ast_new_iter(tre_mem_t *mem, tre_ast_node_t *arg, int min, int max, int minimal)
{
    auto *iter = static_cast<tre_iteration_t *>(tre_mem_calloc(mem, sizeof(tre_iteration_t)));
    if (iter == nullptr)
        return nullptr;
    iter->arg     = arg;
    iter->min     = min;
    iter->max     = max;
    iter->minimal = minimal;
    tre_ast_node_t *node = tre_ast_new_node(mem, ITERATION, iter);
    if (node != nullptr)
        node->num_submatches = arg->num_submatches;
    return node;
}

// Both children must exist, as their group counts are added. The tag wrappers build their
// catenation by hand instead, because there the existing node has to become the parent.
tre_ast_node_t *tre_ast_new_catenation(tre_mem_t *mem, tre_ast_node_t *left, tre_ast_node_t *right)
{
    auto *cat = static_cast<tre_catenation_t *>(tre_mem_calloc(mem, sizeof(tre_catenation_t)));
    if (cat == nullptr)
        return nullptr;
    cat->left  = left;
    cat->right = right;
    tre_ast_node_t *node = tre_ast_new_node(mem, CATENATION, cat);
    if (node != nullptr)
        node->num_submatches = left->num_submatches + right->num_submatches;
    return node;
}

tre_ast_node_t *tre_ast_new_union(tre_mem_t *mem, tre_ast_node_t *left, tre_ast_node_t *right)
{
    // Lets a caller build a union from nothing: parse_bracket starts with NULL, gets the first
    // leaf back unchanged and has a union only from the second leaf on.
    if (left == nullptr)
        return right;
    auto *uni = static_cast<tre_union_t *>(tre_mem_calloc(mem, sizeof(tre_union_t)));
    if (uni == nullptr)
        return nullptr;
    uni->left  = left;
    uni->right = right;
    tre_ast_node_t *node = tre_ast_new_node(mem, UNION, uni);
    if (node != nullptr)
        node->num_submatches = left->num_submatches + right->num_submatches;
    return node;
}

/* -- parser ----------------------------------------------------------------- */

struct tre_parse_ctx_t {
    tre_mem_t      *mem;
    tre_stack_t    *stack;
    tre_ast_node_t *n;        /* resulting node */
    const char     *s;        /* current position */
    const char     *start;    /* pattern start */
    int             submatch_id;
    int             position;
    int             cflags;
};

/* A growable array of ranges of one bracket expression. */
struct literals {
    tre_mem_t      *mem;
    tre_literal_t **a;
    size_t          len;
    size_t          cap;
};

// The array starts at 32 and doubles, and 32 * 2^10 is 32768, so exactly this many ranges fit. The
// request after that fails and is reported as out of memory.
constexpr size_t MAX_BRACKET_RANGES = 32768;

// Appends one zeroed literal. The pointer array is heap memory that parse_bracket frees, while the
// literals live in the pool and later become the leaves of the tree. Growth is by doubling, so the
// array must start with a capacity above zero.
tre_literal_t *tre_new_lit(literals *ls)
{
    if (ls->len >= ls->cap) {
        if (ls->cap >= MAX_BRACKET_RANGES)
            return nullptr;
        size_t ncap = ls->cap * 2;
        auto  *na   = static_cast<tre_literal_t **>(M_malloc(ncap * sizeof(tre_literal_t *)));
        M_mem_copy(na, ls->a, ls->len * sizeof(*na));
        M_free(ls->a);
        ls->a   = na;
        ls->cap = ncap;
    }
    auto *lit = static_cast<tre_literal_t *>(tre_mem_calloc(ls->mem, sizeof(tre_literal_t)));
    if (lit == nullptr)
        return nullptr;
    ls->a[ls->len++] = lit;
    return lit;
}

// Both ends are inclusive. The position stays -1 until parse_bracket knows the final list, because
// a negated bracket throws these ranges away and makes new ones.
bool add_range(literals *ls, int min, int max)
{
    tre_literal_t *lit = tre_new_lit(ls);
    if (lit == nullptr)
        return false;
    lit->code_min = min;
    lit->code_max = max;
    lit->position = -1;
    return true;
}

// A code point the library cannot map is its own upper case, so callers need no error path.
uint32_t cp_upper(uint32_t c)
{
    uint32_t r = c;
    if (M_utf8_toupper_cp(c, &r) != M_UTF8_ERROR_SUCCESS)
        return c;
    return r;
}

uint32_t cp_lower(uint32_t c)
{
    uint32_t r = c;
    if (M_utf8_tolower_cp(c, &r) != M_UTF8_ERROR_SUCCESS)
        return c;
    return r;
}

/* Adds the other-case forms of the letters in [min, max]; runs whose mapped
 * forms are consecutive become one range. */
bool add_icase_literals(literals *ls, int min, int max)
{
    // For "a" to "c" the run starts with b = e = 'A'. 'b' and 'c' map to 'B' and 'C', keeping step
    // with e, and the loop ends with e = 'D', so the range added is 'A' to 'C'. When a mapping
    // falls out of step, c stays on that letter and the outer loop starts a new run with it.
    for (int c = min; c <= max;) {
        int b;
        int e;
        if (M_utf8_islower_cp(static_cast<uint32_t>(c))) {
            b = e = static_cast<int>(cp_upper(static_cast<uint32_t>(c)));
            for (c++, e++; c <= max; c++, e++) {
                if (static_cast<int>(cp_upper(static_cast<uint32_t>(c))) != e)
                    break;
            }
        } else if (M_utf8_isupper_cp(static_cast<uint32_t>(c))) {
            b = e = static_cast<int>(cp_lower(static_cast<uint32_t>(c)));
            for (c++, e++; c <= max; c++, e++) {
                if (static_cast<int>(cp_lower(static_cast<uint32_t>(c))) != e)
                    break;
            }
        } else {
            // Code points without case add nothing; the caller has already added the original
            // range.
            c++;
            continue;
        }
        if (!add_range(ls, b, e - 1))
            return false;
    }
    return true;
}

// Both ends are inclusive.
struct class_range {
    int min;
    int max;
};

// Maps the name between "[:" and ":]" to its ranges. The shorthands "\w", "\s" and "\d" come here
// too, by way of parse_shorthand.
struct char_class {
    const char       *name;
    const class_range *ranges;
    size_t            count;
};

// The tables cover ASCII alone, so "\d" or "[:alpha:]" does not take in digits or letters of other
// scripts, whatever the pattern's encoding. Case folding is not built in: with MREG_ICASE the
// bracket parser adds the other case of each range itself.
constexpr class_range cls_alpha[]  = { { 'a', 'z' }, { 'A', 'Z' } };
constexpr class_range cls_alnum[]  = { { 'a', 'z' }, { 'A', 'Z' }, { '0', '9' } };
constexpr class_range cls_word[]   = { { 'a', 'z' }, { 'A', 'Z' }, { '0', '9' }, { '_', '_' } };
constexpr class_range cls_space[]  = { { ' ', ' ' }, { '\t', '\t' }, { '\r', '\r' }, { '\n', '\n' }, { '\v', '\v' }, { '\f', '\f' } };
constexpr class_range cls_digit[]  = { { '0', '9' } };
// Starts at 1, so code point 0 is not in the class.
constexpr class_range cls_cntrl[]  = { { 1, 31 }, { 127, 127 } };
constexpr class_range cls_print[]  = { { 32, 126 } };
constexpr class_range cls_xdigit[] = { { '0', '9' }, { 'a', 'f' }, { 'A', 'F' } };
constexpr class_range cls_lower[]  = { { 'a', 'z' } };
constexpr class_range cls_upper[]  = { { 'A', 'Z' } };
constexpr class_range cls_blank[]  = { { ' ', ' ' }, { '\t', '\t' } };
constexpr class_range cls_graph[]  = { { 33, 126 } };
// The four gaps that digits and letters leave in printable ASCII: before '0' (48), between '9'
// (57) and 'A' (65), between 'Z' (90) and 'a' (97), and after 'z' (122). The space, 32, is left
// out.
constexpr class_range cls_punct[]  = { { 33, 47 }, { 58, 64 }, { 91, 96 }, { 123, 126 } };

// Ties the name to the array of the same suffix and takes the count from the array, so a new class
// needs its cls_ table and one entry in the list.
#define CLASS(n) { #n, cls_##n, sizeof(cls_##n) / sizeof(cls_##n[0]) }
constexpr char_class char_classes[] = {
    CLASS(alpha), CLASS(alnum), CLASS(word),  CLASS(space), CLASS(digit), CLASS(cntrl), CLASS(print),
    CLASS(xdigit), CLASS(lower), CLASS(upper), CLASS(blank), CLASS(graph), CLASS(punct),
};
#undef CLASS

// Bounds the scan for the closing ":" so that a "[:" without one is given up early; it must not be
// shorter than the longest name in the table.
constexpr size_t CLASS_NAME_MAX = 13;

// name points into the pattern and is not terminated there. The lengths are compared first, which
// keeps memcmp within both strings and stops a prefix such as "al" from matching "alpha".
const char_class *find_class(const char *name, size_t len)
{
    for (const auto &c : char_classes) {
        if (strlen(c.name) == len && memcmp(c.name, name, len) == 0)
            return &c;
    }
    return nullptr;
}

/* Decodes one code point of the pattern; false on invalid UTF-8. */
bool get_cp(const char *s, int *cp, const char **next)
{
    uint32_t c = 0;
    if (M_utf8_get_cp(s, &c, next) != M_UTF8_ERROR_SUCCESS)
        return false;
    *cp = static_cast<int>(c);
    return true;
}

// Orders by lower end, then by upper end. The complement in parse_bracket sweeps upward once and
// depends on the lower ends rising.
int compare_lit(const void *a, const void *b)
{
    const auto *la = *static_cast<tre_literal_t *const *>(a);
    const auto *lb = *static_cast<tre_literal_t *const *>(b);
    if (la->code_min != lb->code_min)
        return la->code_min < lb->code_min ? -1 : 1;
    if (la->code_max != lb->code_max)
        return la->code_max < lb->code_max ? -1 : 1;
    return 0;
}

/* Reads the elements of a bracket expression up to and including "]". */
mreg_errcode_t parse_bracket_terms(tre_parse_ctx_t *ctx, const char *s, literals *ls)
{
    // The first element is special: a "]" or "-" standing there is an ordinary character, so
    // "[]a]" holds "]" and "a". For a negated bracket the caller has already stepped over "^", and
    // the rule applies to what follows it.
    const char *start = s;
    const bool  icase = (ctx->cflags & MREG_ICASE) != 0;

    for (;;) {
        if (*s == '\0')
            return MREG_EBRACK;
        if (*s == ']' && s != start) {
            ctx->s = s + 1;
            return MREG_OK;
        }
        // A "-" is taken literally as the first or last element, or as the start of a range such
        // as "--/". Elsewhere it has no lower end to belong to: in "[a-c-e]" the second "-"
        // follows a finished range and is rejected.
        if (*s == '-' && s != start && s[1] != ']' && (s[1] != '-' || s[2] == ']'))
            return MREG_ERANGE;
        // Collating symbols "[." and equivalence classes "[=" are refused instead of being read as
        // plain characters.
        if (*s == '[' && (s[1] == '.' || s[1] == '='))
            return MREG_ECOLLATE;

        if (*s == '[' && s[1] == ':') {
            s += 2;
            size_t len = 0;
            // Stops at the colon, at the end of the pattern, or one past the limit; the test below
            // then tells the three apart. s[len + 1] is read only when s[len] is a colon, so the
            // scan does not run past the terminator.
            while (s[len] != '\0' && s[len] != ':' && len <= CLASS_NAME_MAX)
                len++;
            if (len > CLASS_NAME_MAX || s[len] != ':' || s[len + 1] != ']')
                return MREG_ECTYPE;
            const char_class *cls = find_class(s, len);
            if (cls == nullptr)
                return MREG_ECTYPE;
            for (size_t i = 0; i < cls->count; i++) {
                if (!add_range(ls, cls->ranges[i].min, cls->ranges[i].max))
                    return MREG_ESPACE;
                // Makes "[[:upper:]]" accept lower-case letters as well when case is ignored.
                if (icase && !add_icase_literals(ls, cls->ranges[i].min, cls->ranges[i].max))
                    return MREG_ESPACE;
            }
            // Steps over the name and the closing ":]".
            s += len + 2;
            continue;
        }

        // A single character is handled as a range whose two ends are equal.
        int         min;
        int         max;
        const char *next = nullptr;
        if (!get_cp(s, &min, &next))
            return MREG_BADPAT;
        s   = next;
        max = min;
        /* "a-z" is a range; "a--/" is "a" followed by the range "-" to "/". */
        if (*s == '-' && s[1] != ']' && !(s[1] == '-' && s[2] != ']')) {
            s++;
            // The pattern ended after the dash, as in "[a-". It is reported as an unclosed bracket
            // before the terminator could be taken for the upper end.
            if (*s == '\0')
                return MREG_EBRACK;
            if (!get_cp(s, &max, &next))
                return MREG_BADPAT;
            if (min > max)
                return MREG_ERANGE;
            s = next;
        }
        if (!add_range(ls, min, max))
            return MREG_ESPACE;
        // Run before any negation, so "[^a]" with case ignored excludes both "a" and "A".
        if (icase && !add_icase_literals(ls, min, max))
            return MREG_ESPACE;
    }
}

/* Builds the union of literals of a bracket expression; all share one
 * position. `s` points just behind "[". */
mreg_errcode_t parse_bracket(tre_parse_ctx_t *ctx, const char *s)
{
    // The pointer array is owned here and released once at the end on success and failure alike,
    // so errors are kept in err and do not return early.
    literals ls;
    ls.mem = ctx->mem;
    ls.len = 0;
    ls.cap = 32;
    ls.a   = static_cast<tre_literal_t **>(M_malloc(ls.cap * sizeof(*ls.a)));

    bool negate = (*s == '^');
    if (negate)
        s++;

    tre_ast_node_t *node = nullptr;
    mreg_errcode_t  err  = parse_bracket_terms(ctx, s, &ls);
    if (err == MREG_OK && negate) {
        // Adding the newline to the excluded ranges keeps a negated set such as "[^a]" from
        // matching across lines in this mode.
        if ((ctx->cflags & MREG_NEWLINE) && !add_range(&ls, '\n', '\n'))
            err = MREG_ESPACE;
        if (err == MREG_OK) {
            // The sweep below needs the ranges in rising order; the pattern may list them in any
            // order, overlapping or twice.
            qsort(ls.a, ls.len, sizeof(*ls.a), compare_lit);
            /* Complement over the whole code-point space. */
            literals out;
            out.mem     = ctx->mem;
            out.len     = 0;
            out.cap     = 32;
            out.a       = static_cast<tre_literal_t **>(M_malloc(out.cap * sizeof(*out.a)));
            // Lowest code point not yet covered. For "[^b-dc]" the sorted ranges are b-d and c-c:
            // the first adds 0 to 'a' and moves the mark to 'e', the second starts below the mark
            // and adds nothing, and the rest from 'e' to CODE_MAX is added after the loop.
            int64_t free_from = 0;
            for (size_t i = 0; i < ls.len && err == MREG_OK; i++) {
                if (ls.a[i]->code_min > free_from && !add_range(&out, static_cast<int>(free_from), ls.a[i]->code_min - 1))
                    err = MREG_ESPACE;
                // The maximum keeps the mark from moving back when a short range lies inside a
                // longer one before it.
                free_from = std::max<int64_t>(free_from, static_cast<int64_t>(ls.a[i]->code_max) + 1);
            }
            if (err == MREG_OK && free_from <= CODE_MAX && !add_range(&out, static_cast<int>(free_from), CODE_MAX))
                err = MREG_ESPACE;
            M_free(ls.a);
            // The complement's array takes the place of the old one even after an error, so the
            // single free below releases it.
            ls = out;
        }
    }

    // Each range becomes a leaf and the leaves are joined into a union that grows to the left.
    // Because they share a position, the whole bracket is one NFA state however many ranges it
    // has.
    for (size_t i = 0; err == MREG_OK && i < ls.len; i++) {
        ls.a[i]->position = ctx->position;
        tre_ast_node_t *n = tre_ast_new_node(ctx->mem, LITERAL, ls.a[i]);
        if (n == nullptr) {
            err = MREG_ESPACE;
            break;
        }
        node = tre_ast_new_union(ctx->mem, node, n);
        if (node == nullptr)
            err = MREG_ESPACE;
    }
    /* A set that can match nothing (everything negated). */
    if (err == MREG_OK && node == nullptr) {
        // A range just above the largest code point, which no character of a subject can equal.
        // The tree still gets a real leaf with a position, so the later stages need no special
        // case.
        node = tre_ast_new_literal(ctx->mem, CODE_MAX + 1, CODE_MAX + 1, ctx->position);
        if (node == nullptr)
            err = MREG_ESPACE;
    }
    M_free(ls.a);
    // Advanced once for the whole bracket, after every leaf has received the old value.
    ctx->position++;
    ctx->n = node;
    return err;
}

/* Parses the bracket expression a shorthand stands for ("\d" etc.). */
mreg_errcode_t parse_shorthand(tre_parse_ctx_t *ctx, const char *bracket_body)
{
    // The body is a constant string outside the pattern, and parsing it leaves ctx->s pointing
    // into that string; the saved value brings the parser back to the pattern. A body starts
    // behind the "[" and includes the closing "]".
    const char    *save = ctx->s;
    mreg_errcode_t err  = parse_bracket(ctx, bracket_body);
    ctx->s              = save;
    return err;
}

/* Reads a decimal repetition bound; -1 when there are no digits. */
int parse_bound_number(const char **sp)
{
    // On -1 the caller's pointer is not moved, which is how parse_dup_count can go on to look for
    // "," or "}".
    const char *s = *sp;
    if (*s < '0' || *s > '9')
        return -1;
    int v = 0;
    while (*s >= '0' && *s <= '9') {
        // Growth stops once the value has reached 1000, so a long run of digits cannot overflow:
        // "12345" stays at 1234. The remaining digits are still consumed, and the result lies
        // above DUP_MAX and is refused.
        if (v < 1000)
            v = v * 10 + (*s - '0');
        s++;
    }
    *sp = s;
    return v;
}

// Largest count accepted in braces, for either bound. It is checked for one repetition; nested
// ones multiply when tre_expand_ast copies them.
constexpr int DUP_MAX = 255;

/* Parses "{m}", "{m,}", "{m,n}", "{,n}" or "{}" behind the "{". */
mreg_errcode_t parse_dup_count(const char **sp, int *pmin, int *pmax)
{
    // "{3}" gives 3/3, "{3,}" gives 3/-1, "{,4}" gives 0/4 and "{}" gives 0/0. The outputs and the
    // caller's pointer are written only on success.
    const char *s   = *sp;
    int         min = parse_bound_number(&s);
    int         max = min;
    if (*s == ',') {
        s++;
        max = parse_bound_number(&s);
        if (min < 0)
            min = 0;
    } else if (min < 0) {
        /* "{}" */
        min = 0;
        max = 0;
    }
    if (*s != '}')
        return MREG_BADBR;
    s++;
    // A max of -1 is an open upper end and passes; "{4,2}" and "{256}" do not.
    if (min > DUP_MAX || max > DUP_MAX || (max >= 0 && max < min))
        return MREG_BADBR;
    *pmin = min;
    *pmax = max;
    *sp   = s;
    return MREG_OK;
}

// Returns -1 for anything that is not a hex digit, including the terminator, so loops over digits
// end at the end of the pattern.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// With case ignored a letter becomes a union of its two forms at one position, hence a single NFA
// state. Characters without case, and all characters when case matters, stay a single leaf. The
// position moves on once either way.
tre_ast_node_t *new_char_literal(tre_parse_ctx_t *ctx, int c)
{
    tre_ast_node_t *result;
    if ((ctx->cflags & MREG_ICASE) &&
        (M_utf8_isupper_cp(static_cast<uint32_t>(c)) || M_utf8_islower_cp(static_cast<uint32_t>(c)))) {
        int             up  = static_cast<int>(cp_upper(static_cast<uint32_t>(c)));
        int             low = static_cast<int>(cp_lower(static_cast<uint32_t>(c)));
        tre_ast_node_t *t1  = tre_ast_new_literal(ctx->mem, up, up, ctx->position);
        tre_ast_node_t *t2  = tre_ast_new_literal(ctx->mem, low, low, ctx->position);
        result              = (t1 != nullptr && t2 != nullptr) ? tre_ast_new_union(ctx->mem, t1, t2) : nullptr;
    } else {
        result = tre_ast_new_literal(ctx->mem, c, c, ctx->position);
    }
    ctx->position++;
    return result;
}

/* Parses one atom at ctx->s into ctx->n. */
mreg_errcode_t parse_atom(tre_parse_ctx_t *ctx, int depth)
{
    const char     *s      = ctx->s;
    tre_ast_node_t *result = nullptr;

    switch (*s) {
        case '\0':
        case '|':
            // An empty alternative, as in "a||b" or "a|", becomes a leaf that consumes nothing. s
            // is not advanced, because the delimiter is for the parser loop to handle.
            result = tre_ast_new_literal(ctx->mem, EMPTY, -1, -1);
            break;
        case ')':
            // Inside a group this ")" ends an empty piece such as "()". Outside of one it closes
            // nothing and is taken as an ordinary character.
            if (depth > 0) {
                result = tre_ast_new_literal(ctx->mem, EMPTY, -1, -1);
                break;
            }
            result = new_char_literal(ctx, ')');
            s++;
            break;
        case '*':
        case '+':
        case '?':
        case '{':
            // Quantifiers behind an atom are consumed by the parser's PARSE_POSTFIX step, so one
            // found here has nothing to repeat, as in "*a" or "(+)".
            return MREG_BADRPT;
        case '.':
            if (ctx->cflags & MREG_DOTALL) {
                result = tre_ast_new_literal(ctx->mem, 0, CODE_MAX, ctx->position);
            } else {
                // Without MREG_DOTALL the dot is everything but the newline: 0 to 9 and 11 to
                // CODE_MAX. The two ranges share a position, like those of a bracket.
                tre_ast_node_t *t1 = tre_ast_new_literal(ctx->mem, 0, '\n' - 1, ctx->position);
                tre_ast_node_t *t2 = tre_ast_new_literal(ctx->mem, '\n' + 1, CODE_MAX, ctx->position);
                result             = (t1 != nullptr && t2 != nullptr) ? tre_ast_new_union(ctx->mem, t1, t2) : nullptr;
            }
            ctx->position++;
            s++;
            break;
        case '^':
            result = tre_ast_new_literal(ctx->mem, ASSERTION, ASSERT_AT_BOL, -1);
            s++;
            break;
        case '$':
            result = tre_ast_new_literal(ctx->mem, ASSERTION, ASSERT_AT_EOL, -1);
            s++;
            break;
        case '[': {
            // The bracket parser moves ctx->s behind "]" and sets ctx->n itself, so this case
            // returns at once and skips the common ending.
            ctx->s             = s + 1;
            mreg_errcode_t err = parse_bracket(ctx, s + 1);
            return err;
        }
        case '\\': {
            s++;
            const char *shorthand = nullptr;
            // Each escape sets one of three things: a code point in c, a bracket body in
            // shorthand, or a finished assertion leaf in result. -1 means there is no code point.
            // The inner cases leave s on the last byte they used, and the shared s++ steps past
            // it.
            int         c         = -1;
            switch (*s) {
                case '\0':
                    return MREG_EESCAPE;
                case 't': c = '\t'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 'f': c = '\f'; break;
                case 'a': c = '\a'; break;
                case 'e': c = 27; break;
                case 'w': shorthand = "[:word:]]"; break;
                case 'W': shorthand = "^[:word:]]"; break;
                case 's': shorthand = "[:space:]]"; break;
                case 'S': shorthand = "^[:space:]]"; break;
                case 'd': shorthand = "[:digit:]]"; break;
                case 'D': shorthand = "^[:digit:]]"; break;
                case '<': result = tre_ast_new_literal(ctx->mem, ASSERTION, ASSERT_AT_BOW, -1); break;
                case '>': result = tre_ast_new_literal(ctx->mem, ASSERTION, ASSERT_AT_EOW, -1); break;
                case 'b': result = tre_ast_new_literal(ctx->mem, ASSERTION, ASSERT_AT_WB, -1); break;
                case 'B': result = tre_ast_new_literal(ctx->mem, ASSERTION, ASSERT_AT_WB_NEG, -1); break;
                case 'x': {
                    // The braced form takes up to eight digits, the short form up to two, so
                    // "\x41b" is "A" followed by "b". The braced loop also stops once the value
                    // reaches 0x110000, which keeps the multiplication far from overflowing an
                    // int.
                    int v = 0;
                    if (s[1] == '{') {
                        s += 2;
                        for (int i = 0; i < 8 && v < 0x110000; i++, s++) {
                            int h = hexval(*s);
                            if (h < 0)
                                break;
                            v = v * 16 + h;
                        }
                        if (*s != '}')
                            return MREG_EBRACE;
                    } else {
                        for (int i = 0; i < 2; i++) {
                            // Looks one byte ahead, so s stays on the last digit taken and the
                            // shared s++ below works here too.
                            int h = hexval(s[1]);
                            if (h < 0)
                                break;
                            v = v * 16 + h;
                            s++;
                        }
                    }
                    c = v;
                    break;
                }
                default: {
                    const char *next = nullptr;
                    if (!get_cp(s, &c, &next))
                        return MREG_BADPAT;
                    // An escaped character may take several bytes; stepping back one makes the
                    // shared s++ land exactly on the next character.
                    s = next - 1;
                    break;
                }
            }
            s++;
            if (shorthand != nullptr) {
                // Set beforehand because parse_shorthand saves ctx->s and puts it back. The leaves
                // it builds are already in ctx->n when this returns.
                ctx->s             = s;
                mreg_errcode_t err = parse_shorthand(ctx, shorthand);
                ctx->s             = s;
                return err;
            }
            if (result == nullptr && c >= 0)
                result = new_char_literal(ctx, c);
            break;
        }
        default: {
            int         c    = 0;
            const char *next = nullptr;
            if (!get_cp(s, &c, &next))
                return MREG_BADPAT;
            s      = next;
            result = new_char_literal(ctx, c);
            break;
        }
    }
    // Every path that reaches this point has tried to build a leaf, so NULL means memory ran out.
    if (result == nullptr)
        return MREG_ESPACE;
    ctx->n = result;
    ctx->s = s;
    return MREG_OK;
}

// Work items of the parser. Operands are pushed before the item that uses them, so that the item
// is popped first and then takes its operands in reverse order. The items named POST run once the
// piece to their right is in result.
enum parse_symbol : int {
    PARSE_RE = 0,
    PARSE_BRANCH,
    PARSE_UNION,
    PARSE_POST_UNION,
    PARSE_CATENATION,
    PARSE_POST_CATENATION,
    PARSE_PIECE,
    PARSE_POSTFIX,
    PARSE_ATOM,
    PARSE_MARK_FOR_SUBMATCH,
    PARSE_GROUP_END
};

/* Reads a leading "(?flags)" group. */
mreg_errcode_t parse_flag_group(tre_parse_ctx_t *ctx)
{
    const char *s = ctx->s;
    if (s[0] != '(' || s[1] != '?')
        return MREG_OK;
    // Flags apply to the whole pattern, as this is read once, before the first atom. In "(?i-s)"
    // the "i" is switched on and, after the dash, "s" is switched off; the dash stays in force to
    // the closing parenthesis. The end of the pattern falls into the default case and fails.
    s += 2;
    bool off = false;
    for (;; s++) {
        int bit = 0;
        switch (*s) {
            case ')':
                ctx->s = s + 1;
                return MREG_OK;
            case '-':
                off = true;
                continue;
            case 'i': bit = MREG_ICASE; break;
            case 'm': bit = MREG_NEWLINE; break;
            case 's': bit = MREG_DOTALL; break;
            case 'U': bit = MREG_UNGREEDY; break;
            default:
                return MREG_BADPAT;
        }
        if (off)
            ctx->cflags &= ~bit;
        else
            ctx->cflags |= bit;
    }
}

// Returns straight out of the function, which suits the parser since it owns nothing that needs
// freeing. The later functions redefine both macros to jump to their clean-up label.
#define STACK_PUSH_INT(v)                               \
    do {                                                \
        if (!tre_stack_push_int(stack, (v)))            \
            return MREG_ESPACE;                         \
    } while (0)
#define STACK_PUSH_PTR(v)                               \
    do {                                                \
        if (!tre_stack_push_ptr(stack, (v)))            \
            return MREG_ESPACE;                         \
    } while (0)

// Pops work items until the stack is back at its starting height, with result holding the subtree
// finished last. For "ab|c" the atom "a" is parsed, saved, joined with "b" when
// PARSE_POST_CATENATION runs, saved again at "|" and joined with "c" by PARSE_POST_UNION. Both
// operators therefore nest to the left.
mreg_errcode_t tre_parse(tre_parse_ctx_t *ctx)
{
    tre_stack_t    *stack  = ctx->stack;
    size_t          bottom = tre_stack_num_objects(stack);
    tre_ast_node_t *result = nullptr;
    int             depth  = 0;

    mreg_errcode_t err = parse_flag_group(ctx);
    if (err != MREG_OK)
        return err;

    // The whole pattern is group 0. The counter starts at zero in compile, and each "(" then takes
    // the next number, so groups are numbered by their opening parenthesis.
    STACK_PUSH_INT(ctx->submatch_id++);
    STACK_PUSH_INT(PARSE_MARK_FOR_SUBMATCH);
    STACK_PUSH_INT(PARSE_RE);

    while (tre_stack_num_objects(stack) > bottom) {
        switch (static_cast<parse_symbol>(tre_stack_pop_int(stack))) {
            case PARSE_RE:
                STACK_PUSH_INT(PARSE_UNION);
                STACK_PUSH_INT(PARSE_BRANCH);
                break;
            case PARSE_BRANCH:
                STACK_PUSH_INT(PARSE_CATENATION);
                STACK_PUSH_INT(PARSE_PIECE);
                break;
            case PARSE_PIECE:
                STACK_PUSH_INT(PARSE_POSTFIX);
                STACK_PUSH_INT(PARSE_ATOM);
                break;
            case PARSE_CATENATION: {
                char c = *ctx->s;
                // The same delimiters that parse_atom treats as an empty piece. At the top level
                // ")" is not one of them, so "a)" goes on to parse the parenthesis as a character.
                if (c == '\0' || c == '|' || (c == ')' && depth > 0))
                    break;
                // Goes below the join, so the next piece is looked for after this one has been
                // attached: "abc" becomes ((a b) c).
                STACK_PUSH_INT(PARSE_CATENATION);
                STACK_PUSH_PTR(result);
                STACK_PUSH_INT(PARSE_POST_CATENATION);
                STACK_PUSH_INT(PARSE_PIECE);
                break;
            }
            case PARSE_POST_CATENATION: {
                auto *left = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                result     = tre_ast_new_catenation(ctx->mem, left, result);
                if (result == nullptr)
                    return MREG_ESPACE;
                break;
            }
            case PARSE_UNION:
                if (*ctx->s != '|')
                    break;
                ctx->s++;
                STACK_PUSH_INT(PARSE_UNION);
                STACK_PUSH_PTR(result);
                STACK_PUSH_INT(PARSE_POST_UNION);
                STACK_PUSH_INT(PARSE_BRANCH);
                break;
            case PARSE_POST_UNION: {
                auto *left = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                result     = tre_ast_new_union(ctx->mem, left, result);
                if (result == nullptr)
                    return MREG_ESPACE;
                break;
            }
            case PARSE_POSTFIX: {
                const char *s = ctx->s;
                int         min;
                int         max;
                if (*s == '*') {
                    min = 0;
                    max = -1;
                    s++;
                } else if (*s == '+') {
                    min = 1;
                    max = -1;
                    s++;
                } else if (*s == '?') {
                    min = 0;
                    max = 1;
                    s++;
                } else if (*s == '{') {
                    s++;
                    err = parse_dup_count(&s, &min, &max);
                    if (err != MREG_OK)
                        return err;
                } else {
                    break;
                }
                // MREG_UNGREEDY makes quantifiers lazy by default, and a "?" behind the quantifier
                // flips whichever default is in force.
                int minimal = (ctx->cflags & MREG_UNGREEDY) ? 1 : 0;
                if (*s == '?') {
                    minimal = !minimal;
                    s++;
                }
                ctx->s = s;
                // A repetition of exactly zero times, such as "a{0}", matches the empty string, so
                // its body is replaced by an empty leaf.
                if (min == 0 && max == 0)
                    result = tre_ast_new_literal(ctx->mem, EMPTY, -1, -1);
                else
                    result = tre_ast_new_iter(ctx->mem, result, min, max, minimal);
                if (result == nullptr)
                    return MREG_ESPACE;
                /* Quantifiers may be stacked. */
                STACK_PUSH_INT(PARSE_POSTFIX);
                break;
            }
            case PARSE_ATOM:
                if (ctx->s[0] == '(') {
                    // Flags are read at the very start of the pattern and nowhere else, so a "(?"
                    // met here is an error.
                    if (ctx->s[1] == '?')
                        return MREG_BADPAT;
                    ctx->s++;
                    depth++;
                    // Pushed in reverse order of use: the inner expression is parsed first, then
                    // the node is marked with its group number, and last the ")" is checked. The
                    // postfix item already on the stack then applies to the group as a whole.
                    STACK_PUSH_INT(PARSE_GROUP_END);
                    STACK_PUSH_INT(ctx->submatch_id++);
                    STACK_PUSH_INT(PARSE_MARK_FOR_SUBMATCH);
                    STACK_PUSH_INT(PARSE_RE);
                    break;
                }
                err = parse_atom(ctx, depth);
                if (err != MREG_OK)
                    return err;
                result = ctx->n;
                break;
            case PARSE_GROUP_END:
                if (*ctx->s != ')')
                    return MREG_EPAREN;
                ctx->s++;
                depth--;
                break;
            case PARSE_MARK_FOR_SUBMATCH: {
                int id = tre_stack_pop_int(stack);
                // In "((a))" the inner group has already marked the leaf with 2, so the outer one
                // wraps it in an empty leaf plus catenation and puts 1 there; group 0 then needs
                // one more wrapper. Without this the outer number would overwrite the inner one.
                if (result->submatch_id >= 0) {
                    tre_ast_node_t *n   = tre_ast_new_literal(ctx->mem, EMPTY, -1, -1);
                    tre_ast_node_t *tmp = n != nullptr ? tre_ast_new_catenation(ctx->mem, n, result) : nullptr;
                    if (tmp == nullptr)
                        return MREG_ESPACE;
                    tmp->num_submatches = result->num_submatches;
                    result              = tmp;
                }
                result->submatch_id = id;
                result->num_submatches++;
                break;
            }
        }
    }
    /* Anything left over is a ")" that closes nothing at the top. */
    if (*ctx->s != '\0')
        return MREG_EPAREN;
    ctx->n = result;
    return MREG_OK;
}

/* -- tags ------------------------------------------------------------------- */

/* Wraps `node` in place as (tag, node). */
mreg_errcode_t tre_add_tag_left(tre_mem_t *mem, tre_ast_node_t *node, int tag_id)
{
    // On failure the node is left as it was, because it is rewritten only after the three
    // allocations have succeeded.
    auto *c = static_cast<tre_catenation_t *>(tre_mem_alloc(mem, sizeof(tre_catenation_t)));
    if (c == nullptr)
        return MREG_ESPACE;
    c->left  = tre_ast_new_literal(mem, TAG, tag_id, -1);
    c->right = static_cast<tre_ast_node_t *>(tre_mem_calloc(mem, sizeof(tre_ast_node_t)));
    if (c->left == nullptr || c->right == nullptr)
        return MREG_ESPACE;
    // The old content moves to a new child and node itself becomes the catenation. The parent's
    // pointer still leads here, and the group number stays on the outer node, so the group takes
    // in the tag.
    c->right->obj         = node->obj;
    c->right->type        = node->type;
    c->right->nullable    = -1;
    c->right->submatch_id = -1;
    node->obj             = c;
    node->type            = CATENATION;
    return MREG_OK;
}

/* Wraps `node` in place as (node, tag). */
mreg_errcode_t tre_add_tag_right(tre_mem_t *mem, tre_ast_node_t *node, int tag_id)
{
    auto *c = static_cast<tre_catenation_t *>(tre_mem_alloc(mem, sizeof(tre_catenation_t)));
    if (c == nullptr)
        return MREG_ESPACE;
    c->right = tre_ast_new_literal(mem, TAG, tag_id, -1);
    c->left  = static_cast<tre_ast_node_t *>(tre_mem_calloc(mem, sizeof(tre_ast_node_t)));
    if (c->left == nullptr || c->right == nullptr)
        return MREG_ESPACE;
    // Mirror image of the left variant: the content moves to a new left child, so that the tag is
    // passed after it.
    c->left->obj         = node->obj;
    c->left->type        = node->type;
    c->left->nullable    = -1;
    c->left->submatch_id = -1;
    node->obj            = c;
    node->type           = CATENATION;
    return MREG_OK;
}

// Work items of tre_add_tags. The AFTER items restore or combine state that was saved on the stack
// when a node was entered; ADDTAGS_SET_SUBMATCH_END closes a group once its whole subtree is done.
enum addtags_symbol : int {
    ADDTAGS_RECURSE = 0,
    ADDTAGS_AFTER_ITERATION,
    ADDTAGS_AFTER_UNION_LEFT,
    ADDTAGS_AFTER_UNION_RIGHT,
    ADDTAGS_AFTER_CAT_LEFT,
    ADDTAGS_AFTER_CAT_RIGHT,
    ADDTAGS_SET_SUBMATCH_END
};

/* Working state of one tag-insertion pass. */
struct addtags_state {
    tnfa *t;
    bool  first_pass;
    int  *regset;      /* pending group boundaries: id*2 (start) or id*2+1 (end) */
    int  *regset_end;  /* one past the last pending boundary */
    int  *parents;     /* stack of enclosing groups */
    int   nparents;
    // Pairs written to t->minimal_tags so far.
    int   num_minimals;
    // Tag in front of a lazy repetition that is waiting to be paired with the next tag placed, or
    // -1.
    int   minimal_tag;
};

/* Resolves every pending boundary to `tag`. */
void tre_purge_regset(addtags_state *st, int tag)
{
    for (const int *r = st->regset; r < st->regset_end; r++) {
        // Entries code both the group and the side: 4 is the start of group 2 and 5 is its end.
        int id = *r / 2;
        if (*r % 2 == 0)
            st->t->submatch_data[id].so_tag = tag;
        else
            st->t->submatch_data[id].eo_tag = tag;
    }
    st->regset_end = st->regset;
}

// Appends the pair (tag, waiting tag) to the list, whose end is marked by -1, and moves that mark
// behind it. Nothing happens unless a lazy repetition has just been left, so it can be called for
// each tag placed.
void add_minimal_pair(addtags_state *st, int tag)
{
    if (st->minimal_tag < 0)
        return;
    int i = 0;
    while (st->t->minimal_tags[i] >= 0)
        i++;
    st->t->minimal_tags[i]     = tag;
    st->t->minimal_tags[i + 1] = st->minimal_tag;
    st->t->minimal_tags[i + 2] = -1;
    st->minimal_tag            = -1;
    st->num_minimals++;
}

#undef STACK_PUSH_INT
#undef STACK_PUSH_PTR
// From here on a failed push records the error and jumps, so a function using these needs a local
// status, a local stack and a label named done.
#define STACK_PUSH_INT(v)                               \
    do {                                                \
        if (!tre_stack_push_int(stack, (v))) {          \
            status = MREG_ESPACE;                       \
            goto done;                                  \
        }                                               \
    } while (0)
#define STACK_PUSH_PTR(v)                               \
    do {                                                \
        if (!tre_stack_push_ptr(stack, (v))) {          \
            status = MREG_ESPACE;                       \
            goto done;                                  \
        }                                               \
    } while (0)

/* Inserts tags into the tree. The first pass (mem NULL) only counts them. */
mreg_errcode_t tre_add_tags(tre_mem_t *mem, tre_stack_t *stack, tre_ast_node_t *tree, tnfa *t)
{
    mreg_errcode_t status    = MREG_OK;
    size_t         bottom    = tre_stack_num_objects(stack);
    // Both passes walk the tree the same way, so the count of the first is the number of tags the
    // second places. The second also needs the num_tags values that the first stored in the nodes.
    bool           first     = (mem == nullptr);
    int            num_tags  = 0;
    // Number the next placed tag will get; next_tag is the one after that. They are not always
    // neighbours, because catenations and unions hold numbers back.
    int            tag       = 0;
    int            next_tag  = 1;
    int            direction = TAG_MINIMIZE;
    addtags_state  st;
    size_t         nsub      = static_cast<size_t>(t->num_submatches) + 1;

    st.t            = t;
    st.first_pass   = first;
    st.num_minimals = 0;
    st.minimal_tag  = -1;
    // Room for the start and the end of each group. A boundary waits here until a tag is placed at
    // or after its offset; boundaries that wait together end up with the same tag.
    st.regset       = static_cast<int *>(M_malloc(sizeof(int) * (nsub * 2 + 1)));
    st.parents      = static_cast<int *>(M_malloc(sizeof(int) * (nsub + 1)));
    // Unions move st.regset forward for a while, so the address to free is kept apart.
    int *orig_regset = st.regset;
    st.regset_end   = st.regset;
    st.nparents     = 0;
    if (!first) {
        // The placing pass appends to this list by looking for its end mark, so the mark has to be
        // there first.
        t->end_tag         = 0;
        t->minimal_tags[0] = -1;
    }

    /* Places the next tag in front of `n` (second pass), resolves the pending
     * group boundaries to it and moves on to the following tag number. */
    auto place_tag = [&](tre_ast_node_t *n, int dir) {
        if (!first) {
            status                 = tre_add_tag_left(mem, n, tag);
            t->tag_directions[tag] = dir;
            add_minimal_pair(&st, tag);
            tre_purge_regset(&st, tag);
        }
        // Also done in the counting pass, which resolves nothing but must see the same empty list
        // afterwards to make the same decisions.
        st.regset_end = st.regset;
        tag           = next_tag;
        num_tags++;
        next_tag++;
    };

    // Operand first, then the item, as throughout the walk.
    STACK_PUSH_PTR(tree);
    STACK_PUSH_INT(ADDTAGS_RECURSE);

    while (status == MREG_OK && tre_stack_num_objects(stack) > bottom) {
        tre_ast_node_t *node;
        switch (static_cast<addtags_symbol>(tre_stack_pop_int(stack))) {
            case ADDTAGS_SET_SUBMATCH_END: {
                // The end of the group becomes pending only after the whole subtree has been
                // handled, so it is resolved by the next tag placed to the right of the group.
                int id           = tre_stack_pop_int(stack);
                *st.regset_end++ = id * 2 + 1;
                st.nparents--;
                break;
            }

            case ADDTAGS_RECURSE:
                node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                // The start becomes pending before the children are looked at, and the item that
                // closes the group goes onto the stack below all of their work.
                if (node->submatch_id >= 0) {
                    int id           = node->submatch_id;
                    *st.regset_end++ = id * 2;
                    if (!first)
                        t->submatch_data[id].parent = st.nparents > 0 ? st.parents[st.nparents - 1] : -1;
                    STACK_PUSH_INT(node->submatch_id);
                    STACK_PUSH_INT(ADDTAGS_SET_SUBMATCH_END);
                }

                switch (node->type) {
                    case LITERAL: {
                        auto *lit = static_cast<tre_literal_t *>(node->obj);
                        // A leaf that consumes a character is the last chance to record a boundary
                        // in front of it, so a tag is placed if one is pending. Leaves that
                        // consume nothing let boundaries wait, since the offset does not change
                        // across them.
                        if (!is_special(lit) && st.regset_end > st.regset) {
                            if (first)
                                node->num_tags = 1;
                            place_tag(node, direction);
                        }
                        break;
                    }
                    case CATENATION: {
                        auto *cat          = static_cast<tre_catenation_t *>(node->obj);
                        tre_ast_node_t *left  = cat->left;
                        tre_ast_node_t *right = cat->right;
                        int reserved_tag   = -1;

                        STACK_PUSH_PTR(node);
                        STACK_PUSH_INT(ADDTAGS_AFTER_CAT_RIGHT);
                        STACK_PUSH_PTR(right);
                        STACK_PUSH_INT(ADDTAGS_RECURSE);
                        // Where numbering goes on for the right part: the left part will use up
                        // num_tags numbers, as counted in the first pass.
                        STACK_PUSH_INT(next_tag + left->num_tags);
                        // With tag 0, next_tag 1, two tags on the left and one on the right,
                        // number 1 is held back. The left part gets 0 and 2, then
                        // ADDTAGS_AFTER_CAT_LEFT sets tag to 1 and next_tag to 3, and the right
                        // part starts with 1. No number is used twice or skipped.
                        if (left->num_tags > 0 && right->num_tags > 0) {
                            /* Reserve the next tag for the right part. */
                            reserved_tag = next_tag;
                            next_tag++;
                        }
                        STACK_PUSH_INT(reserved_tag);
                        STACK_PUSH_INT(ADDTAGS_AFTER_CAT_LEFT);
                        STACK_PUSH_PTR(left);
                        STACK_PUSH_INT(ADDTAGS_RECURSE);
                        break;
                    }
                    case ITERATION: {
                        // Fetched before place_tag, which turns node into a catenation during the
                        // placing pass.
                        auto *iter = static_cast<tre_iteration_t *>(node->obj);
                        // A lazy repetition is tagged even with nothing pending, because its entry
                        // tag is one half of the pair that add_minimal_pair records.
                        bool  tagged = st.regset_end > st.regset || iter->minimal;
                        // The two passes save different things for ADDTAGS_AFTER_ITERATION: the
                        // first how many tags this node adds, the second the entry tag and the
                        // lazy flag. The tag number must be pushed before place_tag moves on to
                        // the next.
                        if (first) {
                            STACK_PUSH_INT(tagged ? 1 : 0);
                        } else {
                            STACK_PUSH_INT(tag);
                            STACK_PUSH_INT(iter->minimal);
                        }
                        STACK_PUSH_PTR(node);
                        STACK_PUSH_INT(ADDTAGS_AFTER_ITERATION);
                        STACK_PUSH_PTR(iter->arg);
                        STACK_PUSH_INT(ADDTAGS_RECURSE);
                        if (tagged)
                            place_tag(node, iter->minimal ? TAG_MAXIMIZE : direction);
                        direction = TAG_MINIMIZE;
                        break;
                    }
                    case UNION: {
                        auto *uni            = static_cast<tre_union_t *>(node->obj);
                        tre_ast_node_t *left  = uni->left;
                        tre_ast_node_t *right = uni->right;
                        int left_tag;
                        int right_tag;
                        // If boundaries are pending, a tag goes in front of the union and takes
                        // the current number, which moves the two end tags up. With tag 0 and
                        // next_tag 1 the end tags are 1 and 2; with nothing pending they are 0 and
                        // 1.
                        bool pending = st.regset_end > st.regset;
                        if (pending) {
                            left_tag  = next_tag;
                            right_tag = next_tag + 1;
                        } else {
                            left_tag  = tag;
                            right_tag = next_tag;
                        }
                        STACK_PUSH_INT(right_tag);
                        STACK_PUSH_INT(left_tag);
                        // Saved because the start of the list is moved between the two branches.
                        STACK_PUSH_PTR(st.regset);
                        STACK_PUSH_INT(pending ? 1 : 0);
                        STACK_PUSH_PTR(node);
                        // Saved besides the work items for the branches, since node may have
                        // become a catenation by the time ADDTAGS_AFTER_UNION_RIGHT needs them.
                        STACK_PUSH_PTR(right);
                        STACK_PUSH_PTR(left);
                        STACK_PUSH_INT(ADDTAGS_AFTER_UNION_RIGHT);
                        STACK_PUSH_PTR(right);
                        STACK_PUSH_INT(ADDTAGS_RECURSE);
                        STACK_PUSH_INT(ADDTAGS_AFTER_UNION_LEFT);
                        STACK_PUSH_PTR(left);
                        STACK_PUSH_INT(ADDTAGS_RECURSE);
                        if (pending)
                            place_tag(node, direction);
                        // Holds back the two end tags before the branches are numbered. A union
                        // without groups inside goes without them.
                        if (node->num_submatches > 0) {
                            /* The next two tags mark the ends of the branches. */
                            next_tag++;
                            tag = next_tag;
                            next_tag++;
                        }
                        break;
                    }
                }
                if (node->submatch_id >= 0) {
                    // Done after this node looked up its own parent and before its children are
                    // popped, so the children find this group on top.
                    st.parents[st.nparents++] = node->submatch_id;
                }
                break;

            case ADDTAGS_AFTER_ITERATION: {
                node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                if (first) {
                    // node can still be read as an iteration here because the counting pass does
                    // not rewrite the tree.
                    node->num_tags = static_cast<tre_iteration_t *>(node->obj)->arg->num_tags + tre_stack_pop_int(stack);
                    st.minimal_tag = -1;
                } else {
                    int minimal   = tre_stack_pop_int(stack);
                    int enter_tag = tre_stack_pop_int(stack);
                    // The next tag placed, or the end of the match, will be paired with the entry
                    // tag.
                    if (minimal)
                        st.minimal_tag = enter_tag;
                    // Sets how the next tag placed after the repetition is to be chosen: lazy
                    // repetitions lead to a minimized tag, greedy ones to a maximized one.
                    direction = minimal ? TAG_MINIMIZE : TAG_MAXIMIZE;
                }
                break;
            }

            case ADDTAGS_AFTER_CAT_LEFT: {
                // Taken in the reverse of the order in which the catenation saved them. A value of
                // -1 means no number was held back and the current one stands.
                int new_tag = tre_stack_pop_int(stack);
                next_tag    = tre_stack_pop_int(stack);
                if (new_tag >= 0)
                    tag = new_tag;
                break;
            }

            case ADDTAGS_AFTER_CAT_RIGHT:
                node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                if (first) {
                    auto *cat      = static_cast<tre_catenation_t *>(node->obj);
                    node->num_tags = cat->left->num_tags + cat->right->num_tags;
                }
                break;

            case ADDTAGS_AFTER_UNION_LEFT:
                /* Boundaries pending before the union stay invisible while
                 * the right branch is processed. */
                st.regset = st.regset_end;
                break;

            case ADDTAGS_AFTER_UNION_RIGHT: {
                auto *left  = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                auto *right = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                node        = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                int added   = tre_stack_pop_int(stack);
                if (first) {
                    auto *uni      = static_cast<tre_union_t *>(node->obj);
                    // Tags of both branches, plus one if a tag went in front of the union, plus
                    // two if the branches end in tags of their own.
                    node->num_tags = uni->left->num_tags + uni->right->num_tags + added +
                                     ((node->num_submatches > 0) ? 2 : 0);
                }
                // Brings the left branch's leftovers back into view, so that group ends still
                // pending in either branch are resolved by the next tag after the union.
                st.regset     = static_cast<int *>(tre_stack_pop_ptr(stack));
                int tag_left  = tre_stack_pop_int(stack);
                int tag_right = tre_stack_pop_int(stack);
                if (node->num_submatches > 0) {
                    if (!first) {
                        // The end tags go behind the branches once both have been walked, so the
                        // walk does not meet them as nodes.
                        status = tre_add_tag_right(mem, left, tag_left);
                        t->tag_directions[tag_left] = TAG_MAXIMIZE;
                        if (status == MREG_OK)
                            status = tre_add_tag_right(mem, right, tag_right);
                        t->tag_directions[tag_right] = TAG_MAXIMIZE;
                    }
                    num_tags += 2;
                }
                direction = TAG_MAXIMIZE;
                break;
            }
        }
    }

    if (status == MREG_OK) {
        /* Boundaries still pending belong to the end of the match. */
        if (!first) {
            // Placed tags are numbered from 0 to num_tags - 1, so num_tags itself is free to stand
            // for the end of the match. The end of group 0 is resolved here at the latest.
            tre_purge_regset(&st, num_tags);
            add_minimal_pair(&st, num_tags);
        }
        t->end_tag      = num_tags;
        t->num_tags     = num_tags;
        t->num_minimals = st.num_minimals;
    }

done:
    // Reached on success and failure alike, including from a failed push.
    M_free(orig_regset);
    M_free(st.parents);
    return status;
}

/* -- expansion of bounded repetitions ----------------------------------------- */

/* Copies a subtree; real literals get fresh positions (ranges sharing a
 * position in the source share one in the copy), tags are kept. */
mreg_errcode_t tre_copy_ast(tre_mem_t *mem, tre_stack_t *stack, tre_ast_node_t *ast, int *position,
                            int *pos_map, tre_ast_node_t **copy)
{
    mreg_errcode_t status = MREG_OK;
    size_t         bottom = tre_stack_num_objects(stack);
    // New positions start here. pos_map entries below it are left over from earlier copies or
    // unset, so the map need not be cleared between copies.
    int            first_new = *position;

    enum : int { COPY_RECURSE = 0, COPY_SET_RESULT_PTR };
    // The slot the next copied node is stored in. A left child's slot is set directly, a right
    // child's slot is pushed with COPY_SET_RESULT_PTR and becomes current when the left side is
    // finished.
    tre_ast_node_t **result = copy;

    STACK_PUSH_PTR(ast);
    STACK_PUSH_INT(COPY_RECURSE);

    while (status == MREG_OK && tre_stack_num_objects(stack) > bottom) {
        int sym = tre_stack_pop_int(stack);
        if (sym == COPY_SET_RESULT_PTR) {
            result = static_cast<tre_ast_node_t **>(tre_stack_pop_ptr(stack));
            continue;
        }
        auto *node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
        switch (node->type) {
            case LITERAL: {
                auto *lit = static_cast<tre_literal_t *>(node->obj);
                int   pos = lit->position;
                if (!is_special(lit)) {
                    /* pos_map[old] holds the new position when it was given
                     * in this copy (>= first_new). */
                    if (pos_map[pos] < first_new)
                        pos_map[pos] = (*position)++;
                    // With ten positions in use, the first range at old position 3 receives 10 and
                    // every other range at 3 then reads 10 from the map, so a bracket is still a
                    // single state in the copy.
                    pos = pos_map[pos];
                }
                *result = tre_ast_new_literal(mem, lit->code_min, lit->code_max, pos);
                if (*result == nullptr)
                    status = MREG_ESPACE;
                else
                    (*result)->num_submatches = 0;
                break;
            }
            case UNION:
            case CATENATION: {
                // Catenations and unions have the same layout, so one case copies both, with the
                // type taken from the source.
                auto *bin = static_cast<tre_binary_t *>(node->obj);
                auto *nb  = static_cast<tre_binary_t *>(tre_mem_calloc(mem, sizeof(tre_binary_t)));
                *result   = nb != nullptr ? tre_ast_new_node(mem, node->type, nb) : nullptr;
                if (*result == nullptr) {
                    status = MREG_ESPACE;
                    break;
                }
                // Right is pushed first so that left is copied first and positions are handed out
                // from left to right.
                STACK_PUSH_PTR(bin->right);
                STACK_PUSH_INT(COPY_RECURSE);
                STACK_PUSH_PTR(&nb->right);
                STACK_PUSH_INT(COPY_SET_RESULT_PTR);
                STACK_PUSH_PTR(bin->left);
                STACK_PUSH_INT(COPY_RECURSE);
                result = &nb->left;
                break;
            }
            case ITERATION: {
                auto *iter = static_cast<tre_iteration_t *>(node->obj);
                auto *ni   = static_cast<tre_iteration_t *>(tre_mem_calloc(mem, sizeof(tre_iteration_t)));
                *result    = ni != nullptr ? tre_ast_new_node(mem, ITERATION, ni) : nullptr;
                if (*result == nullptr) {
                    status = MREG_ESPACE;
                    break;
                }
                // The group number and the tag count are not carried over: expansion runs after
                // the tags are placed, and nothing later reads them.
                ni->min     = iter->min;
                ni->max     = iter->max;
                ni->minimal = iter->minimal;
                STACK_PUSH_PTR(iter->arg);
                STACK_PUSH_INT(COPY_RECURSE);
                result = &ni->arg;
                break;
            }
        }
    }
done:
    return status;
}

/* Bounds on what a pattern may expand to: states after copying bounded
 * repetitions, and transitions of the automaton. Beyond them the compile
 * fails as out of memory rather than taking seconds and gigabytes. */
constexpr int    MAX_POSITIONS   = 1 << 16;
// Counts slots, so the terminating slot of each position is included.
constexpr size_t MAX_TRANSITIONS = 1 << 18;

/* Replaces every iteration with a maximum above 1, or a minimum above 1, by
 * copies of its body. Children are expanded before their parents. */
mreg_errcode_t tre_expand_ast(tre_mem_t *mem, tre_stack_t *stack, tre_ast_node_t *ast, int *position,
                              int **pos_map, int *pos_map_len)
{
    mreg_errcode_t status = MREG_OK;
    size_t         bottom = tre_stack_num_objects(stack);
    enum : int { EXPAND_RECURSE = 0, EXPAND_AFTER_ITER };

    STACK_PUSH_PTR(ast);
    STACK_PUSH_INT(EXPAND_RECURSE);
    while (status == MREG_OK && tre_stack_num_objects(stack) > bottom) {
        // An iteration is met twice: first to queue its body, then as EXPAND_AFTER_ITER with the
        // body already expanded. For "(a{2}){3}" the outer step thus copies a body that already
        // holds two copies.
        int   sym  = tre_stack_pop_int(stack);
        auto *node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
        if (sym == EXPAND_RECURSE) {
            switch (node->type) {
                case LITERAL:
                    break;
                case UNION: {
                    auto *uni = static_cast<tre_union_t *>(node->obj);
                    STACK_PUSH_PTR(uni->right);
                    STACK_PUSH_INT(EXPAND_RECURSE);
                    STACK_PUSH_PTR(uni->left);
                    STACK_PUSH_INT(EXPAND_RECURSE);
                    break;
                }
                case CATENATION: {
                    auto *cat = static_cast<tre_catenation_t *>(node->obj);
                    STACK_PUSH_PTR(cat->right);
                    STACK_PUSH_INT(EXPAND_RECURSE);
                    STACK_PUSH_PTR(cat->left);
                    STACK_PUSH_INT(EXPAND_RECURSE);
                    break;
                }
                case ITERATION: {
                    auto *iter = static_cast<tre_iteration_t *>(node->obj);
                    STACK_PUSH_PTR(node);
                    STACK_PUSH_INT(EXPAND_AFTER_ITER);
                    STACK_PUSH_PTR(iter->arg);
                    STACK_PUSH_INT(EXPAND_RECURSE);
                    break;
                }
            }
            continue;
        }

        auto *iter = static_cast<tre_iteration_t *>(node->obj);
        // "*", "+", "?" and "{1}" are left as they are. Of these the transition builder has only
        // to loop the unbounded ones, and nullability takes care of the rest.
        if (iter->min <= 1 && iter->max <= 1)
            continue;

        /* Copies: min plain ones, then either a starred one or (max - min)
         * nested optional ones. The position map is indexed by the body's
         * positions, all below the current count. */
        int need = *position + 1;
        if (need > *pos_map_len) {
            int *nm = static_cast<int *>(M_malloc(sizeof(int) * static_cast<size_t>(need)));
            // Filling with 0xFF bytes makes each entry -1, which lies below any position and so
            // reads as "not copied yet". Old contents may be dropped, since each copy ignores
            // earlier entries anyway.
            M_mem_set(nm, 0xFF, sizeof(int) * static_cast<size_t>(need));
            M_free(*pos_map);
            *pos_map     = nm;
            *pos_map_len = static_cast<int>(need);
        }

        tre_ast_node_t *seq1 = nullptr;
        tre_ast_node_t *seq2 = nullptr;
        // For "a{2,4}" this gives a a, and the optional part built below is (|a(|a)), so a later
        // copy can be reached only through the one before it. For "a{2,}" the mandatory part is
        // followed by a starred copy: a a a*.
        for (int j = 0; j < iter->min; j++) {
            tre_ast_node_t *copy = nullptr;
            status = tre_copy_ast(mem, stack, iter->arg, position, *pos_map, &copy);
            if (status == MREG_OK && *position > MAX_POSITIONS)
                status = MREG_ESPACE;
            if (status != MREG_OK)
                return status;
            seq1 = seq1 != nullptr ? tre_ast_new_catenation(mem, seq1, copy) : copy;
            if (seq1 == nullptr)
                return MREG_ESPACE;
        }
        if (iter->max == -1) {
            tre_ast_node_t *copy = nullptr;
            status = tre_copy_ast(mem, stack, iter->arg, position, *pos_map, &copy);
            if (status == MREG_OK && *position > MAX_POSITIONS)
                status = MREG_ESPACE;
            if (status != MREG_OK)
                return status;
            seq2 = tre_ast_new_iter(mem, copy, 0, -1, iter->minimal);
            if (seq2 == nullptr)
                return MREG_ESPACE;
        } else {
            // Built from the inside out: each round puts a fresh copy in front of what exists and
            // offers the empty leaf beside it.
            for (int j = iter->min; j < iter->max; j++) {
                tre_ast_node_t *copy = nullptr;
                status = tre_copy_ast(mem, stack, iter->arg, position, *pos_map, &copy);
                if (status != MREG_OK)
                    return status;
                seq2 = seq2 != nullptr ? tre_ast_new_catenation(mem, copy, seq2) : copy;
                if (seq2 == nullptr)
                    return MREG_ESPACE;
                tre_ast_node_t *empty = tre_ast_new_literal(mem, EMPTY, -1, -1);
                if (empty == nullptr)
                    return MREG_ESPACE;
                seq2 = tre_ast_new_union(mem, empty, seq2);
                if (seq2 == nullptr)
                    return MREG_ESPACE;
            }
        }
        // A minimum of zero leaves the mandatory part empty, and the optional or starred part is
        // then the whole result.
        if (seq1 == nullptr)
            seq1 = seq2;
        else if (seq2 != nullptr)
            seq1 = tre_ast_new_catenation(mem, seq1, seq2);
        if (seq1 == nullptr)
            return MREG_ESPACE;
        // The node takes over the content of the expansion, so its parent and its group number
        // need no update. The original body drops out of the tree and its positions stay unused:
        // "a{3}" has its leaf at 0 and its copies at 1, 2 and 3.
        node->obj  = seq1->obj;
        node->type = seq1->type;
    }
done:
    return status;
}

/* -- position sets ---------------------------------------------------------- */

tre_pos_and_tags_t *tre_set_empty(tre_mem_t *mem)
{
    auto *s = static_cast<tre_pos_and_tags_t *>(tre_mem_calloc(mem, sizeof(tre_pos_and_tags_t)));
    if (s != nullptr)
        s[0].position = -1;
    return s;
}

// Two elements, the position and the end mark. Zeroed memory gives the first no tags and no
// assertions.
tre_pos_and_tags_t *tre_set_one(tre_mem_t *mem, int position, int code_min, int code_max)
{
    auto *s = static_cast<tre_pos_and_tags_t *>(tre_mem_calloc(mem, sizeof(tre_pos_and_tags_t) * 2));
    if (s == nullptr)
        return nullptr;
    s[0].position = position;
    s[0].code_min = code_min;
    s[0].code_max = code_max;
    s[1].position = -1;
    return s;
}

// Counts up to the end mark, so the cost is linear in the set.
size_t set_len(const tre_pos_and_tags_t *s)
{
    size_t n = 0;
    while (s[n].position >= 0)
        n++;
    return n;
}

// NULL is the usual form of an empty tag list and counts as length 0.
size_t tags_len(const int *t)
{
    size_t n = 0;
    while (t != nullptr && t[n] >= 0)
        n++;
    return n;
}

/* Whether the first n tags of t hold tag. */
bool has_tag(const int *t, size_t n, int tag)
{
    for (size_t i = 0; i < n; i++) {
        if (t[i] == tag)
            return true;
    }
    return false;
}

/* set1 (with `tags` and `assertions` added to each element) followed by set2. */
tre_pos_and_tags_t *tre_set_union(tre_mem_t *mem, const tre_pos_and_tags_t *set1, const tre_pos_and_tags_t *set2,
                                  const int *tags, int assertions)
{
    // The sets belong to the parts on either side: set1 is what becomes reachable by passing
    // through something empty, and the tags and assertions are what that passage costs. Elements
    // of set2 are taken over unchanged.
    size_t num_tags = 0;
    while (tags != nullptr && tags[num_tags] >= 0)
        num_tags++;
    size_t s1 = 0;
    while (set1[s1].position >= 0)
        s1++;
    size_t s2 = 0;
    while (set2[s2].position >= 0)
        s2++;
    /* Sets are never changed once made, so a result equal to one of the
     * inputs is that input. */
    if (s1 == 0)
        return const_cast<tre_pos_and_tags_t *>(set2);
    // Lists and sets are shared wherever nothing would change, which saves pool memory in long
    // patterns.
    if (s2 == 0 && num_tags == 0 && assertions == 0)
        return const_cast<tre_pos_and_tags_t *>(set1);
    auto *out = static_cast<tre_pos_and_tags_t *>(tre_mem_alloc(mem, sizeof(tre_pos_and_tags_t) * (s1 + s2 + 1)));
    if (out == nullptr)
        return nullptr;
    for (size_t i = 0; i < s1; i++) {
        out[i]            = set1[i];
        out[i].assertions = set1[i].assertions | assertions;
        if (num_tags > 0) {
            /* Each tag once: a transition sets all its tags to the same
             * offset, so a repeat changes nothing but would make the lists
             * grow with every nullable part that follows. */
            const int *old = set1[i].tags;
            size_t     n   = tags_len(old);
            size_t     add = 0;
            for (size_t j = 0; j < num_tags; j++) {
                // A tag is new if it is neither in the element's list nor earlier in the added
                // one. For an old list 1,2 and added tags 2,3,3 the count is 1 and the new list is
                // 1,2,3.
                if (!has_tag(old, n, tags[j]) && !has_tag(tags, j, tags[j]))
                    add++;
            }
            // The element copied above already has the right list, and that list can be shared.
            if (add == 0)
                continue;
            int *nt = static_cast<int *>(tre_mem_alloc(mem, sizeof(int) * (n + add + 1)));
            if (nt == nullptr)
                return nullptr;
            for (size_t j = 0; j < n; j++)
                nt[j] = old[j];
            size_t k = n;
            for (size_t j = 0; j < num_tags; j++) {
                if (!has_tag(old, n, tags[j]) && !has_tag(tags, j, tags[j]))
                    nt[k++] = tags[j];
            }
            nt[k]       = -1;
            out[i].tags = nt;
        }
    }
    for (size_t i = 0; i < s2; i++)
        out[s1 + i] = set2[i];
    out[s1 + s2] = tre_pos_and_tags_t{ -1, 0, 0, nullptr, 0 };
    return out;
}

/* The ways through a nullable subtree that consume nothing: each with the
 * tags it sets and the assertions it needs. The first way is the preferred
 * one (first nullable branch of a union, through an iteration's body rather
 * than around it); later ways are kept only while every earlier one needs an
 * assertion, so that a failing assertion never hides an empty match another
 * branch allows. */
struct empty_alts {
    // Ways held; tags[] and assertions[] run in parallel up to this index.
    int   n;
    int **tags;       /* each ended by -1 */
    int  *assertions;
};

// Bounds the lists, since a catenation multiplies the ways of its two sides. Ways beyond the bound
// are left out without an error.
constexpr int MAX_EMPTY_ALTS = 8;

// n is the capacity, while the list starts empty. alts_add checks only against MAX_EMPTY_ALTS, so
// a smaller list must not receive more additions than it was made for; the lists of one are filled
// by a single call.
empty_alts *alts_new(tre_mem_t *mem, int n)
{
    auto *a = static_cast<empty_alts *>(tre_mem_calloc(mem, sizeof(empty_alts)));
    if (a == nullptr)
        return nullptr;
    a->n          = 0;
    a->tags       = static_cast<int **>(tre_mem_calloc(mem, sizeof(int *) * static_cast<size_t>(n > 0 ? n : 1)));
    a->assertions = static_cast<int *>(tre_mem_calloc(mem, sizeof(int) * static_cast<size_t>(n > 0 ? n : 1)));
    if (a->tags == nullptr || a->assertions == nullptr)
        return nullptr;
    return a;
}

/* Appends a way unless the list is already closed by an assertion-free way. */
bool alts_add(tre_mem_t *mem, empty_alts *a, const int *t1, const int *t2, int assertions)
{
    // A way without assertions can be taken whatever the surroundings, so those that follow it
    // would not be used.
    if (a->n > 0 && a->assertions[a->n - 1] == 0)
        return true;
    if (a->n >= MAX_EMPTY_ALTS)
        return true;
    size_t n1 = tags_len(t1);
    size_t n2 = tags_len(t2);
    int   *t  = static_cast<int *>(tre_mem_alloc(mem, sizeof(int) * (n1 + n2 + 1)));
    if (t == nullptr)
        return false;
    // Order is kept and repeats are dropped: all of the first list, then what the second adds. The
    // array is sized for the case without repeats.
    size_t k = 0;
    for (size_t i = 0; i < n1; i++)
        t[k++] = t1[i];
    for (size_t i = 0; i < n2; i++) {
        bool dup = false;
        for (size_t j = 0; j < k; j++)
            dup = dup || t[j] == t2[i];
        if (!dup)
            t[k++] = t2[i];
    }
    t[k] = -1;
    /* An identical way adds nothing. */
    for (int i = 0; i < a->n; i++) {
        // Lists compare equal only when they hold the same tags in the same order.
        if (a->assertions[i] != assertions || tags_len(a->tags[i]) != k)
            continue;
        bool same = true;
        for (size_t j = 0; j < k && same; j++)
            same = a->tags[i][j] == t[j];
        if (same)
            return true;
    }
    a->tags[a->n]       = t;
    a->assertions[a->n] = assertions;
    a->n++;
    return true;
}

/* Computes the empty ways through `node` (post-order, explicit stack). */
mreg_errcode_t tre_match_empty(tre_mem_t *mem, tre_stack_t *stack, tre_ast_node_t *root, empty_alts **out)
{
    // To be called only for a nullable node whose subtree already has its nullable flags. Under
    // that condition a leaf reached here is a special one, and both sides of a catenation reached
    // here have at least one way.
    mreg_errcode_t status  = MREG_OK;
    size_t         bottom  = tre_stack_num_objects(stack);
    empty_alts    *result  = nullptr;
    static const int none[] = { -1 };
    // Each POST item finds in result what the subtree before it produced; NULL there means that a
    // union branch has no empty way.
    enum : int { ME_RECURSE = 0, ME_POST_UNION_LEFT, ME_POST_UNION, ME_POST_CAT_LEFT, ME_POST_CAT, ME_POST_ITER, ME_STORE };

    STACK_PUSH_PTR(root);
    STACK_PUSH_INT(ME_RECURSE);
    while (status == MREG_OK && tre_stack_num_objects(stack) > bottom) {
        int sym = tre_stack_pop_int(stack);
        switch (sym) {
            case ME_RECURSE: {
                auto *node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
                /* A subtree's empty ways do not depend on where it stands:
                 * each is worked out once, however many catenations ask. */
                if (node->empty != nullptr) {
                    result = node->empty;
                    break;
                }
                // Lies below the node's other work, so it runs last, when result holds the ways of
                // this very node.
                STACK_PUSH_PTR(node);
                STACK_PUSH_INT(ME_STORE);
                switch (node->type) {
                    case LITERAL: {
                        auto *lit = static_cast<tre_literal_t *>(node->obj);
                        result    = alts_new(mem, 1);
                        if (result == nullptr) {
                            status = MREG_ESPACE;
                            break;
                        }
                        // A tag leaf contributes its number, an assertion leaf its bits and a
                        // plain empty leaf neither.
                        int tag[2] = { -1, -1 };
                        int asrt   = 0;
                        if (lit->code_min == TAG && lit->code_max >= 0)
                            tag[0] = lit->code_max;
                        else if (lit->code_min == ASSERTION)
                            asrt = lit->code_max;
                        if (!alts_add(mem, result, tag, none, asrt))
                            status = MREG_ESPACE;
                        break;
                    }
                    case UNION: {
                        auto *uni = static_cast<tre_union_t *>(node->obj);
                        STACK_PUSH_PTR(uni);
                        STACK_PUSH_INT(ME_POST_UNION_LEFT);
                        // A branch that must consume something is not walked; the NULL tells the
                        // next step so.
                        if (uni->left->nullable) {
                            STACK_PUSH_PTR(uni->left);
                            STACK_PUSH_INT(ME_RECURSE);
                        } else {
                            result = nullptr;
                        }
                        break;
                    }
                    case CATENATION: {
                        auto *cat = static_cast<tre_catenation_t *>(node->obj);
                        STACK_PUSH_PTR(cat);
                        STACK_PUSH_INT(ME_POST_CAT_LEFT);
                        STACK_PUSH_PTR(cat->left);
                        STACK_PUSH_INT(ME_RECURSE);
                        break;
                    }
                    case ITERATION: {
                        auto *iter = static_cast<tre_iteration_t *>(node->obj);
                        if (iter->arg->nullable) {
                            STACK_PUSH_INT(iter->min == 0 ? 1 : 0);
                            STACK_PUSH_INT(ME_POST_ITER);
                            STACK_PUSH_PTR(iter->arg);
                            STACK_PUSH_INT(ME_RECURSE);
                        } else {
                            // The body has to consume something, so the repetition is nullable
                            // because its minimum is 0, and the way around it sets no tags.
                            result = alts_new(mem, 1);
                            if (result == nullptr || !alts_add(mem, result, none, none, 0))
                                status = MREG_ESPACE;
                        }
                        break;
                    }
                }
                break;
            }
            case ME_POST_UNION_LEFT: {
                auto *uni = static_cast<tre_union_t *>(tre_stack_pop_ptr(stack));
                STACK_PUSH_PTR(result);
                STACK_PUSH_INT(ME_POST_UNION);
                // The right branch matters only if the left has no empty way or its last one still
                // depends on an assertion. For "(|$)" the left way is free of conditions and the
                // right is not looked at.
                if (uni->right->nullable && (result == nullptr || result->assertions[result->n - 1] != 0)) {
                    STACK_PUSH_PTR(uni->right);
                    STACK_PUSH_INT(ME_RECURSE);
                } else {
                    result = nullptr;
                }
                break;
            }
            case ME_POST_UNION: {
                auto       *left  = static_cast<empty_alts *>(tre_stack_pop_ptr(stack));
                empty_alts *right = result;
                result            = alts_new(mem, MAX_EMPTY_ALTS);
                if (result == nullptr) {
                    status = MREG_ESPACE;
                    break;
                }
                for (int i = 0; left != nullptr && i < left->n; i++) {
                    if (!alts_add(mem, result, left->tags[i], none, left->assertions[i]))
                        status = MREG_ESPACE;
                }
                for (int i = 0; right != nullptr && i < right->n; i++) {
                    if (!alts_add(mem, result, right->tags[i], none, right->assertions[i]))
                        status = MREG_ESPACE;
                }
                break;
            }
            case ME_POST_CAT_LEFT: {
                auto *cat = static_cast<tre_catenation_t *>(tre_stack_pop_ptr(stack));
                STACK_PUSH_PTR(result);
                STACK_PUSH_INT(ME_POST_CAT);
                STACK_PUSH_PTR(cat->right);
                STACK_PUSH_INT(ME_RECURSE);
                break;
            }
            case ME_POST_CAT: {
                auto       *left  = static_cast<empty_alts *>(tre_stack_pop_ptr(stack));
                empty_alts *right = result;
                result            = alts_new(mem, MAX_EMPTY_ALTS);
                if (result == nullptr) {
                    status = MREG_ESPACE;
                    break;
                }
                // Each left way is combined with each right way, and both sets of assertions must
                // hold. With ways needing A or nothing on the left and B or nothing on the right,
                // the order is A and B, A, B, nothing.
                for (int i = 0; i < left->n; i++) {
                    for (int j = 0; j < right->n; j++) {
                        if (!alts_add(mem, result, left->tags[i], right->tags[j], left->assertions[i] | right->assertions[j]))
                            status = MREG_ESPACE;
                    }
                }
                break;
            }
            case ME_POST_ITER: {
                /* Through the body first, then (when it may be left out)
                 * around it. */
                bool        optional = tre_stack_pop_int(stack) != 0;
                empty_alts *body     = result;
                result           = alts_new(mem, MAX_EMPTY_ALTS);
                if (result == nullptr) {
                    status = MREG_ESPACE;
                    break;
                }
                for (int i = 0; i < body->n; i++) {
                    if (!alts_add(mem, result, body->tags[i], none, body->assertions[i]))
                        status = MREG_ESPACE;
                }
                // Offered last, so that skipping the body is chosen only when its own empty ways
                // are ruled out by their assertions.
                if (optional && !alts_add(mem, result, none, none, 0))
                    status = MREG_ESPACE;
                break;
            }
            case ME_STORE:
                // Later requests for this node are answered from the cache, which also keeps the
                // walk from repeating for each enclosing catenation.
                static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack))->empty = result;
                break;
        }
    }
    *out = result;
done:
    return status;
}

/* Fallback copies of position sets a compile may make in all. Each copy
 * grows later sets too, so without a bound patterns such as "(a|$?){16}"
 * would grow exponentially; past the budget only the preferred way is kept. */
constexpr size_t FALLBACK_ENTRY_BUDGET = 4096;

/* For each empty way: set1 with the way's tags and assertions added; then
 * set2 once. */
tre_pos_and_tags_t *set_union_alts(tre_mem_t *mem, const tre_pos_and_tags_t *set1, const tre_pos_and_tags_t *set2,
                                   const empty_alts *alts, size_t *budget)
{
    // The result is laid out as set1 for way 0, set1 for way 1 and so on, then set2. The order
    // carries the preference among ways. alts must hold at least one way.
    tre_pos_and_tags_t *out = tre_set_union(mem, set1, set2, alts->tags[0], alts->assertions[0]);
    size_t              s1  = 0;
    while (set1[s1].position >= 0)
        s1++;
    for (int i = 1; out != nullptr && i < alts->n; i++) {
        // Running out of budget is no error: the set built so far stays usable, with the remaining
        // fallback ways left out.
        if (s1 > *budget)
            break;
        *budget -= s1;
        /* Insert the next copy of set1 after the copies made so far. */
        tre_pos_and_tags_t *copy = tre_set_union(mem, set1, set2 + set_len(set2), alts->tags[i], alts->assertions[i]);
        if (copy == nullptr)
            return nullptr;
        // Copies made so far fill the first i * s1 elements. With s1 = 2, three elements in set2
        // and two ways, head is 2: two old elements, two new ones, then the three of set2, seven
        // in all.
        size_t head = static_cast<size_t>(i) * s1;
        size_t n    = 0;
        while (out[n].position >= 0)
            n++;
        auto *merged = static_cast<tre_pos_and_tags_t *>(tre_mem_alloc(mem, sizeof(tre_pos_and_tags_t) * (n + s1 + 1)));
        if (merged == nullptr)
            return nullptr;
        for (size_t k = 0; k < head; k++)
            merged[k] = out[k];
        for (size_t k = 0; k < s1; k++)
            merged[head + k] = copy[k];
        for (size_t k = head; k < n; k++)
            merged[s1 + k] = out[k];
        merged[n + s1]          = tre_pos_and_tags_t{ -1, 0, 0, nullptr, 0 };
        out                     = merged;
    }
    return out;
}

/* Sets of a chain of unions ("a|b|c|..." nests one union per "|"): every
 * union's sets are those of its left child followed by those of its right
 * child, so the whole chain's sets are its operands' sets in order. They are
 * built once for the outermost union; the unions inside it (whose only
 * reader is their parent union) get their nullable flag but no sets, which
 * keeps long alternations linear in time and memory. The operands' sets are
 * already computed. */
mreg_errcode_t union_chain_sets(tre_mem_t *mem, tre_stack_t *stack, tre_ast_node_t *top)
{
    mreg_errcode_t status = MREG_OK;
    size_t         bottom = tre_stack_num_objects(stack);
    size_t         nfirst = 0;
    size_t         nlast  = 0;
    /* An operand holding the only non-empty set (or any operand, when all
     * are empty) lends it to the chain; sets never change once made. */
    tre_pos_and_tags_t *first = nullptr;
    tre_pos_and_tags_t *last  = nullptr;
    // Number of operands with a non-empty first set; last_from does the same for last sets. Up to
    // one such operand means that its set can be lent without a copy.
    int                 first_from = 0;
    int                 last_from  = 0;

    /* Sizes and nullable flags (post-order), then the members (in order). */
    for (int pass = 0; pass < 2; pass++) {
        STACK_PUSH_PTR(top);
        STACK_PUSH_INT(0);
        while (tre_stack_num_objects(stack) > bottom) {
            bool  after = tre_stack_pop_int(stack) != 0;
            auto *node  = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
            if (node->type != UNION) {
                size_t nf = set_len(node->firstpos);
                size_t nl = set_len(node->lastpos);
                if (pass == 0) {
                    // The first non-empty set replaces an empty one taken earlier, and an empty
                    // one is taken only when nothing is held yet. Operands with 0, 2 and 0
                    // elements leave the pointer on the second and the counter at 1.
                    if (nf > 0 ? first_from++ == 0 : first == nullptr)
                        first = node->firstpos;
                    if (nl > 0 ? last_from++ == 0 : last == nullptr)
                        last = node->lastpos;
                } else {
                    // In the second pass nfirst is no longer a total but the index at which this
                    // operand's elements go.
                    if (first_from > 1)
                        std::copy(node->firstpos, node->firstpos + nf, first + nfirst);
                    if (last_from > 1)
                        std::copy(node->lastpos, node->lastpos + nl, last + nlast);
                }
                nfirst += nf;
                nlast += nl;
                continue;
            }
            auto *uni = static_cast<tre_union_t *>(node->obj);
            if (after) {
                // Runs after both children in the first pass, so their flags are final.
                node->nullable = uni->left->nullable || uni->right->nullable;
                continue;
            }
            // The flags are finished after the first pass; the second needs no return visit and
            // just copies in order.
            if (pass == 0) {
                STACK_PUSH_PTR(node);
                STACK_PUSH_INT(1);
            }
            STACK_PUSH_PTR(uni->right);
            STACK_PUSH_INT(0);
            STACK_PUSH_PTR(uni->left);
            STACK_PUSH_INT(0);
        }
        if (pass == 1)
            break;
        if (first_from <= 1 && last_from <= 1)
            break;
        if (first_from > 1) {
            first = static_cast<tre_pos_and_tags_t *>(tre_mem_alloc(mem, sizeof(tre_pos_and_tags_t) * (nfirst + 1)));
            // Returning directly is fine at this point because the walk has brought the stack back
            // to its starting height.
            if (first == nullptr)
                return MREG_ESPACE;
            first[nfirst] = tre_pos_and_tags_t{ -1, 0, 0, nullptr, 0 };
        }
        if (last_from > 1) {
            last = static_cast<tre_pos_and_tags_t *>(tre_mem_alloc(mem, sizeof(tre_pos_and_tags_t) * (nlast + 1)));
            if (last == nullptr)
                return MREG_ESPACE;
            last[nlast] = tre_pos_and_tags_t{ -1, 0, 0, nullptr, 0 };
        }
        // Turns the totals into write offsets for the second pass.
        nfirst = 0;
        nlast  = 0;
    }
    top->firstpos = first;
    top->lastpos  = last;
done:
    return status;
}

/* Computes nullable, first and last position sets of every node (post-order). */
mreg_errcode_t tre_compute_nfl(tre_mem_t *mem, tre_stack_t *stack, tre_ast_node_t *tree)
{
    // One budget for the whole tree, so many small catenations cannot together exceed it.
    size_t budget = FALLBACK_ENTRY_BUDGET;
    mreg_errcode_t status = MREG_OK;
    size_t         bottom = tre_stack_num_objects(stack);
    enum : int { NFL_RECURSE = 0, NFL_UNION_OPERAND, NFL_POST_UNION, NFL_POST_CATENATION, NFL_POST_ITERATION };

    STACK_PUSH_PTR(tree);
    STACK_PUSH_INT(NFL_RECURSE);
    while (status == MREG_OK && tre_stack_num_objects(stack) > bottom) {
        int   sym  = tre_stack_pop_int(stack);
        auto *node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
        switch (sym) {
            case NFL_RECURSE:
                switch (node->type) {
                    case LITERAL: {
                        auto *lit = static_cast<tre_literal_t *>(node->obj);
                        // Special leaves give empty sets. What they stand for is not lost:
                        // catenations collect their tags and assertions through tre_match_empty.
                        if (is_special(lit)) {
                            node->nullable = 1;
                            node->firstpos = tre_set_empty(mem);
                            node->lastpos  = tre_set_empty(mem);
                        } else {
                            node->nullable = 0;
                            node->firstpos = tre_set_one(mem, lit->position, lit->code_min, lit->code_max);
                            node->lastpos  = tre_set_one(mem, lit->position, lit->code_min, lit->code_max);
                        }
                        if (node->firstpos == nullptr || node->lastpos == nullptr)
                            status = MREG_ESPACE;
                        break;
                    }
                    case UNION: {
                        /* The operands of the whole chain first, then its
                         * sets at once. */
                        auto *uni = static_cast<tre_union_t *>(node->obj);
                        STACK_PUSH_PTR(node);
                        STACK_PUSH_INT(NFL_POST_UNION);
                        STACK_PUSH_PTR(uni->right);
                        STACK_PUSH_INT(NFL_UNION_OPERAND);
                        STACK_PUSH_PTR(uni->left);
                        STACK_PUSH_INT(NFL_UNION_OPERAND);
                        break;
                    }
                    case CATENATION: {
                        auto *cat = static_cast<tre_catenation_t *>(node->obj);
                        STACK_PUSH_PTR(node);
                        STACK_PUSH_INT(NFL_POST_CATENATION);
                        STACK_PUSH_PTR(cat->right);
                        STACK_PUSH_INT(NFL_RECURSE);
                        STACK_PUSH_PTR(cat->left);
                        STACK_PUSH_INT(NFL_RECURSE);
                        break;
                    }
                    case ITERATION: {
                        auto *iter = static_cast<tre_iteration_t *>(node->obj);
                        STACK_PUSH_PTR(node);
                        STACK_PUSH_INT(NFL_POST_ITERATION);
                        STACK_PUSH_PTR(iter->arg);
                        STACK_PUSH_INT(NFL_RECURSE);
                        break;
                    }
                }
                break;
            case NFL_UNION_OPERAND:
                // Passes through unions nested directly in a union without queuing a set
                // computation for them. A union below a catenation or an iteration is reached
                // through NFL_RECURSE instead and starts a chain of its own.
                if (node->type == UNION) {
                    auto *uni = static_cast<tre_union_t *>(node->obj);
                    STACK_PUSH_PTR(uni->right);
                    STACK_PUSH_INT(NFL_UNION_OPERAND);
                    STACK_PUSH_PTR(uni->left);
                    STACK_PUSH_INT(NFL_UNION_OPERAND);
                } else {
                    STACK_PUSH_PTR(node);
                    STACK_PUSH_INT(NFL_RECURSE);
                }
                break;
            case NFL_POST_UNION:
                status = union_chain_sets(mem, stack, node);
                break;
            case NFL_POST_ITERATION: {
                auto *iter     = static_cast<tre_iteration_t *>(node->obj);
                // Repeating does not change which characters can come first or last, so the sets
                // are those of the body; the loop back is added later as a transition.
                node->nullable = (iter->min == 0 || iter->arg->nullable) ? 1 : 0;
                node->firstpos = iter->arg->firstpos;
                node->lastpos  = iter->arg->lastpos;
                break;
            }
            case NFL_POST_CATENATION: {
                auto *cat      = static_cast<tre_catenation_t *>(node->obj);
                node->nullable = cat->left->nullable && cat->right->nullable;
                // If the left side can be empty, the right side's first positions can also start
                // the match, at the price of the tags and assertions on the way through the left.
                // For "a?b" the first set is b, then a.
                if (cat->left->nullable) {
                    empty_alts *alts = nullptr;
                    status           = tre_match_empty(mem, stack, cat->left, &alts);
                    if (status != MREG_OK)
                        break;
                    node->firstpos = set_union_alts(mem, cat->right->firstpos, cat->left->firstpos, alts, &budget);
                } else {
                    node->firstpos = cat->left->firstpos;
                }
                // The same at the other end: when the right side can be empty, the left side's
                // last positions can end the match and take on what the right side sets.
                if (cat->right->nullable) {
                    empty_alts *alts = nullptr;
                    status           = tre_match_empty(mem, stack, cat->right, &alts);
                    if (status != MREG_OK)
                        break;
                    node->lastpos = set_union_alts(mem, cat->left->lastpos, cat->right->lastpos, alts, &budget);
                } else {
                    node->lastpos = cat->right->lastpos;
                }
                if (node->firstpos == nullptr || node->lastpos == nullptr)
                    status = MREG_ESPACE;
                break;
            }
        }
    }
done:
    return status;
}

/* -- transitions ------------------------------------------------------------ */

bool same_tags(const int *a, const int *b)
{
    // Compares in order, so equal tags listed differently count as different.
    size_t n = tags_len(a);
    if (n != tags_len(b))
        return false;
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

/* Where the transitions go. With transitions NULL only counts[] is filled
 * (per source position, how many transitions it gets). */
struct trans_builder {
    tnfa_transition *transitions;
    // In the counting run the number of transitions per source position; in the filling run it
    // starts again at zero and serves as the write cursor.
    size_t          *counts;
    // Index of each position's first transition in the array, which is also how a state is
    // addressed.
    const size_t    *offs;
    /* The transitions' tag lists are carved from blocks chained at *blocks
     * (each block starts with the pointer to the next). */
    void   **blocks;
    // Next unused int of the newest block; left says how many follow.
    int     *cur;
    size_t   left;
    /* seen[tag] == stamp: the tag is already in the list being built. */
    uint32_t *seen;
    int       num_seen;
    // Raised for each list, which makes the old marks in seen stale without clearing the array.
    uint32_t  stamp;
};

// Many short lists share a block, so the automaton needs few allocations for them.
constexpr size_t TAG_BLOCK_INTS = 4096;

int *tag_list_alloc(trans_builder *b, size_t n)
{
    // What remains of the old block is given up. A request larger than the usual block gets one of
    // its own size, so the call works for any length.
    if (b->left < n) {
        size_t cap = n > TAG_BLOCK_INTS ? n : TAG_BLOCK_INTS;
        auto  *blk = static_cast<char *>(M_malloc(sizeof(void *) + cap * sizeof(int)));
        *reinterpret_cast<void **>(blk) = *b->blocks;
        *b->blocks                      = blk;
        b->cur                          = reinterpret_cast<int *>(blk + sizeof(void *));
        b->left                         = cap;
    }
    int *p = b->cur;
    b->cur += n;
    b->left -= n;
    return p;
}

/* Adds (or counts) the transitions from every position of p1 to every
 * position of p2. */
mreg_errcode_t tre_make_trans(const tre_pos_and_tags_t *p1, const tre_pos_and_tags_t *p2, trans_builder *b)
{
    /* Ranges of one bracket share a position: one transition does. Which
     * targets are skipped depends on p2 alone. */
    auto skipped = [](const tre_pos_and_tags_t *q, const tre_pos_and_tags_t *prev_q) {
        // The comparison is with the last target kept, so only neighbours are merged. The target's
        // code range does not matter here, because that range is tested on the transitions leaving
        // the target.
        return prev_q != nullptr && q->position == prev_q->position && q->assertions == prev_q->assertions &&
               same_tags(q->tags, prev_q->tags);
    };
    if (b->transitions == nullptr) {
        /* Counting: every source gets one transition per target kept. */
        size_t                    n2     = 0;
        const tre_pos_and_tags_t *prev_q = nullptr;
        // Must skip exactly the targets the filling run skips, or the groups would overlap or
        // leave gaps.
        for (const tre_pos_and_tags_t *q = p2; q->position >= 0; q++) {
            if (skipped(q, prev_q))
                continue;
            prev_q = q;
            n2++;
        }
        for (; p1->position >= 0; p1++)
            b->counts[p1->position] += n2;
        return MREG_OK;
    }
    for (; p1->position >= 0; p1++) {
        const size_t i = tags_len(p1->tags);
        const tre_pos_and_tags_t *prev_q = nullptr;
        for (const tre_pos_and_tags_t *q = p2; q->position >= 0; q++) {
            if (skipped(q, prev_q))
                continue;
            prev_q = q;
            /* counts[] holds how many transitions each group has so far. */
            tnfa_transition *trans = b->transitions + b->offs[p1->position] + b->counts[p1->position]++;
            // A state stands for a character about to be consumed: the transition leaves p1 when
            // the character lies in p1's range, and arrives at q, whose own range is tested next.
            // Ranges of one bracket give separate transitions from the same state.
            trans->code_min        = p1->code_min;
            trans->code_max        = p1->code_max;
            trans->state           = b->transitions + b->offs[q->position];
            trans->state_id        = q->position;
            trans->assertions      = p1->assertions | q->assertions;
            trans->tags            = nullptr;

            const size_t j = tags_len(q->tags);
            if (i + j == 0)
                continue;
            /* p1's tags, then q's; each tag once (all are set to the same
             * offset when the transition is taken, so a repeat adds
             * nothing). */
            int *list = tag_list_alloc(b, i + j + 1);
            size_t l  = 0;
            b->stamp++;
            for (size_t k = 0; k < i + j; k++) {
                const int tag = k < i ? p1->tags[k] : q->tags[k - i];
                // The bound keeps the index within seen; a tag outside it would be listed without
                // a check for repeats.
                if (tag >= 0 && tag < b->num_seen) {
                    if (b->seen[tag] == b->stamp)
                        continue;
                    b->seen[tag] = b->stamp;
                }
                list[l++] = tag;
            }
            list[l] = -1;
            /* Hand back what the repeats left unused. */
            b->cur -= i + j - l;
            b->left += i + j - l;
            trans->tags = list;
        }
    }
    return MREG_OK;
}

/* Walks the tree in pre-order adding the transitions of catenations and
 * unbounded iterations. */
mreg_errcode_t tre_ast_to_tnfa(tre_stack_t *stack, tre_ast_node_t *tree, trans_builder *b)
{
    mreg_errcode_t status = MREG_OK;
    size_t         bottom = tre_stack_num_objects(stack);
    STACK_PUSH_PTR(tree);
    while (status == MREG_OK && tre_stack_num_objects(stack) > bottom) {
        auto *node = static_cast<tre_ast_node_t *>(tre_stack_pop_ptr(stack));
        switch (node->type) {
            case LITERAL:
                break;
            case UNION: {
                auto *uni = static_cast<tre_union_t *>(node->obj);
                STACK_PUSH_PTR(uni->right);
                STACK_PUSH_PTR(uni->left);
                break;
            }
            case CATENATION: {
                auto *cat = static_cast<tre_catenation_t *>(node->obj);
                // Any position that can end the left side is linked to any position that can start
                // the right side.
                status    = tre_make_trans(cat->left->lastpos, cat->right->firstpos, b);
                STACK_PUSH_PTR(cat->right);
                STACK_PUSH_PTR(cat->left);
                break;
            }
            case ITERATION: {
                auto *iter = static_cast<tre_iteration_t *>(node->obj);
                // An unbounded repetition links its ends back to its starts. One with a maximum of
                // 1 needs no link, and larger bounds have been expanded by now.
                if (iter->max == -1)
                    status = tre_make_trans(iter->arg->lastpos, iter->arg->firstpos, b);
                STACK_PUSH_PTR(iter->arg);
                break;
            }
        }
    }
done:
    return status;
}

#undef STACK_PUSH_INT
#undef STACK_PUSH_PTR

// Accepts NULL, as an automaton may well have no table.
void free_dfa(tnfa_dfa *d)
{
    if (d == nullptr)
        return;
    M_free(d->next);
    M_free(d->accept);
    M_free(d);
}

/* Work the table may cost: a fixed allowance plus a share per transition of
 * the automaton, so that building it never costs more than the rest of the
 * compile. One unit is one transition looked at or one set member hashed,
 * compared or stored. */
constexpr size_t DFA_WORK_BASE           = 16384;
// An automaton with 1000 transitions may spend 16384 + 8000 = 24384 units.
constexpr size_t DFA_WORK_PER_TRANSITION = 8;

/* Subset construction over the ASCII code points. Gives up (no table) when
 * the automaton has assertions or lazy repetitions, needs more than
 * DFA_MAX_STATES states, or would take more than its work budget.
 *
 * Bytes that lie on the same side of every transition's range boundaries
 * behave alike, so each table state looks at one byte per such class; sets
 * already made are found through a hash of their members. */
tnfa_dfa *build_dfa(const tnfa *t)
{
    // A table state is only a set of NFA states, with no room for the lazy pairs or for whether an
    // assertion holds, hence these early exits.
    if (t->num_minimals > 0)
        return nullptr;
    for (const tnfa_transition *tr = t->initial; tr->state != nullptr; tr++) {
        if (tr->assertions != 0)
            return nullptr;
    }
    for (size_t i = 0; i < t->num_transitions; i++) {
        if (t->transitions[i].state != nullptr && t->transitions[i].assertions != 0)
            return nullptr;
    }

    /* Byte classes: runs of bytes between range boundaries. */
    bool cut[DFA_SYMBOLS + 1] = {};
    // Makes the first byte start a class, so the class number below cannot become -1.
    cut[0]                    = true;
    // A range cuts at its first byte and just behind its last. With "[a-z]" as the only range the
    // cuts are at 97 and 123, giving the classes 0-96, 97-122 and 123 upward.
    for (size_t i = 0; i < t->num_transitions; i++) {
        const tnfa_transition &tr = t->transitions[i];
        if (tr.state == nullptr)
            continue;
        if (tr.code_min >= 0 && tr.code_min < DFA_SYMBOLS)
            cut[tr.code_min] = true;
        if (tr.code_max >= -1 && tr.code_max < DFA_SYMBOLS - 1)
            cut[tr.code_max + 1] = true;
    }
    uint8_t class_of[DFA_SYMBOLS];
    // First byte of each class, tried in place of all the others.
    int     class_rep[DFA_SYMBOLS];
    int     nclasses = 0;
    for (int c = 0; c < DFA_SYMBOLS; c++) {
        if (cut[c])
            class_rep[nclasses++] = c;
        class_of[c] = static_cast<uint8_t>(nclasses - 1);
    }

    const size_t budget   = DFA_WORK_BASE + DFA_WORK_PER_TRANSITION * t->num_transitions;
    size_t       work     = 0;
    // NFA states are named by the offset of their transition group, the same value that tr->state
    // minus the array start gives.
    const int    final_id = static_cast<int>(t->final - t->transitions);
    // Twice as many slots as states leaves some free, so a search ends at an empty slot. The
    // masking below needs the number to be a power of two.
    constexpr int HASH_SLOTS = DFA_MAX_STATES * 2;

    /* Members of every state's set, one after the other. */
    size_t set_cap  = 256;
    size_t set_used = 0;
    auto  *setbuf   = static_cast<int *>(M_malloc(sizeof(int) * set_cap));
    auto  *set_off  = static_cast<size_t *>(M_malloc(sizeof(size_t) * DFA_MAX_STATES));
    auto  *sizes    = static_cast<int *>(M_malloc(sizeof(int) * DFA_MAX_STATES));
    auto  *hashes   = static_cast<uint32_t *>(M_malloc(sizeof(uint32_t) * DFA_MAX_STATES));
    auto  *slots    = static_cast<int *>(M_malloc(sizeof(int) * HASH_SLOTS));
    auto  *next     = static_cast<int32_t *>(M_malloc(sizeof(int32_t) * DFA_SYMBOLS * DFA_MAX_STATES));
    auto  *accept   = static_cast<uint8_t *>(M_malloc_zero(DFA_MAX_STATES));
    // mark[g] equal to the current stamp means that g is already in the set being built. This
    // removes duplicates and keeps work_set within num_states entries.
    auto  *mark     = static_cast<int *>(M_malloc(sizeof(int) * (t->num_transitions + 1)));
    auto  *work_set = static_cast<int *>(M_malloc(sizeof(int) * static_cast<size_t>(t->num_states) + sizeof(int)));
    for (size_t i = 0; i <= t->num_transitions; i++)
        mark[i] = -1;
    for (int i = 0; i < HASH_SLOTS; i++)
        slots[i] = -1;
    int  stamp   = 0;
    int  nstates = 0;
    bool ok      = true;

    /* Adds the set in work_set (n members) as a state, or finds it; -2 when
     * the table would grow too large. */
    auto intern = [&](int n) -> int {
        // Sorting gives a set one spelling, so the same members found in another order hash and
        // compare as equal.
        std::sort(work_set, work_set + n);
        uint32_t h = 2166136261u;
        for (int k = 0; k < n; k++)
            h = (h ^ static_cast<uint32_t>(work_set[k])) * 16777619u;
        work += static_cast<size_t>(n);
        size_t slot = h & (HASH_SLOTS - 1);
        for (; slots[slot] >= 0; slot = (slot + 1) & (HASH_SLOTS - 1)) {
            int d = slots[slot];
            // Hash and size are compared first, and the members only when both agree.
            if (hashes[d] == h && sizes[d] == n) {
                work += static_cast<size_t>(n);
                if (std::equal(work_set, work_set + n, setbuf + set_off[d]))
                    return d;
            }
        }
        if (nstates >= DFA_MAX_STATES)
            return -2;
        // The buffer doubles until the new set fits and may move; offsets are stored instead of
        // pointers so that they survive this.
        if (set_used + static_cast<size_t>(n) > set_cap) {
            size_t ncap = set_cap * 2;
            while (ncap < set_used + static_cast<size_t>(n))
                ncap *= 2;
            auto *nb = static_cast<int *>(M_malloc(sizeof(int) * ncap));
            M_mem_copy(nb, setbuf, sizeof(int) * set_used);
            M_free(setbuf);
            setbuf  = nb;
            set_cap = ncap;
        }
        std::copy(work_set, work_set + n, setbuf + set_used);
        set_off[nstates] = set_used;
        set_used += static_cast<size_t>(n);
        sizes[nstates]  = n;
        hashes[nstates] = h;
        slots[slot]     = nstates;
        // A set accepts if the end marker's state is among its members.
        for (int k = 0; k < n; k++)
            accept[nstates] = accept[nstates] || work_set[k] == final_id;
        return nstates++;
    };

    int n = 0;
    stamp++;
    for (const tnfa_transition *tr = t->initial; tr->state != nullptr; tr++) {
        int g = static_cast<int>(tr->state - t->transitions);
        if (mark[g] != stamp) {
            mark[g]       = stamp;
            work_set[n++] = g;
        }
    }
    // The start set is interned first and therefore becomes table state 0.
    intern(n);
    int32_t target[DFA_SYMBOLS];
    // nstates grows while the loop runs, because intern adds the sets it has not seen. The loop
    // ends when the last state added has had its row filled.
    for (int d = 0; d < nstates && ok; d++) {
        for (int k = 0; k < nclasses; k++) {
            const int c = class_rep[k];
            n           = 0;
            stamp++;
            // Fetched again for each class, since intern may have moved the buffer in the round
            // before.
            const int *set = setbuf + set_off[d];
            for (int m = 0; m < sizes[d]; m++) {
                const tnfa_transition *tr = t->transitions + set[m];
                for (; tr->state != nullptr; tr++) {
                    if (tr->code_min > c || tr->code_max < c)
                        continue;
                    int g = static_cast<int>(tr->state - t->transitions);
                    if (mark[g] != stamp) {
                        mark[g]       = stamp;
                        work_set[n++] = g;
                    }
                }
                // Counts the transitions passed and the terminator.
                work += static_cast<size_t>(tr - (t->transitions + set[m])) + 1;
            }
            // -1 marks a byte on which no member can move on.
            target[k] = -1;
            if (n > 0) {
                target[k] = intern(n);
                if (target[k] == -2) {
                    ok = false;
                    break;
                }
            }
            // Checked after each class, so the budget can be exceeded by the cost of one class at
            // most.
            if (work > budget) {
                ok = false;
                break;
            }
        }
        if (!ok)
            break;
        // Spreads the result of each class to its bytes; a row then holds one entry per byte and a
        // lookup is next[state * DFA_SYMBOLS + byte].
        for (int c = 0; c < DFA_SYMBOLS; c++)
            next[d * DFA_SYMBOLS + c] = target[class_of[c]];
    }

    tnfa_dfa *dfa = nullptr;
    if (ok) {
        dfa          = static_cast<tnfa_dfa *>(M_malloc_zero(sizeof(tnfa_dfa)));
        dfa->nstates = nstates;
        // The working arrays are sized for the largest table; the copies keep only the rows in
        // use.
        dfa->next    = static_cast<int32_t *>(M_memdup(next, sizeof(int32_t) * DFA_SYMBOLS * static_cast<size_t>(nstates)));
        dfa->accept  = static_cast<uint8_t *>(M_memdup(accept, static_cast<size_t>(nstates)));
    }
    // Released whether or not a table was built; in the latter case the result is still NULL.
    M_free(setbuf);
    M_free(set_off);
    M_free(sizes);
    M_free(hashes);
    M_free(slots);
    M_free(next);
    M_free(accept);
    M_free(mark);
    M_free(work_set);
    return dfa;
}

// Also used on an automaton that a failed compile left half built. The structure is zeroed when
// made, so parts not reached yet are NULL.
void free_tnfa(tnfa *t)
{
    if (t == nullptr)
        return;
    free_dfa(t->dfa);
    M_free(t->transitions);
    while (t->tag_blocks != nullptr) {
        // The link sits in the block's first bytes and has to be read before the block is freed.
        void *next = *static_cast<void **>(t->tag_blocks);
        M_free(t->tag_blocks);
        t->tag_blocks = next;
    }
    if (t->initial != nullptr) {
        // Initial transitions own their tag lists as separate copies. Those of the main array lie
        // in the blocks above and are not freed one by one.
        for (tnfa_transition *tr = t->initial; tr->state != nullptr; tr++)
            M_free(tr->tags);
        M_free(t->initial);
    }
    if (t->submatch_data != nullptr) {
        M_free(t->submatch_data);
    }
    M_free(t->tag_directions);
    M_free(t->minimal_tags);
    M_free(t);
}

// Runs the stages in order: parse, count and place tags, expand repetitions, compute the sets,
// count and fill the transitions, build the table. The three pointer parameters hand scratch
// arrays to mregcomp, which frees them whichever return is taken.
mreg_errcode_t compile(re_pattern_buffer *preg, const char *pattern, int cflags, tre_mem_t *mem, tre_stack_t *stack,
                       int **pos_map, size_t **counts, size_t **offs)
{
    tre_parse_ctx_t ctx;
    M_mem_set(&ctx, 0, sizeof(ctx));
    ctx.mem    = mem;
    ctx.stack  = stack;
    ctx.s      = pattern;
    ctx.start  = pattern;
    ctx.cflags = cflags;

    mreg_errcode_t err = tre_parse(&ctx);
    if (err != MREG_OK)
        return err;
    tre_ast_node_t *tree = ctx.n;

    auto *t = static_cast<tnfa *>(M_malloc_zero(sizeof(tnfa)));
    // Stored at once, so that mregcomp can free the automaton when a later stage fails.
    preg->value       = t;
    // Group 0 is not counted: "(a)(b)" leaves submatch_id at 3 and reports 2.
    preg->re_nsub     = static_cast<uint64_t>(ctx.submatch_id - 1);
    t->num_submatches = ctx.submatch_id;
    // Taken from the parser and not from the argument, as a leading "(?...)" may have changed the
    // flags.
    t->cflags         = ctx.cflags;

    /* Tags: count, then place. */
    err = tre_add_tags(nullptr, stack, tree, t);
    if (err != MREG_OK)
        return err;
    size_t ntags      = static_cast<size_t>(t->num_tags);
    // One more than the tags placed, because the end of the match is tag number ntags.
    t->tag_directions = static_cast<int *>(M_malloc(sizeof(int) * (ntags + 1)));
    for (size_t i = 0; i <= ntags; i++)
        t->tag_directions[i] = -1;
    // Two ints per pair and a -1 behind the last.
    t->minimal_tags  = static_cast<int *>(M_malloc_zero(sizeof(int) * (ntags * 2 + 3)));
    t->submatch_data = static_cast<submatch_data *>(M_malloc_zero(sizeof(submatch_data) * static_cast<size_t>(ctx.submatch_id)));
    err = tre_add_tags(mem, stack, tree, t);
    if (err != MREG_OK)
        return err;

    int pos_map_len = 0;
    // Has to follow tag insertion: the copies then carry the same tag numbers, and a group inside
    // a repetition keeps one pair of tags however often it is copied.
    err             = tre_expand_ast(mem, stack, tree, &ctx.position, pos_map, &pos_map_len);
    if (err != MREG_OK)
        return err;

    /* The end marker: its position is the final state. */
    tre_ast_node_t *end_marker = tre_ast_new_literal(mem, 0, 0, ctx.position++);
    tree                       = end_marker != nullptr ? tre_ast_new_catenation(mem, tree, end_marker) : nullptr;
    if (tree == nullptr)
        return MREG_ESPACE;

    err = tre_compute_nfl(mem, stack, tree);
    if (err != MREG_OK)
        return err;

    size_t npos = static_cast<size_t>(ctx.position);
    *counts     = static_cast<size_t *>(M_malloc_zero(sizeof(size_t) * npos));
    *offs       = static_cast<size_t *>(M_malloc_zero(sizeof(size_t) * npos));
    trans_builder tb{};
    tb.counts = *counts;
    tb.blocks = &t->tag_blocks;
    // First run, with no transitions array set, so it only counts.
    err       = tre_ast_to_tnfa(stack, tree, &tb);
    if (err != MREG_OK)
        return err;
    size_t add = 0;
    for (size_t i = 0; i < npos; i++) {
        (*offs)[i] = add;
        // Each group gets one slot more than it has transitions. For counts 2, 0 and 3 the offsets
        // are 0, 3 and 4 and the total is 8. The counts are cleared because the second run uses
        // them as cursors.
        add += (*counts)[i] + 1;
        (*counts)[i] = 0;
        if (add > MAX_TRANSITIONS)
            return MREG_ESPACE;
    }
    // Zeroed memory turns the spare slot of each group into its terminator, a transition whose
    // state is NULL.
    t->transitions     = static_cast<tnfa_transition *>(M_malloc_zero(sizeof(tnfa_transition) * (add + 1)));
    t->num_transitions = add;
    tb.transitions     = t->transitions;
    tb.offs            = *offs;
    tb.num_seen        = t->num_tags;
    tb.seen            = static_cast<uint32_t *>(M_malloc_zero(sizeof(uint32_t) * static_cast<size_t>(t->num_tags + 1)));
    err                = tre_ast_to_tnfa(stack, tree, &tb);
    // Freed before the error is looked at, so that neither outcome leaks it.
    M_free(tb.seen);
    if (err != MREG_OK)
        return err;

    size_t ninit = 0;
    for (const tre_pos_and_tags_t *p = tree->firstpos; p->position >= 0; p++)
        ninit++;
    // The extra zeroed entry ends the list.
    t->initial = static_cast<tnfa_transition *>(M_malloc_zero(sizeof(tnfa_transition) * (ninit + 1)));
    size_t i   = 0;
    for (const tre_pos_and_tags_t *p = tree->firstpos; p->position >= 0; p++, i++) {
        // Starting puts the matcher in front of the first character, so these entries lead to the
        // states that will test it. Their tags and assertions are those met before anything is
        // consumed.
        t->initial[i].state    = t->transitions + (*offs)[p->position];
        t->initial[i].state_id = p->position;
        t->initial[i].code_min = p->code_min;
        t->initial[i].code_max = p->code_max;
        if (p->tags != nullptr) {
            size_t n = 0;
            while (p->tags[n] >= 0)
                n++;
            // The set's own list lies in the pool, which is gone when mregcomp returns, so the
            // automaton needs its own copy with the -1 included.
            t->initial[i].tags = static_cast<int *>(M_memdup(p->tags, sizeof(int) * (n + 1)));
        }
        t->initial[i].assertions = p->assertions;
    }
    // The last set holds just the end marker, so its first element is the final state.
    t->final      = t->transitions + (*offs)[tree->lastpos[0].position];
    // Includes positions left unused by expansion; they have no transitions.
    t->num_states = ctx.position;
    // NULL is a normal outcome and no error.
    t->dfa        = build_dfa(t);
    return MREG_OK;
}

} // namespace
} // namespace quarnix::re

namespace quarnix::re {

int mregcomp(re_pattern_buffer *preg, const char *pattern, int cflags)
{
    if (preg == nullptr || pattern == nullptr)
        return MREG_BADPAT;
    // Cleared first, so a failure at any later point leaves an empty result and not an old value.
    preg->value   = nullptr;
    preg->re_nsub = 0;

    tre_mem_t   *mem   = tre_mem_new();
    tre_stack_t *stack = tre_stack_new(512, 1024000, 128);
    int         *pos_map = nullptr;
    size_t      *counts  = nullptr;
    size_t      *offs    = nullptr;

    // Only the low four bits of cflags reach the compiler.
    mreg_errcode_t err = compile(preg, pattern, cflags & 0xF, mem, stack, &pos_map, &counts, &offs);

    // Scratch memory goes first, on success as well: the automaton holds no pointer into the pool,
    // the stack or these arrays.
    M_free(pos_map);
    M_free(counts);
    M_free(offs);
    tre_stack_destroy(stack);
    tre_mem_destroy(mem);
    if (err != MREG_OK) {
        // A failed compile leaves nothing for the caller to free, and mregfree on the result does
        // nothing.
        free_tnfa(preg->value);
        preg->value   = nullptr;
        preg->re_nsub = 0;
    }
    return err;
}

void mregfree(re_pattern_buffer *preg)
{
    if (preg == nullptr)
        return;
    free_tnfa(preg->value);
    // Clearing the pointer makes a second call harmless; the structure itself belongs to the
    // caller.
    preg->value = nullptr;
}

} // namespace quarnix::re
