// Attributes of new threads.
#include <quarnix/thread/m_thread.h>

#include "quarnix/thread/m_thread_int.hpp"

extern "C" {

// Builds and edits the settings object that describes a thread before it is started.
// M_thread_attr_create makes sure a thread model is installed and returns a heap block filled with
// defaults, which the caller changes through the setters and finally hands to
// M_thread_attr_destroy. Given a NULL object, the setters change nothing, those with a result
// return false, and the getters return a fixed fallback.
M_thread_attr_t *M_thread_attr_create(void)
{
    quarnix::thread::ensure();
    auto *attr            = static_cast<M_thread_attr_t *>(M_malloc_zero(sizeof(M_thread_attr_t)));
    attr->create_joinable = false;
    attr->stack_size      = 0;
    attr->priority        = M_THREAD_PRIORITY_NORMAL;
    attr->processor       = -1;
    return attr;
}

void M_thread_attr_destroy(M_thread_attr_t *attr)
{
    M_free(attr);
}

void M_thread_attr_set_create_joinable(M_thread_attr_t *attr, bool create_joinable)
{
    if (attr != nullptr)
        attr->create_joinable = create_joinable;
}

bool M_thread_attr_get_create_joinable(const M_thread_attr_t *attr)
{
    return (attr != nullptr) ? attr->create_joinable : false;
}

void M_thread_attr_set_stack_size(M_thread_attr_t *attr, size_t stack_size)
{
    if (attr != nullptr)
        attr->stack_size = stack_size;
}

size_t M_thread_attr_get_stack_size(const M_thread_attr_t *attr)
{
    return (attr != nullptr) ? attr->stack_size : 0;
}

bool M_thread_attr_set_priority(M_thread_attr_t *attr, M_thread_priority_t priority)
{
    if (attr == nullptr || priority < M_THREAD_PRIORITY_MIN || priority > M_THREAD_PRIORITY_MAX)
        return false;
    attr->priority = priority;
    return true;
}

M_thread_priority_t M_thread_attr_get_priority(const M_thread_attr_t *attr)
{
    return (attr != nullptr) ? attr->priority : 0;
}

bool M_thread_attr_set_processor(M_thread_attr_t *attr, int processor_id)
{
    if (attr == nullptr)
        return false;
    // The sign is tested before the cast, since -1 turned into a size_t would be huge and fail the
    // core check. With 8 cores, -1 and 0 to 7 pass, while -2 and 8 are refused.
    if (processor_id < -1 || (processor_id >= 0 && static_cast<size_t>(processor_id) >= M_thread_num_cpu_cores()))
        return false;
    attr->processor = processor_id;
    return true;
}

int M_thread_attr_get_processor(const M_thread_attr_t *attr)
{
    return (attr != nullptr) ? attr->processor : -1;
}

} // extern "C"
