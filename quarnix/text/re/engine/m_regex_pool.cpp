// Allocation pool and work stack of the regular-expression compiler.
#include "quarnix/text/re/engine/m_regex_pool.hpp"

#include <quarnix/base/m_mem.h>

namespace quarnix::re {

// Provides the compiler's two kinds of storage: a pool that hands out pieces of larger blocks and
// releases them all together, and a growable stack of integers and pointers. Pool pieces are never
// freed singly and stay valid until the pool is destroyed. The stack does not record which kind an
// item is, so pops must mirror the pushes in reverse order.
struct tre_mem_block {
    tre_mem_block *next;
    void          *data;
};

tre_mem_t *tre_mem_new()
{
    // Zeroed fields mean no block and nothing left, so the first allocation creates a block.
    return static_cast<tre_mem_t *>(M_malloc_zero(sizeof(tre_mem_t)));
}

void *tre_mem_alloc(tre_mem_t *mem, size_t size)
{
    if (size == 0)
        size = 1;
    // This bound keeps both the rounding and the multiplication by 8 below from overflowing.
    if (size > SIZE_MAX / 16)
        return nullptr;
    // Rounding to 8 keeps later pieces aligned: 13 becomes 16.
    size = (size + 7) & ~static_cast<size_t>(7);
    if (mem->left < size) {
        // A request of 200 gives a 1600-byte block, while 104 would give 832 and so gets 1024. The
        // unused tail of the previous block is abandoned.
        size_t block_size = size * 8 > 1024 ? size * 8 : 1024;
        /* One compile may hold at most this much in its pool. */
        if (mem->total + block_size > TRE_MEM_MAX_TOTAL)
            return nullptr;
        /* Large compiles take bigger blocks as they go (up to 1 MiB), so
         * they need few of them. */
        size_t grow = mem->total / 2 < (static_cast<size_t>(1) << 20) ? mem->total / 2 : static_cast<size_t>(1) << 20;
        // With 10000 bytes already held, the block grows to 5000. If that would break the limit,
        // the smaller size is kept.
        if (grow > block_size && mem->total + grow <= TRE_MEM_MAX_TOTAL)
            block_size = grow;
        mem->total += block_size;
        auto  *b          = static_cast<tre_mem_block *>(M_malloc(sizeof(tre_mem_block)));
        b->data           = M_malloc(block_size);
        b->next           = mem->blocks;
        mem->blocks       = b;
        mem->ptr          = static_cast<char *>(b->data);
        mem->left         = block_size;
    }
    void *p = mem->ptr;
    mem->ptr += size;
    mem->left -= size;
    return p;
}

void *tre_mem_calloc(tre_mem_t *mem, size_t size)
{
    void *p = tre_mem_alloc(mem, size);
    if (p != nullptr)
        M_mem_set(p, 0, size);
    return p;
}

void tre_mem_destroy(tre_mem_t *mem)
{
    if (mem == nullptr)
        return;
    while (mem->blocks != nullptr) {
        tre_mem_block *b = mem->blocks;
        mem->blocks      = b->next;
        M_free(b->data);
        M_free(b);
    }
    M_free(mem);
}

tre_stack_t *tre_stack_new(size_t size, size_t max_size, size_t increment)
{
    auto *s      = static_cast<tre_stack_t *>(M_malloc_zero(sizeof(tre_stack_t)));
    s->size      = size;
    s->max_size  = max_size;
    s->increment = increment;
    s->stack     = static_cast<tre_stack_item *>(M_malloc(sizeof(tre_stack_item) * size));
    return s;
}

void tre_stack_destroy(tre_stack_t *s)
{
    if (s == nullptr)
        return;
    M_free(s->stack);
    M_free(s);
}

static bool push(tre_stack_t *s, tre_stack_item item)
{
    if (s->ptr >= s->size) {
        if (s->size >= s->max_size)
            return false;
        /* Grow geometrically (at least by the step) so deep patterns do not
         * copy the stack over and over. */
        size_t new_size = s->size + (s->size > s->increment ? s->size : s->increment);
        if (new_size > s->max_size)
            new_size = s->max_size;
        s->stack = static_cast<tre_stack_item *>(M_realloc(s->stack, sizeof(tre_stack_item) * new_size));
        s->size  = new_size;
    }
    s->stack[s->ptr++] = item;
    return true;
}

bool tre_stack_push_int(tre_stack_t *s, int value)
{
    tre_stack_item item;
    item.i = value;
    return push(s, item);
}

bool tre_stack_push_ptr(tre_stack_t *s, void *value)
{
    tre_stack_item item;
    item.p = value;
    return push(s, item);
}

int tre_stack_pop_int(tre_stack_t *s)
{
    // There is no check for an empty stack; the caller must have an integer on top.
    return s->stack[--s->ptr].i;
}

void *tre_stack_pop_ptr(tre_stack_t *s)
{
    return s->stack[--s->ptr].p;
}

} // namespace quarnix::re
