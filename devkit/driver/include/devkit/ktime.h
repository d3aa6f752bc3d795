// Time, delays, timers, work items and kernel threads.
#pragma once
#include "devkit/types.h"
#include "host/timer.h"
#include "host/work.h"

// One below the largest signed 64-bit value, so it stays positive when held in an i64.
#define NEXORA_WAIT_FOREVER 0x7FFFFFFFFFFFFFFEULL

struct kqtx_pci_dev;  // the PCI device of a board (PCI layer)

struct nexora_wallclock {
    i64 sec;
    i64 nsec;
};

QTX_API u64 nexora_HZ(void);
QTX_API u64 nexora_get_lbolt(void);
QTX_API u64 nexora_getmicrotime(void);
QTX_API u64 nexora_getnanotime(void);
QTX_API u64 nexora_usectohz(u64 usecs);
QTX_API u64 nexora_hztousec(u64 ticks);
QTX_API nexora_wallclock nexora_getwallclocktime(void);
QTX_API u64 kqtx_get_seconds(void);

QTX_API void kqtx_msleep(u32 msecs);
QTX_API void kqtx_msleep_noload(u32 msecs);
QTX_API void kqtx_udelay(u32 usecs);
QTX_API void nexora_might_sleep(void);

typedef host_timer nexora_timer;
typedef void (*nexora_timer_fn)(unsigned long);
QTX_API void nexora_init_timer(nexora_timer *t);
// The callback receives only the machine word set by nexora_set_timer_data, not the timer, so a
// handler that needs a record must be given its address cast to unsigned long.
QTX_API void nexora_set_timer_function(nexora_timer *t, nexora_timer_fn fn);
QTX_API void nexora_set_timer_data(nexora_timer *t, unsigned long data);
// The delay is in ticks, unlike nexora_schedule_delayed_work, which takes microseconds; convert
// with nexora_usectohz first.
QTX_API void nexora_set_relative_timer(nexora_timer *t, u64 ticks);
QTX_API void nexora_del_timer(nexora_timer *t);

typedef host_work nexora_work;
typedef host_delayed_work nexora_delayed_work;
// The handler gets the work item and no separate argument, so its context has to be reachable from
// the item, for example through the record that embeds it.
typedef void (*nexora_work_fn)(nexora_work *);
QTX_API void nexora_init_work(nexora_work *w, nexora_work_fn fn);
QTX_API host_list *nexora_setup_dpc(nexora_work *w, nexora_work_fn fn);
QTX_API void nexora_schedule_work(nexora_work *w);
QTX_API void nexora_schedule_dpc(nexora_work *w);
QTX_API void nexora_init_delayed_work(nexora_delayed_work *w, nexora_work_fn fn);
QTX_API void nexora_setup_delayed_dpc(nexora_delayed_work *w, nexora_work_fn fn);
QTX_API void nexora_schedule_delayed_work(nexora_delayed_work *w, u64 usecs);
QTX_API void nexora_destroy_work(nexora_work *w);
QTX_API void nexora_destroy_delayed_work(nexora_delayed_work *w);

#define NEXORA_KTHREAD_NAME_MAX 40
typedef int (*nexora_kthread_fn)(void *);
// The attribute makes the compiler check the arguments from the fifth on against fmt, the fourth;
// adding a parameter before fmt means renumbering both.
QTX_API int nexora_create_kthread(nexora_kthread_fn fn, void *arg, kqtx_pci_dev *pdev, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
QTX_API void kqtx_bind_kthread_to_node(int node);
