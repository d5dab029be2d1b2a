// Large blocks that are filled at once right after allocation: offering
// their 2 MiB-aligned inner part to the kernel for huge pages turns hundreds
// of first-touch page faults into one per 2 MiB.
#ifndef QUARNIX_BASE_INTERNAL_M_HUGEPAGES_HPP
#define QUARNIX_BASE_INTERNAL_M_HUGEPAGES_HPP

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace quarnix {

inline void advise_huge_pages(void *p, size_t len)
{
#ifdef MADV_HUGEPAGE
    constexpr size_t HUGE = 2U * 1024 * 1024;
    if (p == nullptr || len < 2 * HUGE)
        return;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    uintptr_t end   = (reinterpret_cast<uintptr_t>(p) + len) & ~(HUGE - 1);
    if (end > start)
        (void)madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)len;
#endif
}

} // namespace quarnix

#endif
