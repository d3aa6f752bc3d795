/*
 * Counting semaphores private to the process, built on the POSIX calls in two layers. The free
 * functions return an errno or the system's own result, while thread_helpers runs the same wait
 * and post and turns a failure into a code set in the caller's error record. The semaphore lives
 * on the heap, so its creator must end with semaphore_destroy, and only once no thread waits on
 * it.
 */
#include "semaphore/semaphore.h"

#include "handles/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zorb {
namespace {

constexpr std::uint32_t err_initialization_failed = 13;
constexpr std::uint32_t err_synchronization_failed = 14;

}  // namespace

int semaphore_create(sem_t** semaphore, unsigned initial_count) {
    *semaphore = nullptr;
    auto* s = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
    if (s == nullptr) {
        errno = ENOMEM;
        return ENOMEM;
    }
    if (sem_init(s, 0, initial_count) != 0) {
        // Saved before the free, which may itself change errno.
        const int error = errno;
        std::free(s);
        return error;
    }
    *semaphore = s;
    return 0;
}

int semaphore_wait(sem_t* semaphore) {
    int rc;
    // Only EINTR repeats the wait; another failure leaves the loop with -1 and its errno
    // untouched.
    while ((rc = sem_wait(semaphore)) != 0 && errno == EINTR) {
    }
    return rc;
}

int semaphore_post(sem_t* semaphore) { return sem_post(semaphore); }

void semaphore_destroy(sem_t** semaphore) {
    if (semaphore == nullptr || *semaphore == nullptr) return;
    sem_destroy(*semaphore);
    std::free(*semaphore);
    *semaphore = nullptr;
}

std::string error_string(int errno_value) {
    char buffer[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return strerror_r(errno_value, buffer, sizeof buffer);
}

int last_errno() { return errno; }

thread_helpers::~thread_helpers() = default;

qtx_error_code_t thread_helpers::wait(sem_t* semaphore, bool created, qtx_error_t* record) {
    if (!created || semaphore == nullptr) return set_error(err_initialization_failed, 0, record);
    if (semaphore_wait(semaphore) != 0) return set_error(err_synchronization_failed, 0, record);
    return 0;
}

qtx_error_code_t thread_helpers::post(sem_t* semaphore, qtx_error_t* record) {
    if (semaphore == nullptr || semaphore_post(semaphore) != 0) return set_error(err_synchronization_failed, 0, record);
    return 0;
}

}  // namespace zorb
