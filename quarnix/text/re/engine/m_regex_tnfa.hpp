// Structures shared by the compiler and the matcher.
#ifndef QUARNIX_TEXT_RE_ENGINE_M_REGEX_TNFA_HPP
#define QUARNIX_TEXT_RE_ENGINE_M_REGEX_TNFA_HPP

#include "quarnix/text/re/engine/m_regex_int.h"

namespace quarnix::re {

enum : int {
    ASSERT_AT_BOL    = 1,
    ASSERT_AT_EOL    = 2,
    ASSERT_AT_BOW    = 16,
    ASSERT_AT_EOW    = 32,
    ASSERT_AT_WB     = 64,
    ASSERT_AT_WB_NEG = 128
};

enum tag_direction : int { TAG_MINIMIZE = 0, TAG_MAXIMIZE = 1 };

constexpr int32_t CODE_MAX = 0x10FFFF;

struct tnfa_transition {
    int32_t          code_min;
    int32_t          code_max;
    tnfa_transition *state;    /* target's transition group; NULL ends a group */
    int32_t          state_id;
    int             *tags;     /* ended by -1, or NULL */
    int              assertions;
};

struct submatch_data {
    int  so_tag;
    int  eo_tag;
    int  parent;  /* innermost enclosing group, -1 for none */
};

/* Deterministic table for whole-value checks of ASCII subjects, built when
 * the automaton has no assertions and no lazy repetitions. */
constexpr int DFA_SYMBOLS    = 128;
constexpr int DFA_MAX_STATES = 256;

struct tnfa_dfa {
    int32_t *next;   /* state * DFA_SYMBOLS + byte -> state, -1 when dead */
    uint8_t *accept; /* per state */
    int      nstates;
};

} // namespace quarnix::re

struct tnfa {
    quarnix::re::tnfa_transition *transitions;
    size_t                        num_transitions;
    quarnix::re::tnfa_transition *initial;
    quarnix::re::tnfa_transition *final;
    quarnix::re::submatch_data   *submatch_data;
    void                         *firstpos_chars; /* reserved */
    int                           num_submatches;
    int                          *tag_directions;
    int                          *minimal_tags;
    int                           num_tags;
    int                           num_minimals;
    int                           end_tag;
    int                           num_states;
    int                           cflags;
    quarnix::re::tnfa_dfa        *dfa; /* NULL when not built */
    void                         *tag_blocks; /* storage of the transitions' tag lists */
};

#endif
