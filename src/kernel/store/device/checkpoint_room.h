// The checkpoint side of detach: whether the device's metadata checkpoint fits into the erased
// space (compacting and, when the groomer may, grooming for room first), and its writing.
#pragma once

struct qtx_device;

namespace qtx_dev {

// Decides whether the checkpoint is written; the device state is QUIESCING_DATA_CHANNEL.
bool checkpoint_room(qtx_device *dev);
// Writes it; a failure is reported there and the next attach rescans.
void write_checkpoint(qtx_device *dev);
// Frees the forward map.
void destroy_map(qtx_device *dev);

}  // namespace qtx_dev
