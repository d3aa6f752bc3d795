// The pipeline's board record with the lifetime extender's settings, made apart from the store
// fixture: the record's headers and the fixture's name one protocol record each their own way.
#include "lifetime_record.h"

#include "adapter/bringup.h"
#include "adapter/lifetime/lifetime.h"
#include "channel/record.h"
#include "adapter/record.h"

namespace lifetimetest {

int make_record(nexora_nand_device *dev, nexora_mutex *bus, u16 lifespan_days, u32 budget_gb) {
    // The board bus is reached through the pipeline's own register windows, as probe maps them.
    dev->regs = *dev->channel->regs;
    const int rc = qtx_adapter_record_create(dev, bus);
    if (rc) return rc;
    qtx_mid_settings &s = dev->record->settings;
    s.lifetime_ext_capable = 1;
    s.lifetime_ext_allow_disable = 1;
    s.lifetime_ext_allow_enable = 1;
    s.rated_lifespan_days = lifespan_days;
    s.lifetime_target_gb = budget_gb;
    qtx_lifetime_configure(dev->channel);
    return 0;
}

void drop_record(nexora_nand_device *dev) { qtx_adapter_record_destroy(dev); }

}  // namespace lifetimetest
