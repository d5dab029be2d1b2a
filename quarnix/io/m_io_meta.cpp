// Per-call meta data: entries keyed by layer name and index.
#include "quarnix/io/m_io_int.hpp"

#include <quarnix/base/m_str.h>

namespace {
// Lets a layer attach a pointer to one call's meta object and find it again later. Inserts append
// to a singly linked list, lookups walk it from the head, and destroying the object passes each
// pointer to the free function stored with it.
struct meta_entry {
    const char *layer_name;
    size_t      layer_idx;
    void       *data;
    void      (*data_free)(void *);
    meta_entry *next;
};
} // namespace

struct M_io_meta {
    meta_entry *head;
    meta_entry *tail;
};

M_io_meta_t *M_io_meta_create(void)
{
    return static_cast<M_io_meta_t *>(M_malloc_zero(sizeof(M_io_meta_t)));
}

void M_io_meta_destroy(M_io_meta_t *meta)
{
    if (meta == nullptr)
        return;
    for (meta_entry *e = meta->head; e != nullptr;) {
        meta_entry *next = e->next;
        e->data_free(e->data);
        M_free(e);
        e = next;
    }
    M_free(meta);
}

void M_io_meta_insert_layer_data(M_io_meta_t *meta, M_io_layer_t *layer, void *data, void (*data_free)(void *))
{
    // A rejected insert returns silently and does not free `data`, which stays with the caller.
    if (meta == nullptr || layer == nullptr || data == nullptr || data_free == nullptr || layer->name == nullptr ||
        *layer->name == '\0')
        return;
    auto *e       = static_cast<meta_entry *>(M_malloc_zero(sizeof(meta_entry)));
    // The name is borrowed, not copied, so it must outlive the entry.
    e->layer_name = layer->name;
    e->layer_idx  = layer->idx;
    e->data       = data;
    e->data_free  = data_free;
    if (meta->tail != nullptr)
        meta->tail->next = e;
    else
        meta->head = e;
    meta->tail = e;
}

void *M_io_meta_get_layer_data(M_io_meta_t *meta, M_io_layer_t *layer)
{
    if (meta == nullptr || layer == nullptr)
        return nullptr;
    // After two inserts for one layer the first one is found; both are freed on destroy.
    for (meta_entry *e = meta->head; e != nullptr; e = e->next) {
        if (e->layer_idx == layer->idx && M_str_eq(e->layer_name, layer->name))
            return e->data;
    }
    return nullptr;
}
