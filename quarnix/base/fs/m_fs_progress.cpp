// Progress reports of copy, move and delete.
#include <quarnix/base/m_fs.h>

#include "quarnix/base/fs/m_fs_int.hpp"

using namespace quarnix::fs_int;

extern "C" {

// Zeroed memory leaves path null and the counters at 0, a state the getters and
// M_fs_progress_destroy can work with right away.
M_fs_progress_t *M_fs_progress_create(void)
{
    return static_cast<M_fs_progress_t *>(M_malloc_zero(sizeof(M_fs_progress_t)));
}

void M_fs_progress_destroy(M_fs_progress_t *p)
{
    if (p == nullptr)
        return;
    M_free(p->path);
    M_free(p);
}

// The path has to be freed before the fill, which would otherwise overwrite the last pointer to
// it. The object itself survives and can be filled again.
void M_fs_progress_clear(M_fs_progress_t *p)
{
    if (p == nullptr)
        return;
    M_free(p->path);
    M_mem_set(p, 0, sizeof(*p));
}

// The returned string belongs to p and is lost on the next M_fs_progress_set_path, clear or
// destroy; copy it to keep it longer.
const char *M_fs_progress_get_path(const M_fs_progress_t *p) { return p != nullptr ? p->path : nullptr; }
M_fs_type_t M_fs_progress_get_type(const M_fs_progress_t *p) { return p != nullptr ? p->type : M_FS_TYPE_UNKNOWN; }
// A null object reads as M_FS_ERROR_INVALID, so it cannot pass for a successful operation.
M_fs_error_t M_fs_progress_get_result(const M_fs_progress_t *p) { return p != nullptr ? p->result : M_FS_ERROR_INVALID; }
// The numeric getters return 0 for a null object, which looks the same as a counter that stands at
// 0.
uint64_t M_fs_progress_get_count_total(const M_fs_progress_t *p) { return p != nullptr ? p->count_total : 0; }
uint64_t M_fs_progress_get_count(const M_fs_progress_t *p) { return p != nullptr ? p->count : 0; }
uint64_t M_fs_progress_get_size_total(const M_fs_progress_t *p) { return p != nullptr ? p->size_total : 0; }
uint64_t M_fs_progress_get_size_total_progess(const M_fs_progress_t *p) { return p != nullptr ? p->size_total_progress : 0; }
uint64_t M_fs_progress_get_size_current(const M_fs_progress_t *p) { return p != nullptr ? p->size_current : 0; }
uint64_t M_fs_progress_get_size_current_progress(const M_fs_progress_t *p) { return p != nullptr ? p->size_current_progress : 0; }

void M_fs_progress_set_path(M_fs_progress_t *p, const char *path)
{
    if (p == nullptr)
        return;
    // Copying before freeing lets the caller pass the string that p already holds.
    char *copy = sdup(path);
    M_free(p->path);
    p->path = copy;
}

void M_fs_progress_set_type(M_fs_progress_t *p, M_fs_type_t type) { if (p != nullptr) p->type = type; }
void M_fs_progress_set_result(M_fs_progress_t *p, M_fs_error_t result) { if (p != nullptr) p->result = result; }
// The setters store what they get and do not compare it: nothing here keeps a count or size within
// its total, so that is up to the caller.
void M_fs_progress_set_count_total(M_fs_progress_t *p, uint64_t count) { if (p != nullptr) p->count_total = count; }
void M_fs_progress_set_count(M_fs_progress_t *p, uint64_t count) { if (p != nullptr) p->count = count; }
void M_fs_progress_set_size_total(M_fs_progress_t *p, uint64_t size) { if (p != nullptr) p->size_total = size; }
void M_fs_progress_set_size_total_progess(M_fs_progress_t *p, uint64_t size) { if (p != nullptr) p->size_total_progress = size; }
void M_fs_progress_set_size_current(M_fs_progress_t *p, uint64_t size) { if (p != nullptr) p->size_current = size; }
void M_fs_progress_set_size_current_progress(M_fs_progress_t *p, uint64_t size) { if (p != nullptr) p->size_current_progress = size; }

} // extern "C"
