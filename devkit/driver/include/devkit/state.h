// State words and the name tables of the driver's state enumerations.
#pragma once
#include "devkit/sync.h"

struct qtx_state {
    u32 state;
    nexora_condvar cv;     // broadcast on every change
    nexora_spinlock lock;  // always taken with interrupts saved
};

struct qtx_state_transition_entry {
    u32 from_mask;  // bit s selects current state s (mod 32)
    i16 to_state;   // -1: keep the current state
    i16 result;
};

// A table ends with this row: from-mask 0 and result 0xFFFF. A row with from-mask 0 can never be
// chosen, so a real row whose result is -1 is not taken for the end.
#define QTX_STATE_TABLE_END {0, -1, -1}
#define QTX_STATE_KEEP ((i16)-1)

QTX_API void qtx_state_init(qtx_state *s, u32 initial, const char *name);
QTX_API int qtx_state_transition(qtx_state *s, const qtx_state_transition_entry *table,
                                 int (*callback)(int result, void *arg), void *arg);
QTX_API bool qtx_transition_state(qtx_state *s, u32 new_state, int count, ...);
QTX_API bool qtx_transition_state_va(qtx_state *s, u32 *old_state, u32 new_state, int count, va_list ap);
QTX_API bool qtx_state_in_one_of(qtx_state *s, int count, ...);
QTX_API bool __qtx_state_in_one_of(qtx_state *s, int count, va_list ap);
QTX_API bool qtx_state_not_in_one_of(qtx_state *s, int count, ...);
QTX_API int __qtx_wait_on_states(qtx_state *s, int count, const char *names, ...);
QTX_API void qtx_state_up(qtx_state *s);
QTX_API void qtx_state_down(qtx_state *s);

// Waits for one of the listed states; returns with the state's lock held (interrupts saved).
#define qtx_wait_on_states(s, count, ...) __qtx_wait_on_states((s), (count), #__VA_ARGS__, __VA_ARGS__)

enum nexora_channel_state : u32 {
    NEXORA_CHANNEL_INITIALIZING = 1,
    NEXORA_CHANNEL_MINIMAL_MODE,
    NEXORA_CHANNEL_RUNNING,
    NEXORA_CHANNEL_BAD,
};

enum qtx_client_state : u32 {
    QTX_CLIENT_DETACHED = 1,
    QTX_CLIENT_ATTACHING,
    QTX_CLIENT_ABORT_ATTACH,
    QTX_CLIENT_SCANNING_METADATA,
    QTX_CLIENT_SCANNING_DATA,
    QTX_CLIENT_ATTACHED,
    QTX_CLIENT_DETACHING,
    QTX_CLIENT_STOPPING,
    QTX_CLIENT_STOPPED,
    QTX_CLIENT_FAILED,
};

enum qtx_leb_proc_state : u32 {
    QTX_LEB_PROC_NORMAL = 1,
    QTX_LEB_PROC_PENDING_NORMAL_SCAN,
    QTX_LEB_PROC_PENDING_URGENT_SCAN,
    QTX_LEB_PROC_SCAN,
    QTX_LEB_PROC_PENDING_NORMAL_GROOM,
    QTX_LEB_PROC_PENDING_URGENT_GROOM,
    QTX_LEB_PROC_GROOM,
    QTX_LEB_PROC_DATA_INTEGRITY_FAIL,
    QTX_LEB_PROC_BRICK,
};

enum qtx_leb_func_state : u32 {
    QTX_LEB_FUNC_UNKNOWN = 1,
    QTX_LEB_FUNC_ERASED,
    QTX_LEB_FUNC_WRITING,
    QTX_LEB_FUNC_CLOSED,
    QTX_LEB_FUNC_CORRUPT,
    QTX_LEB_FUNC_RETIRED,
    QTX_LEB_FUNC_USELESS,
};

enum qtx_log_state : u32 {
    QTX_LOG_SETUP = 1,
    QTX_LOG_READING_EBS,
    QTX_LOG_LINKING_EBS,
    QTX_LOG_SCANNING,
    QTX_LOG_RUNNING,
    QTX_LOG_COMPACTING,
    QTX_LOG_AGENTS_QUIESCING,
    QTX_LOG_AGENTS_STOPPED,
    QTX_LOG_STOPPED,
    QTX_LOG_UNRECOVERABLE_ERROR,
};

enum qtx_dev_state : u32 {
    QTX_DEV_STARTING = 1,
    QTX_DEV_ATTACHING,
    QTX_DEV_RUNNING,
    QTX_DEV_QUIESCING_BDEV,
    QTX_DEV_QUIESCING_DATA_CHANNEL,
    QTX_DEV_CHECKPOINTING_METADATA,
    QTX_DEV_QUIESCING_METADATA_CHANNEL,
    QTX_DEV_STOPPED,
    QTX_DEV_UNRECOVERABLE_ERROR,
};

enum qtx_grm_state : u32 {
    QTX_GRM_INIT = 1,
    QTX_GRM_BUSY,
    QTX_GRM_WAITING,
    QTX_GRM_SHUTTING_DOWN,
    QTX_GRM_STOPPED,
};

enum qtx_gcs_state : u32 {
    QTX_GCS_INIT = 1,
    QTX_GCS_RUNNING,
    QTX_GCS_ENDING,
};

enum qtx_df_state : u32 {
    QTX_DF_INIT = 1,
    QTX_DF_BUSY,
    QTX_DF_WAITING,
    QTX_DF_SHUTTING_DOWN,
    QTX_DF_STOPPED,
};

enum qtx_dcs_state : u32 {
    QTX_DCS_INIT = 1,
    QTX_DCS_RUNNING,
    QTX_DCS_ENDING,
};

// Name tables: entry 0 is "INVALID", entry v the name of state v; each has (last state + 1) entries.
extern "C" const char *const nexora_channel_state_names[5];
extern "C" const char *const qtx_client_state_names[11];
extern "C" const char *const qtx_leb_proc_state_names[10];
extern "C" const char *const qtx_leb_func_state_names[8];
extern "C" const char *const qtx_log_state_names[11];
extern "C" const char *const qtx_dev_state_names[10];
extern "C" const char *const qtx_grm_state_names[6];
extern "C" const char *const qtx_gcs_state_names[4];
extern "C" const char *const qtx_df_state_names[6];
extern "C" const char *const qtx_dcs_state_names[4];

// The name of state v in a table of n entries, "INVALID" when v is out of range.
QTX_API const char *qtx_state_name(const char *const *table, u32 n, u32 v);
#define QTX_STATE_NAME(table, v) qtx_state_name((table), sizeof(table) / sizeof((table)[0]), (v))
