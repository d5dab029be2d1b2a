// Allocation pool and work stack of the regular-expression compiler.
#ifndef QUARNIX_TEXT_RE_ENGINE_M_REGEX_POOL_HPP
#define QUARNIX_TEXT_RE_ENGINE_M_REGEX_POOL_HPP

#include <quarnix/base/m_defs.h>

namespace quarnix::re {

/* Pool: requests are padded to multiples of 8 bytes and carved from blocks
 * of at least 1024 bytes; everything is released at once. */
struct tre_mem_block;
struct tre_mem_t {
    tre_mem_block *blocks;
    char          *ptr;
    size_t         left;
    size_t         total; /* bytes held in blocks */
};

constexpr size_t TRE_MEM_MAX_TOTAL = static_cast<size_t>(64) << 20;

tre_mem_t *tre_mem_new();
void      *tre_mem_alloc(tre_mem_t *mem, size_t size);
void      *tre_mem_calloc(tre_mem_t *mem, size_t size);
void       tre_mem_destroy(tre_mem_t *mem);

/* Work stack of ints and pointers, growing by a fixed step up to a maximum. */
union tre_stack_item {
    int   i;
    void *p;
};

struct tre_stack_t {
    size_t          size;
    size_t          max_size;
    size_t          increment;
    size_t          ptr;
    tre_stack_item *stack;
};

tre_stack_t *tre_stack_new(size_t size, size_t max_size, size_t increment);
void         tre_stack_destroy(tre_stack_t *s);
bool         tre_stack_push_int(tre_stack_t *s, int value);
bool         tre_stack_push_ptr(tre_stack_t *s, void *value);
int          tre_stack_pop_int(tre_stack_t *s);
void        *tre_stack_pop_ptr(tre_stack_t *s);
inline size_t tre_stack_num_objects(const tre_stack_t *s) { return s->ptr; }

} // namespace quarnix::re

#endif
