// The configuration registry: the driver's settings by upper-case key, with type, default, limits
// and description, which management programs list, read and change through control commands.
// Most entries mirror a module parameter (devkit/params.h): a change writes the parameter's
// variable, so whoever reads the parameter sees the new value from then on. A setting that sized
// something already allocated takes effect where its consumer next reads it.
#pragma once
#include "devkit/params.h"
#include "devkit/types.h"
#include "qtx/zpn_ioctl.h"

#define QTXCFG_ENTRY_COUNT 56
#define QTXCFG_KEY_LEN 81       // key field of the control records, terminator included
#define QTXCFG_VALUE_LEN 4224   // a value: an integer in its first word, or a text with its zero
#define QTXCFG_DESC_LEN 256
#define QTXCFG_LIST_MAX 256

// Value types. Types 0 and 1 are both 32-bit integers held within signed limits.
#define QTXCFG_TYPE_INT 0
#define QTXCFG_TYPE_INT_ALT 1
#define QTXCFG_TYPE_STRING 2
#define QTXCFG_TYPE_LIST 3

// How a set request carries a list value.
#define QTXCFG_LIST_FORM_TEXT 2    // decimal numbers separated by commas
#define QTXCFG_LIST_FORM_BINARY 3  // a qtx_config_list as it is stored

struct qtx_config_list {
    u32 count;
    u32 reserved;
    u32 elements[QTXCFG_LIST_MAX];
};
static_assert(sizeof(qtx_config_list) == 1032);

struct qtx_config_entry {
    const char *key;
    const char *param_name;  // or nullptr
    u8 value[QTXCFG_VALUE_LEN];  // the default
    u32 read_only;
    u32 visible;
    u32 type;
    void *variable;  // the live value, or nullptr
    i32 minimum;
    i32 maximum;
    const char *description;  // or nullptr
    u64 set_by;
};

struct qtx_config_table {
    qtx_config_entry *entries;
    u32 count;
};

// The registry itself; empty until qtx_config_table_init.
extern "C" qtx_config_table qtx_cfg_table;

// ---- control records ----
// The registry is read and changed through the control protocol's records (zpn_cfg_enum_size,
// zpn_cfg_get_req, zpn_cfg_set_req): its sizes and kinds are the protocol's.
static_assert(QTXCFG_KEY_LEN == ZPN_CFG_KEY_SIZE && QTXCFG_VALUE_LEN == ZPN_CFG_VALUE_SIZE &&
              QTXCFG_LIST_MAX == ZPN_CFG_LIST_MAX);
static_assert(QTXCFG_TYPE_INT == ZPN_CFG_TYPE_INT0 && QTXCFG_TYPE_INT_ALT == ZPN_CFG_TYPE_INT &&
              QTXCFG_TYPE_STRING == ZPN_CFG_TYPE_TEXT && QTXCFG_TYPE_LIST == ZPN_CFG_TYPE_LIST);
static_assert(QTXCFG_LIST_FORM_TEXT == ZPN_CFG_LIST_TEXT && QTXCFG_LIST_FORM_BINARY == ZPN_CFG_LIST_STORED);
static_assert(sizeof(qtx_config_list) == sizeof(zpn_cfg_list));
static_assert(sizeof(zpn_cfg_get_req{}.description) == QTXCFG_DESC_LEN);

// ---- the registry ----
// Builds the table (allocated on first use) with every entry at its default; the variables keep
// what the loader set. -1 when the table cannot be allocated.
QTX_API int qtx_config_table_init(void);
QTX_API void qtxcfg_table_free(void);

QTX_API int qtxcfg_enum_get_size(zpn_cfg_enum_size *out);
// Writes the keys, each with its zero, then one more zero, into a buffer of count x
// QTXCFG_KEY_LEN bytes, and stores the bytes the keys took. -ENOMEM without a buffer.
QTX_API int qtxcfg_enumerate(u32 *size, char *buffer);
// 0; -ENOTTY for an unknown key; -EACCES for an entry of an unknown type.
QTX_API int qtxcfg_get(zpn_cfg_get_req *req);
// 0; -ENOTTY for an unknown key; -EACCES when the change is refused. The request's set-by tag is
// recorded even when the change is refused; a refused change leaves the value as it was. A list
// text is split in place.
QTX_API int qtxcfg_set(zpn_cfg_set_req *req);
QTX_API int qtxcfg_set_entry(zpn_cfg_set_req *req, int by_name);

// Reading a text setting (a text variable the registry may change, such as include_devices):
// `fn` runs on the text with the registry's lock held, so that a change through the registry is
// seen whole or not at all; it must not sleep. Returns what `fn` returns.
QTX_API int qtxcfg_read_text(const char *text, int (*fn)(const char *text, void *arg), void *arg);
// Whether the comma-separated text setting has an element of exactly `element`'s characters; an
// empty text lists everything when `empty_lists_all`, else nothing.
QTX_API bool qtxcfg_text_lists(const char *text, const char *element, bool empty_lists_all);

// ---- settings of the registry that are no module parameter ----
// What this platform supports, and fixed internal limits.
extern "C" const int port_supports_pci_numa_info;
extern "C" const int port_supports_numa_node_override;
extern "C" const int port_supports_user_pages;
extern "C" const int port_supports_sglist_copy;
extern "C" const int port_supports_per_cpu;
extern "C" const int log_scan_yield_interval_ms;
extern "C" const int pellark_max_ebmap_probe;
// Changed only through the registry.
QTX_API int force_enable_pcie_device_control_fix;
QTX_API int port_supports_numa_node_cache_allocations;
QTX_API int enable_pcie_device_control_fix;
QTX_API char qtx_affinity[QTXCFG_VALUE_LEN];
