// Matcher: runs the tagged NFA over the subject in one left-to-right pass,
// keeping at most one path per state and choosing between paths that meet by
// their tag values (leftmost, then longest, then tag priorities).
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_utf8.h>

#include "quarnix/text/re/engine/m_regex_tnfa.hpp"

namespace quarnix::re {
namespace {

// Finds the leftmost match in a subject, or tests whether the whole subject is accepted, by moving
// a set of live states forward one code point at a time. Both walks share the cursor, the
// assertion test and a per-state stamp of the byte position last reached, which keeps a state from
// taking two slots in one step. The search also carries a tag array per path, from which the group
// offsets are computed at the end. In both, the cursor must advance before transitions are tried,
// because they consume prev and judge assertions against next.
bool is_word_char(uint32_t c)
{
    return c == '_' || (c != 0 && M_utf8_isalnum_cp(c));
}

// The cursor stands between two code points: prev ends at pos and next begins there. prev is 0 at
// the start of the subject and next is 0 at its end, so 0 doubles as the edge marker.
struct cursor {
    const char *subject;
    int64_t     pos;      /* byte offset of `next` */
    uint32_t    prev;
    uint32_t    next;
    int64_t     next_len; /* bytes of `next` */
    bool        newline;  /* multi-line */
};

/* Decodes the code point at pos; false on invalid UTF-8. */
bool decode_next(cursor *c)
{
    const char *s = c->subject + c->pos;
    // The terminator yields a zero length, so pos can never move beyond it.
    if (*s == '\0') {
        c->next     = 0;
        c->next_len = 0;
        return true;
    }
    uint32_t    cp   = 0;
    const char *next = nullptr;
    if (M_utf8_get_cp(s, &cp, &next) != M_UTF8_ERROR_SUCCESS)
        return false;
    c->next     = cp;
    c->next_len = next - s;
    return true;
}

/* True when one of the assertions FAILS between prev and next. */
bool assertions_fail(int assertions, const cursor *c)
{
    // Offset 0 is a line start in either mode. In multi-line mode so is the position after a
    // newline: in "a\nb" that is offset 2.
    if ((assertions & ASSERT_AT_BOL) && c->pos > 0 && !(c->newline && c->prev == '\n'))
        return true;
    if ((assertions & ASSERT_AT_EOL) && c->next != 0 && !(c->newline && c->next == '\n'))
        return true;
    bool wp = is_word_char(c->prev);
    bool wn = is_word_char(c->next);
    if ((assertions & ASSERT_AT_BOW) && (wp || !wn))
        return true;
    if ((assertions & ASSERT_AT_EOW) && (!wp || wn))
        return true;
    // Both ends of the subject count as word boundaries whatever character is there, even in an
    // empty subject. The negated test below mirrors this and fails at both ends.
    if ((assertions & ASSERT_AT_WB) && c->pos != 0 && c->next != 0 && wp == wn)
        return true;
    if ((assertions & ASSERT_AT_WB_NEG) && (c->pos == 0 || c->next == 0 || wp != wn))
        return true;
    return false;
}

/* True when t1 is preferred over t2. */
bool tag_order(int num_tags, const int *directions, const int64_t *t1, const int64_t *t2)
{
    // The first tag that differs decides. With directions minimize, maximize, tags {0, 3} beat {0,
    // 2}: the first pair ties and 3 > 2 wins the second. An unset tag is -1 and compares as the
    // smallest value. A full tie returns false, so the path already in place stays.
    for (int i = 0; i < num_tags; i++) {
        if (directions[i] == TAG_MINIMIZE) {
            if (t1[i] < t2[i])
                return true;
            if (t1[i] > t2[i])
                return false;
        } else {
            if (t1[i] > t2[i])
                return true;
            if (t1[i] < t2[i])
                return false;
        }
    }
    return false;
}

// One live path. Its tags pointer is exchanged with other slots and with the scratch array rather
// than copied, so each array must have exactly one holder at a time.
struct path {
    const tnfa_transition *state;
    int64_t               *tags;
};

// Stamp for one state. pos equal to the current position means the state already has a slot in the
// list being built; a smaller value makes tags stale, and it must not be followed.
struct reach_pos_t {
    int64_t  pos;
    int64_t **tags; /* the tags slot of the path that reached the state */
};

// Returns false on overflow, so a chain of these joined by || stops at the first size that does
// not fit.
bool mul_ok(size_t a, size_t b, size_t *out)
{
    return !__builtin_mul_overflow(a, b, out);
}

bool add_ok(size_t a, size_t b, size_t *out)
{
    return !__builtin_add_overflow(a, b, out);
}

} // namespace
} // namespace quarnix::re

namespace quarnix::re {

int mregexec(const re_pattern_buffer *preg, const char *string, size_t nmatch, regmatch_t pmatch[])
{
    if (preg == nullptr || preg->value == nullptr)
        return MREG_NOMATCH;
    if (string == nullptr)
        string = "";
    const tnfa *t = preg->value;

    // Without requested groups no tags are tracked, and the search can stop at the first match it
    // sees.
    const int    num_tags   = (nmatch > 0) ? t->num_tags : 0;
    const size_t nstates    = static_cast<size_t>(t->num_states);
    const size_t ntags      = static_cast<size_t>(num_tags);
    const size_t tags_bytes = ntags * sizeof(int64_t);

    /* One block: two path lists, the per-state table, tag arrays for every
     * path plus the scratch and match arrays. */
    size_t path_bytes;
    size_t reach_bytes;
    size_t tagpool_cnt;
    size_t tagpool_bytes;
    size_t total;
    // The extra element in each list holds the null state that ends it. For 3 states and 2 tags
    // the pool has (3 + 1) * 2 + 2 = 10 arrays of 16 bytes, 160 bytes in all.
    if (!mul_ok(nstates + 1, sizeof(path), &path_bytes) || !mul_ok(nstates, sizeof(reach_pos_t), &reach_bytes) ||
        !mul_ok(nstates + 1, 2, &tagpool_cnt) || !add_ok(tagpool_cnt, 2, &tagpool_cnt) ||
        !mul_ok(tagpool_cnt, tags_bytes, &tagpool_bytes) || !add_ok(path_bytes * 2, reach_bytes, &total) ||
        !add_ok(total, tagpool_bytes, &total)) {
        return MREG_ESPACE;
    }
    auto *block = static_cast<unsigned char *>(M_malloc(total > 0 ? total : 1));
    auto *reach      = reinterpret_cast<path *>(block);
    auto *reach_next = reinterpret_cast<path *>(block + path_bytes);
    auto *reach_pos  = reinterpret_cast<reach_pos_t *>(block + path_bytes * 2);
    auto *tagpool    = reinterpret_cast<int64_t *>(block + path_bytes * 2 + reach_bytes);

    // The lists take alternate arrays: with 3 states, reach owns 0, 2, 4, 6 and reach_next owns 1,
    // 3, 5, 7. That leaves 8 for tmp_tags and 9 for match_tags.
    for (size_t i = 0; i <= nstates; i++) {
        reach[i].tags      = tagpool + (i * 2) * ntags;
        reach_next[i].tags = tagpool + (i * 2 + 1) * ntags;
        reach[i].state     = nullptr;
        reach_next[i].state = nullptr;
    }
    int64_t *tmp_tags   = tagpool + (nstates + 1) * 2 * ntags;
    int64_t *match_tags = tmp_tags + ntags;
    for (size_t i = 0; i < nstates; i++) {
        // -1 lies below every position, so each state counts as not yet reached at offset 0.
        reach_pos[i].pos  = -1;
        reach_pos[i].tags = nullptr;
    }

    cursor c;
    c.subject  = string;
    c.pos      = 0;
    c.prev     = 0;
    c.next     = 0;
    c.next_len = 0;
    c.newline  = (t->cflags & MREG_NEWLINE) != 0;

    int64_t match_eo  = -1;
    bool    new_match = false;
    bool    bad_input = !decode_next(&c);
    path   *reach_next_i = reach_next;
    reach_next_i->state  = nullptr;

    while (!bad_input) {
        if (match_eo < 0) {
            /* No match yet: paths may start here. */
            for (const tnfa_transition *tr = t->initial; tr->state != nullptr; tr++) {
                // A state reached at this position by an older path keeps that path, because it
                // started earlier and a new start could not be further left.
                if (reach_pos[tr->state_id].pos >= c.pos)
                    continue;
                if (tr->assertions != 0 && assertions_fail(tr->assertions, &c))
                    continue;
                reach_next_i->state = tr->state;
                // Slots are reused between steps, so old tag values must be cleared before this
                // path's own are set.
                for (size_t i = 0; i < ntags; i++)
                    reach_next_i->tags[i] = -1;
                if (tr->tags != nullptr) {
                    for (const int *tag = tr->tags; *tag >= 0; tag++) {
                        if (*tag < num_tags)
                            reach_next_i->tags[*tag] = c.pos;
                    }
                }
                // Reaching the final state before consuming anything is an empty match at pos. It
                // is recorded, but with tags a longer one may still replace it.
                if (reach_next_i->state == t->final) {
                    match_eo  = c.pos;
                    new_match = true;
                    for (size_t i = 0; i < ntags; i++)
                        match_tags[i] = reach_next_i->tags[i];
                }
                reach_pos[tr->state_id].pos  = c.pos;
                reach_pos[tr->state_id].tags = &reach_next_i->tags;
                reach_next_i++;
            }
            reach_next_i->state = nullptr;
        } else if (num_tags == 0 || reach_next_i == reach_next) {
            break;
        }

        if (c.next == 0)
            break;

        /* Step over `next`. */
        c.prev = c.next;
        c.pos += c.next_len;
        // Invalid UTF-8 met here gives no match, even if one was recorded earlier. Bytes after the
        // point where the scan stops are not examined.
        if (!decode_next(&c)) {
            bad_input = true;
            break;
        }

        // The list just built becomes the source of this step, and the old source is overwritten.
        path *swap = reach;
        reach      = reach_next;
        reach_next = swap;

        /* A path that would keep a lazy repetition running longer than the
         * recorded match did is dropped. */
        if (t->num_minimals > 0 && new_match) {
            new_match    = false;
            reach_next_i = reach_next;
            for (path *ri = reach; ri->state != nullptr; ri++) {
                bool skip = false;
                // minimal_tags holds pairs of end tag and start tag, closed by a negative entry.
                // If path and match both have start 0 while the path's end is -1 and the match's
                // is 2, the path is dropped.
                for (int i = 0; t->minimal_tags[i] >= 0; i += 2) {
                    int end   = t->minimal_tags[i];
                    int start = t->minimal_tags[i + 1];
                    if (end >= num_tags) {
                        skip = true;
                        break;
                    }
                    if (ri->tags[start] == match_tags[start] && ri->tags[end] < match_tags[end]) {
                        skip = true;
                        break;
                    }
                }
                if (!skip) {
                    reach_next_i->state = ri->state;
                    // Survivors are packed into the other list by exchanging arrays, so the
                    // dropped paths' arrays stay available for later slots.
                    int64_t *tmp        = reach_next_i->tags;
                    reach_next_i->tags  = ri->tags;
                    ri->tags            = tmp;
                    reach_next_i++;
                }
            }
            reach_next_i->state = nullptr;
            swap                = reach;
            reach               = reach_next;
            reach_next          = swap;
        }

        reach_next_i = reach_next;
        for (path *ri = reach; ri->state != nullptr; ri++) {
            for (const tnfa_transition *tr = ri->state; tr->state != nullptr; tr++) {
                if (static_cast<int64_t>(tr->code_min) > static_cast<int64_t>(c.prev) ||
                    static_cast<int64_t>(tr->code_max) < static_cast<int64_t>(c.prev))
                    continue;
                if (tr->assertions != 0 && assertions_fail(tr->assertions, &c))
                    continue;

                // The tags go to scratch because the same path may follow several transitions, and
                // each must start from the unmodified values.
                for (size_t i = 0; i < ntags; i++)
                    tmp_tags[i] = ri->tags[i];
                if (tr->tags != nullptr) {
                    for (const int *tag = tr->tags; *tag >= 0; tag++) {
                        if (*tag < num_tags)
                            tmp_tags[*tag] = c.pos;
                    }
                }

                reach_pos_t *rp = &reach_pos[tr->state_id];
                // First arrival at this state in this step: it takes a new slot. The slot receives
                // the scratch array and gives its old one back as the next scratch. Since a state
                // gets at most one slot per position, the list cannot outgrow nstates entries plus
                // the end marker.
                if (rp->pos < c.pos) {
                    reach_next_i->state = tr->state;
                    int64_t *tmp        = reach_next_i->tags;
                    reach_next_i->tags  = tmp_tags;
                    tmp_tags            = tmp;
                    rp->pos             = c.pos;
                    rp->tags            = &reach_next_i->tags;
                    // Tag 0 is compared as the start of the match. With a match at 1 recorded, a
                    // later arrival whose tag 0 is 1 extends it, while one with 2 is refused.
                    // Without tags the first match stands.
                    if (reach_next_i->state == t->final &&
                        (match_eo == -1 || (num_tags > 0 && reach_next_i->tags[0] <= match_tags[0]))) {
                        match_eo  = c.pos;
                        new_match = true;
                        for (size_t i = 0; i < ntags; i++)
                            match_tags[i] = reach_next_i->tags[i];
                    }
                    reach_next_i++;
                } else if (tag_order(num_tags, t->tag_directions, tmp_tags, *rp->tags)) {
                    /* The new path wins over the one that got here first.
                     * At the final state it becomes the match only if it
                     * does not start later than the match recorded so far:
                     * the leftmost match must never be given up. */
                    int64_t *tmp = *rp->tags;
                    *rp->tags    = tmp_tags;
                    if (tr->state == t->final && (match_eo == -1 || tmp_tags[0] <= match_tags[0])) {
                        match_eo  = c.pos;
                        new_match = true;
                        for (size_t i = 0; i < ntags; i++)
                            match_tags[i] = tmp_tags[i];
                    }
                    tmp_tags = tmp;
                }
            }
        }
        reach_next_i->state = nullptr;
    }

    int result = (!bad_input && match_eo >= 0) ? MREG_OK : MREG_NOMATCH;

    if (result == MREG_OK && nmatch > 0) {
        size_t nsub = static_cast<size_t>(t->num_submatches);
        size_t i    = 0;
        if (t->num_tags == 0) {
            /* Nothing was tracked: only the (empty) whole match is known. */
            pmatch[0].rm_so = match_eo;
            pmatch[0].rm_eo = match_eo;
            i               = 1;
        } else {
            // The end tag's value is taken from match_eo rather than from the tag array. A group
            // with either side unset is reported as -1, -1.
            for (; i < nsub && i < nmatch; i++) {
                const submatch_data *sd = &t->submatch_data[i];
                int64_t so = (sd->so_tag == t->end_tag) ? match_eo : match_tags[sd->so_tag];
                int64_t eo = (sd->eo_tag == t->end_tag) ? match_eo : match_tags[sd->eo_tag];
                if (so == -1 || eo == -1)
                    so = eo = -1;
                pmatch[i].rm_so = so;
                pmatch[i].rm_eo = eo;
            }
            /* A group outside any of its enclosing groups took no part. */
            for (size_t k = 0; k < nsub && k < nmatch; k++) {
                /* Enclosing groups open earlier, so their slots are filled. */
                for (int j = t->submatch_data[k].parent; j >= 0; j = t->submatch_data[j].parent) {
                    const regmatch_t &p = pmatch[j];
                    // A group at 1..2 inside a parent at 3..5 is left over from an earlier round
                    // of the parent, so it is cleared. A parent at -1, -1 clears it too, as any
                    // end offset exceeds -1.
                    if (pmatch[k].rm_so < p.rm_so || pmatch[k].rm_eo > p.rm_eo)
                        pmatch[k].rm_so = pmatch[k].rm_eo = -1;
                }
            }
        }
        // Slots beyond the pattern's groups are set to -1, so the caller finds no stale offsets in
        // them.
        for (; i < nmatch; i++) {
            pmatch[i].rm_so = -1;
            pmatch[i].rm_eo = -1;
        }
    }

    M_free(block);
    return result;
}

/* Whether the automaton accepts the whole subject from offset 0. For an
 * automaton without lazy repetitions this is exactly "the reported match
 * starts at 0 and covers the subject": every match starting at 0 is the
 * leftmost, and one ending at the end is the longest. No tags are tracked. */
int mregexec_full(const re_pattern_buffer *preg, const char *string)
{
    if (preg == nullptr || preg->value == nullptr)
        return MREG_NOMATCH;
    if (string == nullptr)
        string = "";
    const tnfa  *t       = preg->value;
    const size_t nstates = static_cast<size_t>(t->num_states);

    if (t->dfa != nullptr) {
        /* ASCII subjects run through the deterministic table; anything else
         * takes the general walk below. */
        int                  st = 0;
        const unsigned char *p  = reinterpret_cast<const unsigned char *>(string);
        // The walk ends at the terminator, at a byte outside the table or in a dead state, which
        // is negative. A dead state rejects at once, since no further input can revive it.
        for (; *p != 0 && *p < DFA_SYMBOLS && st >= 0; p++)
            st = t->dfa->next[st * DFA_SYMBOLS + *p];
        if (st < 0)
            return MREG_NOMATCH;
        // If a byte outside the table stopped the loop, the state reached is discarded and the
        // walk below starts over from offset 0.
        if (*p == 0)
            return t->dfa->accept[st] ? MREG_OK : MREG_NOMATCH;
    }

    size_t list_bytes;
    size_t total;
    if (!mul_ok(nstates + 1, sizeof(const tnfa_transition *), &list_bytes) ||
        !mul_ok(nstates, sizeof(int64_t), &total) || !add_ok(total, list_bytes * 2, &total))
        return MREG_ESPACE;
    /* Small automata (the usual validators) work in a stack buffer. */
    alignas(8) unsigned char local[2048];
    auto *block      = total <= sizeof(local) ? local : static_cast<unsigned char *>(M_malloc(total > 0 ? total : 1));
    auto *reach      = reinterpret_cast<const tnfa_transition **>(block);
    auto *reach_next = reinterpret_cast<const tnfa_transition **>(block + list_bytes);
    auto *seen_at    = reinterpret_cast<int64_t *>(block + list_bytes * 2);
    for (size_t i = 0; i < nstates; i++)
        seen_at[i] = -1;

    cursor c;
    c.subject  = string;
    c.pos      = 0;
    c.prev     = 0;
    c.next     = 0;
    c.next_len = 0;
    c.newline  = (t->cflags & MREG_NEWLINE) != 0;

    int    result = MREG_NOMATCH;
    size_t n      = 0;
    if (decode_next(&c)) {
        for (const tnfa_transition *tr = t->initial; tr->state != nullptr; tr++) {
            // States enter only here, at offset 0, so a match beginning later is never considered.
            if (seen_at[tr->state_id] >= 0 || (tr->assertions != 0 && assertions_fail(tr->assertions, &c)))
                continue;
            seen_at[tr->state_id] = 0;
            reach_next[n++]       = tr->state;
        }
        bool bad_input = false;
        while (n > 0 && c.next != 0) {
            c.prev = c.next;
            c.pos += c.next_len;
            if (!decode_next(&c)) {
                bad_input = true;
                break;
            }
            const tnfa_transition **swap = reach;
            reach                        = reach_next;
            reach_next                   = swap;
            size_t live                  = n;
            n                            = 0;
            for (size_t i = 0; i < live; i++) {
                for (const tnfa_transition *tr = reach[i]; tr->state != nullptr; tr++) {
                    if (static_cast<int64_t>(tr->code_min) > static_cast<int64_t>(c.prev) ||
                        static_cast<int64_t>(tr->code_max) < static_cast<int64_t>(c.prev))
                        continue;
                    // Without tags two paths in the same state are interchangeable, so the later
                    // one is dropped with no comparison.
                    if (seen_at[tr->state_id] == c.pos)
                        continue;
                    if (tr->assertions != 0 && assertions_fail(tr->assertions, &c))
                        continue;
                    // The stamp is set only after the assertions hold; otherwise a failed
                    // transition would block another one that enters the same state under
                    // different assertions.
                    seen_at[tr->state_id] = c.pos;
                    reach_next[n++]       = tr->state;
                }
            }
        }
        // Being in the final state counts only when the input is used up. If the states died out
        // earlier, n is 0 and the loop finds nothing.
        if (!bad_input && c.next == 0) {
            for (size_t i = 0; i < n; i++) {
                if (reach_next[i] == t->final)
                    result = MREG_OK;
            }
        }
    }
    if (block != local)
        M_free(block);
    return result;
}

bool mreg_has_lazy(const re_pattern_buffer *preg)
{
    return preg != nullptr && preg->value != nullptr && preg->value->num_minimals > 0;
}

} // namespace quarnix::re
