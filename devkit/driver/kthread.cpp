// Kernel threads of the driver, created in the module's name and started at once.
#include "devkit/ktime.h"
#include "host/log.h"
#include "host/module.h"
#include "host/sched.h"

QTX_API int nexora_create_kthread(nexora_kthread_fn fn, void *arg, kqtx_pci_dev *, const char *fmt, ...) {
    char name[NEXORA_KTHREAD_NAME_MAX];
    va_list ap;
    va_start(ap, fmt);
    host_vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    host_thread *t = nullptr;
    int err = host_thread_create(host_module_self(), fn, arg, name, &t);
    if (err) return err;
    host_thread_wake(t);
    return 0;
}

QTX_API void kqtx_bind_kthread_to_node(int) {}
