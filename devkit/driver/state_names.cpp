// Names of the states of the driver's state enumerations, as messages and the info tree show them.
#include "devkit/state.h"

// Turns state numbers into text through arrays indexed directly by the enumeration value, with
// slot 0 holding INVALID. That slot is also what qtx_state_name returns for a number out of range,
// so it has to stay first. The order of the strings is the mapping itself, and the assertion at
// the end ties each written length to the last state of its enumeration. The extern "C" matters,
// since a const array at namespace scope would otherwise be private to this file.
extern "C" const char *const nexora_channel_state_names[5] = {
    "INVALID",
    "NEXORA_CHANNEL_INITIALIZING",
    "NEXORA_CHANNEL_MINIMAL_MODE",
    "NEXORA_CHANNEL_RUNNING",
    "NEXORA_CHANNEL_BAD",
};

extern "C" const char *const qtx_client_state_names[11] = {
    "INVALID",
    "QTX_CLIENT_DETACHED",
    "QTX_CLIENT_ATTACHING",
    "QTX_CLIENT_ABORT_ATTACH",
    "QTX_CLIENT_SCANNING_METADATA",
    "QTX_CLIENT_SCANNING_DATA",
    "QTX_CLIENT_ATTACHED",
    "QTX_CLIENT_DETACHING",
    "QTX_CLIENT_STOPPING",
    "QTX_CLIENT_STOPPED",
    "QTX_CLIENT_FAILED",
};

extern "C" const char *const qtx_leb_proc_state_names[10] = {
    "INVALID",
    "QTX_LEB_PROC_NORMAL",
    "QTX_LEB_PROC_PENDING_NORMAL_SCAN",
    "QTX_LEB_PROC_PENDING_URGENT_SCAN",
    "QTX_LEB_PROC_SCAN",
    "QTX_LEB_PROC_PENDING_NORMAL_GROOM",
    "QTX_LEB_PROC_PENDING_URGENT_GROOM",
    "QTX_LEB_PROC_GROOM",
    "QTX_LEB_PROC_DATA_INTEGRITY_FAIL",
    "QTX_LEB_PROC_BRICK",
};

extern "C" const char *const qtx_leb_func_state_names[8] = {
    "INVALID",
    "QTX_LEB_FUNC_UNKNOWN",
    "QTX_LEB_FUNC_ERASED",
    "QTX_LEB_FUNC_WRITING",
    "QTX_LEB_FUNC_CLOSED",
    "QTX_LEB_FUNC_CORRUPT",
    "QTX_LEB_FUNC_RETIRED",
    "QTX_LEB_FUNC_USELESS",
};

// With n given as 11, qtx_state_name turns 10 into the unrecoverable error and 11 into INVALID.
extern "C" const char *const qtx_log_state_names[11] = {
    "INVALID",
    "QTX_LOG_SETUP",
    "QTX_LOG_READING_EBS",
    "QTX_LOG_LINKING_EBS",
    "QTX_LOG_SCANNING",
    "QTX_LOG_RUNNING",
    "QTX_LOG_COMPACTING",
    "QTX_LOG_AGENTS_QUIESCING",
    "QTX_LOG_AGENTS_STOPPED",
    "QTX_LOG_STOPPED",
    "QTX_LOG_UNRECOVERABLE_ERROR",
};

extern "C" const char *const qtx_dev_state_names[10] = {
    "INVALID",
    "QTX_DEV_STARTING",
    "QTX_DEV_ATTACHING",
    "QTX_DEV_RUNNING",
    "QTX_DEV_QUIESCING_BDEV",
    "QTX_DEV_QUIESCING_DATA_CHANNEL",
    "QTX_DEV_CHECKPOINTING_METADATA",
    "QTX_DEV_QUIESCING_METADATA_CHANNEL",
    "QTX_DEV_STOPPED",
    "QTX_DEV_UNRECOVERABLE_ERROR",
};

extern "C" const char *const qtx_grm_state_names[6] = {
    "INVALID",
    "QTX_GRM_INIT",
    "QTX_GRM_BUSY",
    "QTX_GRM_WAITING",
    "QTX_GRM_SHUTTING_DOWN",
    "QTX_GRM_STOPPED",
};

extern "C" const char *const qtx_gcs_state_names[4] = {
    "INVALID",
    "QTX_GCS_INIT",
    "QTX_GCS_RUNNING",
    "QTX_GCS_ENDING",
};

// Same sequence as the GRM table, but the strings carry their own prefix, so the two cannot share
// one array.
extern "C" const char *const qtx_df_state_names[6] = {
    "INVALID",
    "QTX_DF_INIT",
    "QTX_DF_BUSY",
    "QTX_DF_WAITING",
    "QTX_DF_SHUTTING_DOWN",
    "QTX_DF_STOPPED",
};

extern "C" const char *const qtx_dcs_state_names[4] = {
    "INVALID",
    "QTX_DCS_INIT",
    "QTX_DCS_RUNNING",
    "QTX_DCS_ENDING",
};

// QTX_GRM_STOPPED must be 5 for a table of 6. Adding a state breaks the build until the length
// here is changed; change the array's length and add its string at the same time, because a
// missing string only leaves a null last slot. Two states swapped in the middle are not noticed,
// so their order has to be checked by hand.
static_assert(NEXORA_CHANNEL_BAD + 1 == 5 && QTX_CLIENT_FAILED + 1 == 11 && QTX_LEB_PROC_BRICK + 1 == 10 &&
              QTX_LEB_FUNC_USELESS + 1 == 8 && QTX_LOG_UNRECOVERABLE_ERROR + 1 == 11 &&
              QTX_DEV_UNRECOVERABLE_ERROR + 1 == 10 && QTX_GRM_STOPPED + 1 == 6 && QTX_GCS_ENDING + 1 == 4 &&
              QTX_DF_STOPPED + 1 == 6 && QTX_DCS_ENDING + 1 == 4,
              "every name table has one entry per state and INVALID");
