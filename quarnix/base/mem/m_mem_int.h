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

M_END_IMPORTS

#endif
