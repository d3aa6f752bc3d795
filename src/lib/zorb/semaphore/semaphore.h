// The library's means of serialising work inside one process: unnamed semaphores that no other
// process shares.
#pragma once

#include <zorb/zorb.h>

#include <semaphore.h>

#include <string>

namespace zorb {

// 0; 12 (ENOMEM, errno set) when the memory cannot be had; or the errno of a failed
// initialisation (a count above SEM_VALUE_MAX), the memory freed. *semaphore stays null on failure.
int semaphore_create(sem_t** semaphore, unsigned initial_count);
// The system's wait and post: 0, or -1 with errno set. A wait that a signal interrupts goes on
// waiting.
int semaphore_wait(sem_t* semaphore);
int semaphore_post(sem_t* semaphore);
// Destroys and frees the semaphore and clears the pointer; nothing for a null one.
void semaphore_destroy(sem_t** semaphore);

// The system's text for an errno value, and the calling thread's errno.
std::string error_string(int errno_value);
int last_errno();

// The semaphore wrappers with their failures reported in the caller's error record.
class thread_helpers {
public:
    virtual ~thread_helpers();

    // Error 13 when the semaphore was never created, 14 when the wait fails.
    static qtx_error_code_t wait(sem_t* semaphore, bool created, qtx_error_t* record);
    // Error 14 when the post fails.
    static qtx_error_code_t post(sem_t* semaphore, qtx_error_t* record);
};

}  // namespace zorb
