// The assertion reporter. Kept apart from the module's load and unload so that code with
// assertions can be linked without the layers the load starts.
#include "devkit/module.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "host/module.h"
#include "host/panic.h"

namespace {

constexpr const char *base_name(const char *path) {
    const char *base = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/') base = p + 1;
    return base;
}

// Where the platform's bug report says the host was stopped.
constexpr const char *kReporterFile = base_name(__FILE__);
constexpr int kReporterLine = 111;

}  // namespace

QTX_API void __kassert_fail(const char *expr, const char *file, int line, const char *func, int good, int bad) {
    kqtx_print(QTX_ERR "pellark: assertion failed %s:%d:%s: %s", file, line, func, expr);
    if (make_assert_nonfatal) {
        kqtx_print(QTX_ERR "ASSERT STATISTICS: %d bad, %d good\n", bad, good);
        kqtx_dump_stack();
        return;
    }
    kqtx_print("BUG: failure at %s:%d/%s()! (%s)\n", kReporterFile, kReporterLine, "__kassert_fail", "inside vmklinux");
    char text[128];
    kqtx_snprintf(text, sizeof text, "BUG: %s:%d", kReporterFile, kReporterLine);
    host_panic(host_module_self(), text);
}
