#ifndef TESTS_SUPPORT_SANITIZER_BUILD_HPP
#define TESTS_SUPPORT_SANITIZER_BUILD_HPP

// Which sanitizer instruments this build, the same with either compiler:
// GCC defines __SANITIZE_*__, clang answers __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define TESTS_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESTS_ASAN_BUILD 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define TESTS_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTS_TSAN_BUILD 1
#endif
#endif

#endif
