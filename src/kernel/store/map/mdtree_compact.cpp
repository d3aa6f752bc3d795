// Compaction of the forward map at detach, tree by tree. Kept apart from the rest of the map so
// that the map links without the trees' compaction until something calls this.
#include "store/map/mdtree.h"

QTX_API int qtx_mdtree_compact(qtx_mdtree *map, u32 fill_percent) {
    qtx_mdtree_lock(map);
    int rc = 0;
    for (u32 i = 0; i < map->subrange_count && !rc; i++) rc = qtx_lrbtree_compact(map->subranges[i].tree, fill_percent);
    qtx_mdtree_unlock(map);
    return rc;
}
