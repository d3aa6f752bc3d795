// The intrusive list helpers of the gc's work lists; a LEB's gc link points at itself while it is
// on no list.
#pragma once
#include <stddef.h>

#include "host/types.h"
#include "store/log/log.h"

namespace qtx_groom {

inline void lst_init(host_list *l) { l->next = l->prev = l; }
inline bool lst_empty(const host_list *l) { return l->next == l; }
inline void lst_del(host_list *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = e;
}
// Inserts e just before pos (at the tail when pos is the head).
inline void lst_add_tail(host_list *pos, host_list *e) {
    e->prev = pos->prev;
    e->next = pos;
    pos->prev->next = e;
    pos->prev = e;
}
inline void lst_add_head(host_list *h, host_list *e) { lst_add_tail(h->next, e); }
inline qtx_leb *leb_of(host_list *e) {
    return reinterpret_cast<qtx_leb *>(reinterpret_cast<char *>(e) - offsetof(qtx_leb, gc_link));
}

}  // namespace qtx_groom
