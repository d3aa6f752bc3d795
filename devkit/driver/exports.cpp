// The functions the module offers to other modules, in the order of its export table.
#include "devkit/ktime.h"
#include "devkit/module.h"
#include "devkit/sync.h"

// Builds a constant table that pairs each function's name, as text, with its address, plus a
// separate count for whoever walks it. The macro takes both from one token, so a name cannot drift
// from its function.
#define QTX_EXPORT(fn) {#fn, reinterpret_cast<const void *>(&fn)}

// The declared count fixes the array's size: one entry too many fails to compile, while one too
// few leaves a last entry with null name and address that the count still covers.
extern "C" const kqtx_export_symbol qtx_module_exports[QTX_MODULE_EXPORT_COUNT] = {
    QTX_EXPORT(nexora_cond_resched),
    QTX_EXPORT(nexora_condvar_timedwait_noload_elapsed),
    QTX_EXPORT(nexora_condvar_timedwait_noload),
    QTX_EXPORT(nexora_condvar_timedwait),
    QTX_EXPORT(nexora_condvar_wait),
    QTX_EXPORT(nexora_condvar_broadcast),
    QTX_EXPORT(nexora_condvar_signal),
    QTX_EXPORT(nexora_condvar_destroy),
    QTX_EXPORT(nexora_condvar_init),
    QTX_EXPORT(nexora_schedule_yield),
    QTX_EXPORT(nexora_del_timer),
    QTX_EXPORT(nexora_set_relative_timer),
    QTX_EXPORT(nexora_set_timer_data),
    QTX_EXPORT(nexora_set_timer_function),
    QTX_EXPORT(nexora_init_timer),
    QTX_EXPORT(nexora_usectohz),
    QTX_EXPORT(nexora_getmicrotime),
    QTX_EXPORT(nexora_get_lbolt),
    QTX_EXPORT(kqtx_msleep_noload),
    QTX_EXPORT(kqtx_msleep),
    QTX_EXPORT(kqtx_udelay),
    QTX_EXPORT(__kassert_fail),
    QTX_EXPORT(nexora_might_sleep),
    QTX_EXPORT(nexora_destroy_delayed_work),
    QTX_EXPORT(nexora_init_delayed_work),
    QTX_EXPORT(nexora_schedule_work),
    QTX_EXPORT(nexora_destroy_work),
    QTX_EXPORT(nexora_init_work),
};

extern "C" const u32 qtx_module_export_count = QTX_MODULE_EXPORT_COUNT;
