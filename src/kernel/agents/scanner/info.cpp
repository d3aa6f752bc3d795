// The per-log "scanner" info directory: what the scanner read, the errors it found per chip, and
// what it did about them.
#include "agents/scanner/scanner.h"

#include "channel/record.h"
#include "devkit/info.h"
#include "store/log/log.h"

namespace {

// Publishes a scanner's counters in the info tree: creation hangs two text nodes and one value
// node under a "scanner" directory, and each callback reads the live qtx_scanner handed to it as
// its data pointer. Counters are loaded one by one with relaxed atomics, so the numbers in one
// output need not belong to the same moment. The nodes keep using the record, so the directory has
// to be removed before the record is freed.
u64 load(const u64 &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

int stats_text(void *data, u32, kqtx_info_data *out) {
    auto *s = static_cast<qtx_scanner *>(data);
    const qtx_scan_stats &st = s->stats;
    kqtx_info_printf(out, "%lu %lu %lu\n", (unsigned long)load(st.bits_read), (unsigned long)load(st.error_bits),
                     (unsigned long)load(st.uncorrectable));
    const nexora_channel *chan = s->log->channel;
    const qtx_chan_geom &g = chan->geom;
    u32 chips = g.planes * g.total_pads * g.banks;
    // The same upper bound scan_leb puts on the chips it adds up, so no row reads past what it
    // fills.
    if (chips > QTX_MAX_CHIPS)
        chips = QTX_MAX_CHIPS;
    for (u32 c = 0; c < chips; c++)
        kqtx_info_printf(out, "%lu %lu\n", (unsigned long)load(st.chip_bits[c]), (unsigned long)load(st.chip_errors[c]));
    return 0;
}

int data_text(void *data, u32, kqtx_info_data *out) {
    const qtx_scan_stats &st = static_cast<qtx_scanner *>(data)->stats;
    kqtx_info_printf(out, "3 %lu", (unsigned long)load(st.selector_passes));
    // The output has no labels, so the position of a field is its meaning. bits_read is divided
    // down to bytes here, while "stats" prints it in bits.
    const u64 fields[] = {load(st.leb_scans),     load(st.check_reads),    load(st.bits_read) / 8,
                          load(st.calibrations_abandoned), load(st.calibrations), load(st.urgent_grooms),
                          load(st.refresh_grooms), load(st.scan_time_ms),  load(st.calibration_scans)};
    for (u64 f : fields) kqtx_info_printf(out, " %lu", (unsigned long)f);
    kqtx_info_printf(out, "\n");
    return 0;
}

int active_eb(void *data, u32, kqtx_info_buf *get, kqtx_info_buf *, u32) {
    if (get && get->size) {
        // Asks through the log, which gives QTX_LEB_NONE between scans.
        u32 v = qtx_scanner_active_leb(static_cast<qtx_scanner *>(data)->log);
        kqtx_info_handle_cmd(KQTX_INFO_CMD_GET, get, nullptr, &v);
    }
    return 0;
}

}  // namespace

QTX_API int qtx_scanner_info_create(qtx_log *log, kqtx_info_node *parent) {
    qtx_scanner *s = log->scanner;
    if (!s || !parent)
        return -EINVAL;
    if (s->info_dir)
        return -EEXIST;
    int rc = kqtx_info_create_dir(parent, "scanner", &s->info_dir);
    if (rc)
        return rc;
    // The chain stops at the first node that fails and leaves its code in rc for the removal
    // below.
    if (!(rc = kqtx_info_create_text(s->info_dir, "stats", 0444, stats_text, s)) &&
        !(rc = kqtx_info_create_text(s->info_dir, "data", 0444, data_text, s)))
        rc = kqtx_info_create_proc(s->info_dir, "active-eb", KQTX_INFO_U32, 0444, active_eb, s, 4);
    if (rc)
        kqtx_info_remove_node(&s->info_dir);
    return rc;
}

QTX_API int qtx_scanner_info_remove(qtx_log *log) {
    qtx_scanner *s = log->scanner;
    if (s && s->info_dir)
        kqtx_info_remove_node(&s->info_dir);
    return 0;
}
