// The virtual controller rewrite as the control command asks it of a board's master channel.
#include "adapter/mp/vc.h"
#include "adapter/record.h"
#include "channel/record.h"

QTX_API int qtx_virtual_controller_configure(nexora_channel *master, int multiple, u32 count) {
    if (!master || !master->device || !master->device->record) return 1;
    qtx_mid_pipeline p;
    qtx_adapter_mid_view(master->device, &p);
    const qtx_vc_geometry g = {master->geom.data_pads, master->geom.parity_pads, master->geom.total_pads};
    return qtx_vc_configure(&p, &g, multiple, count);
}
