/* Internal hooks of the memory layer (tests only). */
#ifndef QUARNIX_BASE_MEM_M_MEM_INT_H
#define QUARNIX_BASE_MEM_M_MEM_INT_H

#include <quarnix/base/m_defs.h>

M_BEGIN_IMPORTS

/* Called by M_free with the wiped block (header included) right before it is
 * released to the system allocator. NULL removes the hook. */
void M_mem_set_release_hook(void (*hook)(const void *block, size_t total_len));

/* Hands wiped blocks to release instead of the system allocator's free, so
 * that a test can keep a freed block from being reused. NULL restores free. */
void M_mem_set_system_release(void (*release)(void *block));

/* Bytes of the blocks the allocator mapped on its own (headers included)
 * that are in use: the C library's counts (mallinfo2) leave them out. */
size_t M_mem_mapped_in_use(void);
/* The most M_mem_mapped_in_use was since the last reset (reset: start again
 * from what is in use now). */
size_t M_mem_mapped_peak(bool reset);

/* The block made size bytes long (no longer than it is; its first size bytes
 * kept): a mapped block that stays mapped gives the pages past its new end
 * back to the system where it is, without a second block at any time;
 * another is moved to a block of that size. The block, or ptr unchanged
 * when there is no memory for the move. */
void *M_mem_shrink(void *ptr, size_t size);

/* Hands the free memory the C library's heap keeps (after many small blocks
 * were freed) back to the system. Takes time in proportion to that heap. */
void M_mem_give_back(void);

M_END_IMPORTS

#endif
