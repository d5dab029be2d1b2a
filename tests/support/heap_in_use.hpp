// Bytes of heap in use by the process, to check that input cannot make the
// library allocate far more than its size. Under a sanitizer its allocator
// counts; otherwise glibc's.
#ifndef TESTS_SUPPORT_HEAP_IN_USE_HPP
#define TESTS_SUPPORT_HEAP_IN_USE_HPP

#include <cstddef>

#include "support/sanitizer_build.hpp"

#if defined(TESTS_ASAN_BUILD) || defined(TESTS_TSAN_BUILD)
#define TESTS_HEAP_SANITIZER 1
#endif

#ifdef TESTS_HEAP_SANITIZER
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

inline size_t heap_in_use()
{
#ifdef TESTS_HEAP_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

#endif
