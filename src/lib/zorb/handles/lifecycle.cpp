/*
 * Holds teardown callbacks under one lock; a run takes the whole list before calling any.
 */
#include "handles/lifecycle.h"

#include <mutex>
#include <vector>

namespace zorb {
namespace {

std::mutex fini_lock;
std::vector<fini_callback>& fini_callbacks() {
    static std::vector<fini_callback> callbacks;
    return callbacks;
}

}  // namespace

void register_fini_callback(fini_callback callback) {
    std::lock_guard guard(fini_lock);
    fini_callbacks().push_back(callback);
}

void run_fini_callbacks() {
    std::vector<fini_callback> callbacks;
    {
        // Calling outside the lock lets a callback register another, which is kept for the next
        // run.
        std::lock_guard guard(fini_lock);
        callbacks.swap(fini_callbacks());
    }
    for (fini_callback callback : callbacks) callback();
}

}  // namespace zorb
