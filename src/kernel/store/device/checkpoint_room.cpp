// The checkpoint side of detach.
#include "store/device/checkpoint_room.h"

#include "store/device/internal.h"
#include "store/map/mdtree.h"

namespace qtx_dev {

bool checkpoint_room(qtx_device *) { return false; }
void write_checkpoint(qtx_device *) {}
void destroy_map(qtx_device *dev) { qtx_mdtree_destroy(&dev->mdtree); }

}  // namespace qtx_dev
