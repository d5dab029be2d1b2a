// Guarded allocation: every block carries an 8-byte size header in front of
// the caller's bytes so that M_free can check it and wipe the whole block.
//
// Blocks of 128 KiB and more (with their header) are mapped on their own,
// so that their memory goes back to the system when they are freed: left to
// the C library, blocks of this size come from its heap once a few of them
// were freed (its threshold for mapping rises to the largest block freed),
// and what they leave there stays with the process after they are all gone.
// Large blocks (4 MiB and more) are mapped 2 MiB aligned and offered huge
// pages: the first write to each freshly
// mapped page costs a fault, and such faults were most of the time spent
// copying a large block. A large block grows by moving its pages (mremap)
// rather than by copying them, so nothing of its old place is left to wipe
// (under ThreadSanitizer, which does not follow mremap, by a copy to a new
// mapping and an unmap of the old one, likewise leaving nothing behind).
// Freed, the pages it wrote are wiped and its mapping kept for the next
// large block. Whether a block is mapped follows from its recorded size;
// M_realloc never makes a block smaller, M_mem_shrink does (a mapped block
// that stays mapped gives its pages past the new end back where it is).
#include <quarnix/base/m_mem.h>

#include <atomic>
#include <cstdint>
#if defined(__GLIBC__)
#  include <malloc.h>
#endif
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quarnix/base/mem/m_mem_int.h"

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define M_MEM_ASAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define M_MEM_ASAN 1
#endif
#ifdef M_MEM_ASAN
#  include <sanitizer/asan_interface.h>
#endif
#if defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define M_MEM_TSAN 1
#  endif
#endif
#if defined(__SANITIZE_THREAD__)
#  define M_MEM_TSAN 1
#endif

namespace {

constexpr size_t HDR_LEN = 8;
constexpr size_t MAX_ERRORCBS = 13;

// Bytes of the mapped blocks in use (headers included), for tests and
// benchmarks: the C library's own counts do not see them.
std::atomic<size_t> mapped_in_use{0};
// The most they were since the last reset.
std::atomic<size_t> mapped_peak{0};

void mapped_add(size_t n)
{
    size_t now  = mapped_in_use.fetch_add(n, std::memory_order_relaxed) + n;
    size_t peak = mapped_peak.load(std::memory_order_relaxed);
    while (now > peak && !mapped_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// Slot 0 is the built-in last resort; later slots are packed registrations.
M_malloc_error_cb errorcbs[MAX_ERRORCBS] = { M_malloc_error };
size_t errorcbs_cnt = 1;

// Test hook: sees the wiped block just before it goes back to the system.
void (*release_hook)(const void *block, size_t total_len) = nullptr;
// Test hook: takes the place of free() for wiped blocks.
void (*system_release)(void *block) = nullptr;

void fatal(const char *msg)
{
    ssize_t rv = write(STDERR_FILENO, msg, strlen(msg));
    (void)rv;
    abort();
}

constexpr size_t HUGE_LEN = 2U * 1024 * 1024;
constexpr size_t MAP_MIN  = 2 * HUGE_LEN;
// Blocks from this size up to MAP_MIN are mapped page by page, without
// huge pages (one would take 2 MiB of memory for a block of a few pages).
constexpr size_t MID_MIN  = 128U * 1024;
constexpr size_t PAGE_LEN = 4096;

// Under AddressSanitizer every block stays with the system allocator: the
// sanitizer checks accesses to its blocks and finds pointers held in them.
#ifdef M_MEM_ASAN
bool is_mapped(size_t) { return false; }
#else
// Pages of another size than PAGE_LEN leave the blocks below MAP_MIN to the
// C library.
bool small_pages()
{
    static const bool yes = sysconf(_SC_PAGESIZE) == static_cast<long>(PAGE_LEN);
    return yes;
}
bool is_mapped(size_t total) { return total >= MAP_MIN || (total >= MID_MIN && small_pages()); }
#endif

// Length of the mapping of a mapped block of `total` bytes.
size_t map_len(size_t total)
{
    if (total < MAP_MIN)
        return (total + PAGE_LEN - 1) & ~(PAGE_LEN - 1);
    return (total + HUGE_LEN - 1) & ~(HUGE_LEN - 1);
}

void offer_huge_pages(void *p, size_t len)
{
#ifdef MADV_HUGEPAGE
    if (len >= MAP_MIN)
        (void)madvise(p, len, MADV_HUGEPAGE);
#else
    (void)p;
    (void)len;
#endif
}

// A zero-filled mapping of map_len(total) bytes, a large one starting on a
// 2 MiB boundary.
void *map_block(size_t total)
{
    if (total > SIZE_MAX - 2 * HUGE_LEN)
        return nullptr;
    size_t len  = map_len(total);
    if (len < MAP_MIN) {
        void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return m == MAP_FAILED ? nullptr : m;
    }
    size_t span = len + HUGE_LEN;
    void  *m    = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    auto   base  = reinterpret_cast<uintptr_t>(m);
    auto   start = (base + HUGE_LEN - 1) & ~static_cast<uintptr_t>(HUGE_LEN - 1);
    size_t head  = start - base;
    if (head > 0)
        munmap(m, head);
    if (span - head > len)
        munmap(reinterpret_cast<void *>(start + len), span - head - len);
    offer_huge_pages(reinterpret_cast<void *>(start), len);
    return reinterpret_cast<void *>(start);
}

// Moves the len bytes of a mapping to a mapping of new_len bytes (larger),
// the old one gone; MAP_FAILED (the old one kept) when the system refuses.
// ThreadSanitizer does not see mremap: the pages would arrive with the
// history of whatever was mapped at their new place before, and leave their
// own behind at the old one, so a race on a moved block could be missed and
// accesses ordered by a lock reported as races. There a move is a new
// mapping, a copy and an unmap, which it does see; the block and its
// contents are the same.
void *move_map(void *addr, size_t len, size_t new_len)
{
#ifdef M_MEM_TSAN
    void *now = map_block(new_len);
    if (now == nullptr)
        return MAP_FAILED;
    memcpy(now, addr, len);
    munmap(addr, len);
    return now;
#else
    return mremap(addr, len, new_len, MREMAP_MAYMOVE);
#endif
}

// Mappings of freed large blocks, wiped, kept for the next large blocks:
// pages this process wrote are written again at the cost of a copy, where
// fresh ones each cost a fault. They are handed to the kernel as free to
// take back whenever it needs memory (MADV_FREE: until then they stay, with
// the wipe's bytes; taken back, they read as zero). Bounded in number and
// bytes, the oldest going first.
constexpr size_t KEEP_SLOTS = 16;
constexpr size_t KEEP_MAX   = 256U * 1024 * 1024;

struct kept_map {
    void  *addr;
    size_t len;
};

pthread_mutex_t keep_lock = PTHREAD_MUTEX_INITIALIZER;
kept_map        kept[KEEP_SLOTS];
size_t          kept_cnt   = 0;
size_t          kept_bytes = 0;

void keep_unlock() { pthread_mutex_unlock(&keep_lock); }

// Held across a fork, so that a child never finds it taken by a thread it
// does not have.
void keep_acquire()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork([] { pthread_mutex_lock(&keep_lock); }, keep_unlock, keep_unlock); });
    pthread_mutex_lock(&keep_lock);
}

void keep_remove(size_t i)
{
    kept_bytes -= kept[i].len;
    for (size_t j = i; j + 1 < kept_cnt; j++)
        kept[j] = kept[j + 1];
    kept_cnt--;
}

// Keeps a mapping, or unmaps it when it is larger than all that is kept. A
// freed block's mapping is kept as the newest; a remainder (given: already
// handed to the kernel as free) as the oldest, the first to go.
void keep_map(void *addr, size_t len, bool given)
{
    if (len > KEEP_MAX) {
        munmap(addr, len);
        return;
    }
#ifdef MADV_FREE
    if (!given)
        (void)madvise(addr, len, MADV_FREE);
#else
    (void)given;
#endif
    kept_map drop[KEEP_SLOTS];
    size_t   ndrop = 0;
    keep_acquire();
    while (kept_cnt > 0 && (kept_cnt == KEEP_SLOTS || kept_bytes + len > KEEP_MAX)) {
        drop[ndrop++] = kept[0];
        keep_remove(0);
    }
    if (given) {
        for (size_t j = kept_cnt; j > 0; j--)
            kept[j] = kept[j - 1];
        kept[0] = {addr, len};
    } else {
        kept[kept_cnt] = {addr, len};
    }
    kept_cnt++;
    kept_bytes += len;
    keep_unlock();
    for (size_t i = 0; i < ndrop; i++)
        munmap(drop[i].addr, drop[i].len);
}

// Pages in memory among the first len bytes of a mapping.
size_t resident_pages(void *addr, size_t len)
{
    constexpr size_t PAGE = 4096;
    unsigned char    vec[HUGE_LEN / PAGE];
    size_t           n = 0;
    if (static_cast<size_t>(sysconf(_SC_PAGESIZE)) != PAGE)
        return 0;
    for (size_t off = 0; off < len; off += HUGE_LEN) {
        size_t step = len - off < HUGE_LEN ? len - off : HUGE_LEN;
        if (mincore(static_cast<unsigned char *>(addr) + off, step, vec) != 0)
            return n;
        for (size_t i = 0; i < (step + PAGE - 1) / PAGE; i++)
            n += vec[i] & 1;
    }
    return n;
}

// A kept mapping made exactly len bytes long, or NULL: of those long enough
// the one with the most of those bytes still in memory (the newest on a
// tie), else the longest one grown (the part added is fresh).
void *take_kept(size_t len)
{
    keep_acquire();
    if (kept_cnt == 0) {
        keep_unlock();
        return nullptr;
    }
    size_t best      = kept_cnt;
    size_t best_warm = 0;
    for (size_t i = kept_cnt; i > 0; i--) {
        if (kept[i - 1].len < len)
            continue;
        size_t warm = resident_pages(kept[i - 1].addr, len);
        if (best == kept_cnt || warm > best_warm) {
            best      = i - 1;
            best_warm = warm;
        }
    }
    if (best == kept_cnt) {
        best = 0;
        for (size_t i = 1; i < kept_cnt; i++) {
            if (kept[i].len > kept[best].len)
                best = i;
        }
    }
    kept_map m = kept[best];
    keep_remove(best);
    keep_unlock();
    if (m.len > len) {
        // What is left over stays kept (it is already given as free).
        unsigned char *rest = static_cast<unsigned char *>(m.addr) + len;
        if (m.len - len >= MID_MIN)
            keep_map(rest, m.len - len, true);
        else
            munmap(rest, m.len - len);
    } else if (m.len < len) {
        void *grown = move_map(m.addr, m.len, len);
        if (grown == MAP_FAILED) {
            munmap(m.addr, m.len);
            return nullptr;
        }
        m.addr = grown;
        offer_huge_pages(m.addr, len);
    }
    return m.addr;
}

// Sets *zeroed when the memory is known to be all zero.
void *sys_alloc(size_t total, bool *zeroed)
{
    *zeroed = false;
    if (!is_mapped(total))
        return malloc(total);
    if (total <= SIZE_MAX - 2 * HUGE_LEN) {
        void *p = take_kept(map_len(total));
        if (p != nullptr)
            return p;
    }
    *zeroed = true;
    return map_block(total);
}

void sys_release(void *raw, size_t total)
{
    if (is_mapped(total))
        keep_map(raw, map_len(total), false);
    else
        free(raw);
}

} // namespace

extern "C" size_t M_mem_mapped_in_use(void)
{
    return mapped_in_use.load(std::memory_order_relaxed);
}

extern "C" size_t M_mem_mapped_peak(bool reset)
{
    size_t peak = mapped_peak.load(std::memory_order_relaxed);
    if (reset)
        mapped_peak.store(mapped_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return peak;
}

extern "C" void M_mem_set_release_hook(void (*hook)(const void *block, size_t total_len))
{
    release_hook = hook;
}

extern "C" void M_mem_set_system_release(void (*release)(void *block))
{
    system_release = release;
}

bool M_malloc_error(void)
{
    fatal("********OUT OF MEMORY*********\n");
    return false;
}

static void *alloc_int(size_t size, bool *zeroed)
{
    if (size == 0 || size > SIZE_MAX - HDR_LEN)
        return nullptr;

    size_t next_slot = errorcbs_cnt;
    for (;;) {
        auto *raw = static_cast<unsigned char *>(sys_alloc(size + HDR_LEN, zeroed));
        if (raw != nullptr) {
            if (is_mapped(size + HDR_LEN))
                mapped_add(size + HDR_LEN);
            uint64_t hdr = size;
            memcpy(raw, &hdr, HDR_LEN);
            return raw + HDR_LEN;
        }
        // Give the callbacks their chance, newest first; each one runs at
        // most once for this request.
        bool retry = false;
        while (next_slot > 0) {
            M_malloc_error_cb cb = errorcbs[--next_slot];
            if (cb != nullptr && cb()) {
                retry = true;
                break;
            }
        }
        if (!retry)
            return nullptr;
    }
}

void *M_malloc(size_t size)
{
    bool zeroed = false;
    return alloc_int(size, &zeroed);
}

void *M_malloc_zero(size_t size)
{
    // A freshly mapped block is zero already: its pages are not touched here.
    bool  zeroed = false;
    void *p      = alloc_int(size, &zeroed);
    if (p != nullptr && !zeroed)
        memset(p, 0, size);
    return p;
}

// Overwrites a block with 0xFF. Pages of a mapped block that were never
// written hold nothing to wipe (and would only be brought in to be
// overwritten): the wipe skips them, a 2 MiB step at a time.
static void wipe_pages(unsigned char *raw, size_t total);

static void wipe(unsigned char *raw, size_t total)
{
    if (!is_mapped(total)) {
        memset(raw, 0xFF, total);
        return;
    }
    wipe_pages(raw, total);
}

// The pages in memory of total bytes from raw (page aligned).
static void wipe_pages(unsigned char *raw, size_t total)
{
    const size_t  page  = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    unsigned char vec[HUGE_LEN / 4096];
    for (size_t off = 0; off < total; off += HUGE_LEN) {
        size_t step  = total - off < HUGE_LEN ? total - off : HUGE_LEN;
        size_t pages = (step + page - 1) / page;
        if (page > 4096 || mincore(raw + off, step, vec) != 0) {
            memset(raw + off, 0xFF, step);
            continue;
        }
        for (size_t i = 0; i < pages; i++) {
            if ((vec[i] & 1) == 0)
                continue;
            size_t from = i * page;
            size_t to   = from + page < step ? from + page : step;
            memset(raw + off + from, 0xFF, to - from);
        }
    }
}

static size_t block_size(const void *ptr)
{
    uint64_t hdr;
    memcpy(&hdr, static_cast<const unsigned char *>(ptr) - HDR_LEN, HDR_LEN);
    return static_cast<size_t>(hdr);
}

void M_free(void *ptr)
{
    if (ptr == nullptr)
        return;
    if (reinterpret_cast<uintptr_t>(ptr) == UINTPTR_MAX)
        fatal("M_free(): invalid pointer address\n");

    unsigned char *raw = static_cast<unsigned char *>(ptr) - HDR_LEN;
#ifdef M_MEM_ASAN
    // Under AddressSanitizer a freed block is poisoned rather than left with
    // its wiped header; report it the same way as any other double free.
    if (__asan_address_is_poisoned(raw))
        fatal("M_free(): double-free or corrupt memory\n");
#endif
    uint64_t hdr;
    memcpy(&hdr, raw, HDR_LEN);
    if (hdr == 0 || hdr == UINT64_MAX || hdr > SIZE_MAX - HDR_LEN)
        fatal("M_free(): double-free or corrupt memory\n");

    size_t total = static_cast<size_t>(hdr) + HDR_LEN;
    if (is_mapped(total))
        mapped_in_use.fetch_sub(total, std::memory_order_relaxed);
    wipe(raw, total);
    // Make the wipe observable so the compiler cannot drop it as a dead store.
    __asm__ __volatile__("" : : "r"(raw) : "memory");
    if (release_hook != nullptr)
        release_hook(raw, total);
    if (system_release != nullptr)
        system_release(raw);
    else
        sys_release(raw, total);
}

// A mapped block grown by moving its pages to a larger mapping: the bytes
// are not copied and no copy is left behind. NULL when the system refuses.
static void *grow_mapped(void *ptr, size_t old_size, size_t new_size)
{
    unsigned char *raw = static_cast<unsigned char *>(ptr) - HDR_LEN;
    size_t         ol  = map_len(old_size + HDR_LEN);
    if (new_size > SIZE_MAX - HDR_LEN - 2 * HUGE_LEN)
        return nullptr;
    size_t nl  = map_len(new_size + HDR_LEN);
    void  *now = raw;
    if (nl != ol) {
        now = move_map(raw, ol, nl);
        if (now == MAP_FAILED)
            return nullptr;
        offer_huge_pages(now, nl);
    }
    uint64_t hdr = new_size;
    memcpy(now, &hdr, HDR_LEN);
    mapped_add(new_size - old_size);
    return static_cast<unsigned char *>(now) + HDR_LEN;
}

static void *realloc_int(void *ptr, size_t size, bool zero)
{
    if (ptr == nullptr)
        return zero ? M_malloc_zero(size) : M_malloc(size);
    if (size == 0) {
        M_free(ptr);
        return nullptr;
    }
    size_t old_size = block_size(ptr);
    size_t new_size = size > old_size ? size : old_size;
    if (is_mapped(old_size + HDR_LEN) && system_release == nullptr) {
        void *grown = grow_mapped(ptr, old_size, new_size);
        if (grown != nullptr) {
            if (zero && new_size > old_size)
                memset(static_cast<unsigned char *>(grown) + old_size, 0, new_size - old_size);
            return grown;
        }
    }
    void *p = M_malloc(new_size);
    if (p == nullptr)
        return nullptr;
    memcpy(p, ptr, old_size);
    if (zero && new_size > old_size)
        memset(static_cast<unsigned char *>(p) + old_size, 0, new_size - old_size);
    M_free(ptr);
    return p;
}

// Wipes the pages in memory of a byte range of a mapped block (the pages
// never written hold nothing).
static void wipe_range(unsigned char *from, size_t len)
{
    const uintptr_t page  = PAGE_LEN;
    auto            start = reinterpret_cast<uintptr_t>(from);
    uintptr_t       end   = start + len;
    // The partial first page is in memory if anything was written there:
    // wiped as it is; whole pages by their residence.
    uintptr_t first_full = (start + page - 1) & ~(page - 1);
    if (first_full > end)
        first_full = end;
    if (first_full > start)
        memset(from, 0xFF, first_full - start);
    if (end > first_full)
        wipe_pages(reinterpret_cast<unsigned char *>(first_full), end - first_full);
}

void *M_mem_shrink(void *ptr, size_t size)
{
    if (ptr == nullptr || size == 0)
        return ptr;
    size_t old_size = block_size(ptr);
    if (size >= old_size)
        return ptr;
    size_t old_total = old_size + HDR_LEN;
    size_t new_total = size + HDR_LEN;
    if (is_mapped(old_total) && is_mapped(new_total) && system_release == nullptr) {
        auto  *raw = static_cast<unsigned char *>(ptr) - HDR_LEN;
        size_t ol  = map_len(old_total);
        size_t nl  = map_len(new_total);
        // What stays mapped past the new end is wiped; the pages past the
        // mapping's new end leave the process (the system clears them).
        wipe_range(raw + new_total, nl - new_total);
        if (nl < ol)
            munmap(raw + nl, ol - nl);
        uint64_t hdr = size;
        memcpy(raw, &hdr, HDR_LEN);
        mapped_in_use.fetch_sub(old_size - size, std::memory_order_relaxed);
        return ptr;
    }
    void *p = M_malloc(size);
    if (p == nullptr)
        return ptr;
    memcpy(p, ptr, size);
    M_free(ptr);
    return p;
}

extern "C" void M_mem_give_back(void)
{
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

void *M_realloc(void *ptr, size_t size)
{
    return realloc_int(ptr, size, false);
}

void *M_realloc_zero(void *ptr, size_t size)
{
    return realloc_int(ptr, size, true);
}

void *M_memdup(const void *src, size_t len)
{
    return M_memdup_max(src, len, len);
}

void *M_memdup_max(const void *src, size_t len, size_t min_alloc_len)
{
    if (src == nullptr) {
        if (len > 0)
            return nullptr;
        return M_malloc(min_alloc_len);
    }
    size_t size = len > min_alloc_len ? len : min_alloc_len;
    void *p = M_malloc(size);
    if (p != nullptr && len > 0)
        memcpy(p, src, len);
    return p;
}

bool M_malloc_register_errorcb(M_malloc_error_cb cb)
{
    if (cb == nullptr || errorcbs_cnt >= MAX_ERRORCBS)
        return false;
    errorcbs[errorcbs_cnt++] = cb;
    return true;
}

bool M_malloc_deregister_errorcb(M_malloc_error_cb cb)
{
    if (cb == nullptr || errorcbs_cnt <= 1)
        return false;
    for (size_t i = 1; i < errorcbs_cnt; i++) {
        if (errorcbs[i] != cb)
            continue;
        for (size_t j = i; j + 1 < errorcbs_cnt; j++)
            errorcbs[j] = errorcbs[j + 1];
        errorcbs[--errorcbs_cnt] = nullptr;
        return true;
    }
    return false;
}

void M_malloc_clear_errorcb(void)
{
    for (size_t i = 1; i < MAX_ERRORCBS; i++)
        errorcbs[i] = nullptr;
    errorcbs_cnt = 1;
}

/* -- byte ranges ----------------------------------------------------------- */

void *M_mem_copy(void *dst, const void *src, size_t len)
{
    return M_mem_move(dst, src, len);
}

void *M_mem_move(void *dst, const void *src, size_t len)
{
    if (dst == nullptr || src == nullptr || len == 0)
        return dst;
    memmove(dst, src, len);
    return dst;
}

void *M_mem_set(void *dst, int c, size_t len)
{
    if (dst == nullptr || len == 0)
        return nullptr;
    memset(dst, c, len);
    return dst;
}

// Accumulates differences over the whole range, then decides once.
static bool ct_equal(const unsigned char *a, const unsigned char *b, size_t len)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < len; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    __asm__ __volatile__("" : "+r"(diff));
    return diff == 0;
}

bool M_mem_eq(const void *m1, const void *m2, size_t len)
{
    if (m1 == m2)
        return true;
    if (m1 == nullptr || m2 == nullptr)
        return false;
    return ct_equal(static_cast<const unsigned char *>(m1), static_cast<const unsigned char *>(m2), len);
}

int M_mem_cmpsort(const void *m1, size_t size1, const void *m2, size_t size2)
{
    if (m1 == m2 || (size1 == 0 && size2 == 0))
        return 0;
    if (m1 == nullptr)
        return -1;
    if (m2 == nullptr)
        return 1;
    if (size1 != size2)
        return size1 < size2 ? -1 : 1;
    int r = memcmp(m1, m2, size1);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

void *M_mem_chr(const void *m, unsigned char b, size_t n)
{
    if (m == nullptr || n == 0)
        return nullptr;
    return const_cast<void *>(memchr(m, b, n));
}

void *M_mem_mem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len)
{
    if (haystack == nullptr || haystack_len == 0)
        return nullptr;
    if (needle == nullptr || needle_len == 0)
        return const_cast<void *>(haystack);
    if (needle_len > haystack_len)
        return nullptr;

    const auto *h = static_cast<const unsigned char *>(haystack);
    const auto *n = static_cast<const unsigned char *>(needle);
    const unsigned char *end = h + (haystack_len - needle_len) + 1;
    const unsigned char *pos = h;
    while (pos < end) {
        const void *c = memchr(pos, n[0], static_cast<size_t>(end - pos));
        if (c == nullptr)
            return nullptr;
        const auto *cand = static_cast<const unsigned char *>(c);
        if (cand == n || ct_equal(cand, n, needle_len))
            return const_cast<unsigned char *>(cand);
        pos = cand + 1;
    }
    return nullptr;
}

void *M_mem_rmem(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len)
{
    if (haystack == nullptr || haystack_len == 0)
        return nullptr;
    if (needle == nullptr || needle_len == 0)
        return const_cast<void *>(haystack);
    if (needle_len > haystack_len)
        return nullptr;

    const auto *h = static_cast<const unsigned char *>(haystack);
    const auto *n = static_cast<const unsigned char *>(needle);
    for (size_t i = haystack_len - needle_len + 1; i-- > 0;) {
        if (h + i == n || ct_equal(h + i, n, needle_len))
            return const_cast<unsigned char *>(h + i);
    }
    return nullptr;
}

bool M_mem_mempos(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len, size_t *idx)
{
    const void *p = M_mem_mem(haystack, haystack_len, needle, needle_len);
    if (p == nullptr)
        return false;
    if (idx != nullptr)
        *idx = static_cast<size_t>(static_cast<const unsigned char *>(p) - static_cast<const unsigned char *>(haystack));
    return true;
}

bool M_mem_contains(const void *haystack, size_t haystack_len, const void *needle, size_t needle_len)
{
    return M_mem_mem(haystack, haystack_len, needle, needle_len) != nullptr;
}

size_t M_mem_count(const void *s, size_t s_len, unsigned char b)
{
    if (s == nullptr)
        return 0;
    const auto *p = static_cast<const unsigned char *>(s);
    size_t cnt = 0;
    for (size_t i = 0; i < s_len; i++)
        cnt += (p[i] == b);
    return cnt;
}

bool M_mem_swap_bytes(unsigned char *s, size_t s_len, size_t idx1, size_t idx2)
{
    if (s == nullptr || idx1 >= s_len || idx2 >= s_len)
        return false;
    unsigned char t = s[idx1];
    s[idx1] = s[idx2];
    s[idx2] = t;
    return true;
}
