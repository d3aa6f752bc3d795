// The rescan from LEB summaries: each LEB's summary and index pages read and checked first, and
// only once the whole index of a LEB is known to be sound is anything of it recorded; a LEB whose
// index is not is scanned entry by entry from its start.
#include "store/recover/fastscan.h"

#include "channel/append.h"
#include "channel/builders.h"
#include "channel/record.h"
#include "channel/worker.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/log.h"
#include "store/recover/rescan.h"
#include "store/recover/rsort.h"

namespace {

const char kMsgBadOpcode[] = QTX_ERR "%s: Found inappropriate opcode (%2x) in index: %d+%d\n";
const char kMsgBeginFailed[] = QTX_ERR "%s: qtx_log_file_begin failed with result %d\n";
const char kMsgInterrupted[] = QTX_INF "%s: interrupted scan\n";

constexpr u64 kDataLimit = 1ull << 48;
constexpr u32 kRunTopLimit = 0x80;   // top bytes below it are runs of data packets
constexpr u64 kAddressMask = 0xFFFFFFFFFFFFFFull;
constexpr u32 kPageHeaderBytes = sizeof(qtx_footer_page);

// One indexed run: `count` packets of one type from LEB offset `offset`, the first at `addr`.
struct index_run {
    u64 addr;
    u32 offset;
    u32 count;
    u32 type;
};

u32 round_up(u32 v, u32 unit) { return unit ? (v + unit - 1) / unit * unit : v; }

u16 ring_next(qtx_log *log, u16 leb) {
    if (leb >= (log->channel->geom.num_erase_blocks & 0xFFFFu))
        return QTX_LEB_NONE;
    u16 n = QTX_LEB_NONE;
    nexora_spin_lock(&log->leb_lock);
    const u32 s = qtx_leb_func_state(&log->lebs[leb]);
    if (s == QTX_LEB_FUNC_CLOSED || s == QTX_LEB_FUNC_WRITING)
        n = log->lebs[leb].next;
    nexora_spin_unlock(&log->leb_lock);
    return n;
}

bool scanning(qtx_log *log) {
    const u32 cs = __atomic_load_n(&log->channel->client_state.state, __ATOMIC_SEQ_CST);
    return qtx_state_in_one_of(&log->state, 1, (u32)QTX_LOG_SCANNING) && cs != QTX_CLIENT_ABORT_ATTACH;
}

}  // namespace

struct qtx_fast_rescan_work {
    qtx_log *log;
    u8 *block;             // the summary as read
    u32 block_bytes;
    u8 *pages;             // the index pages back to back
    size_t pages_bytes;
    u32 page_at[QTX_FOOTER_SLOTS];  // where each page starts in `pages`
    index_run *runs;       // the LEB's index, decoded and checked
    u32 run_count;
    u32 run_room;
    u32 pages_read;
    nexora_spinlock lock;  // "hh"
    nexora_condvar cv;     // "hh"
    volatile u32 pending;
    volatile i32 status;
};

namespace {

void page_read_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *w = static_cast<qtx_fast_rescan_work *>(head->cb_arg);
    const i32 st = head->status ? head->status : head->chain_error;
    nexora_spin_lock_irqsave(&w->lock);
    if (st && !w->status)
        w->status = st;
    w->pending = w->pending - 1;
    nexora_condvar_broadcast(&w->cv);
    nexora_spin_unlock_irqrestore(&w->lock);
}

void wait_pages(qtx_fast_rescan_work *w) {
    nexora_spin_lock_irqsave(&w->lock);
    while (w->pending) nexora_condvar_wait(&w->cv, &w->lock);
    nexora_spin_unlock_irqrestore(&w->lock);
}

bool grow_pages(qtx_fast_rescan_work *w, size_t bytes) {
    if (bytes <= w->pages_bytes)
        return true;
    u8 *p = static_cast<u8 *>(kqtx_vmalloc(bytes));
    if (!p)
        return false;
    if (w->pages)
        kqtx_vfree(w->pages, w->pages_bytes);
    w->pages = p;
    w->pages_bytes = bytes;
    return true;
}

bool push_run(qtx_fast_rescan_work *w, const index_run &r) {
    if (w->run_count == w->run_room) {
        const u32 room = w->run_room ? w->run_room * 2 : 256;
        auto *n = static_cast<index_run *>(kqtx_vmalloc(sizeof(index_run) * room));
        if (!n)
            return false;
        if (w->runs) {
            kqtx_memcpy(n, w->runs, sizeof(index_run) * w->run_count);
            kqtx_vfree(w->runs, sizeof(index_run) * w->run_room);
        }
        w->runs = n;
        w->run_room = room;
    }
    w->runs[w->run_count++] = r;
    return true;
}

// The summary describes this LEB and may be used.
bool summary_sound(const qtx_footer_block *b, u16 leb) {
    const u64 addr = QTX_FOOTER_BLOCK_ADDR + leb;
    return b->type == QTX_FOOTER_BLOCK_TYPE && b->addr_48 == (u8)(addr >> 48) && b->addr_32 == (u16)(addr >> 32) &&
           b->addr_0 == (u32)addr && b->zero_8 == 0 && b->zero_16 == 0 && b->slot_count <= QTX_FOOTER_SLOTS &&
           !(b->flags & QTX_FOOTER_INCOMPLETE) && b->sectors != 0;
}

// The types an index may list; anything else means the index cannot be trusted.
bool known_type(u32 t) {
    if (qtx_log_entry_is_data(t) || qtx_log_entry_is_note(t))
        return true;
    switch (t) {
    case QTX_LOG_ENTRY_SUMMARY:
    case QTX_LOG_ENTRY_CKPT_START:
    case QTX_LOG_ENTRY_FORMAT_MARK:
    case QTX_LOG_ENTRY_CKPT_HEADER:
    case QTX_LOG_ENTRY_MBLK:
    case QTX_LOG_ENTRY_CKPT_END:
    case QTX_LOG_ENTRY_SKIP:
    case QTX_LOG_ENTRY_SKIP_SCAN:
        return true;
    default:
        return false;
    }
}

// Notes the scan hands to the data callback, and the end of their region: a run of them may not
// leave it.
u64 data_note_end(u64 a) {
    if (qtx_note_is_param(a))
        return QTX_NOTE_PARAM_END;
    if (qtx_note_is_vsu(a))
        return QTX_NOTE_VSU_END;
    return 0;
}

// Decodes one index page into runs, checking each against the LEB: false when the page cannot be
// trusted. Runs past the LEB's data end are cut there.
bool decode_page(qtx_fast_rescan_work *w, const qtx_footer_page *p, u16 leb, u32 data_end, u32 *prev_end) {
    qtx_log *log = w->log;
    const u32 H = log->sizes.header_bytes, P = log->sizes.packet_size;
    const u64 *e = reinterpret_cast<const u64 *>(reinterpret_cast<const u8 *>(p) + kPageHeaderBytes);
    u32 off = p->open_offset;
    u32 marked = 0;  // the packet count an offset marker gave the next entry
    for (u32 j = 0; j < p->used; j++) {
        const u64 v = e[j];
        const u32 top = (u32)(v >> 56);
        if (top == QTX_FOOTER_MARKER) {
            off = (u32)v;
            marked = (u32)(v >> 32) & 0xFFFF;
            if (!marked)
                return false;
            continue;
        }
        index_run r{v & kAddressMask, off, 0, 0};
        if (top < kRunTopLimit) {
            r.count = top + 1;
            r.type = QTX_DATA_PACKET_TYPE;
        } else {
            r.count = marked ? marked : 1;
            r.type = top;
        }
        marked = 0;
        off += r.count * P;
        if (!known_type(r.type)) {
            kqtx_print(kMsgBadOpcode, qtx_log_dev_name(log), r.type, (int)leb, (int)r.offset);
            return false;
        }
        // Entries lie on the packet grid behind the header, in LEB order.
        if (r.offset < H || (r.offset - H) % P || r.offset < *prev_end)
            return false;
        *prev_end = r.offset + r.count * P;
        if (r.offset >= data_end)
            continue;
        if ((u64)r.offset + (u64)r.count * P > data_end)
            r.count = (data_end - r.offset) / P;
        // A run no scan could count as one: the entry-by-entry scan says what is wrong with it.
        if (qtx_log_entry_is_data(r.type) && r.addr + r.count > kDataLimit)
            return false;
        if (qtx_log_entry_is_note(r.type)) {
            const u64 end = data_note_end(r.addr);
            if (end && r.addr + r.count > end)
                return false;
        }
        if (!push_run(w, r))
            return false;
    }
    return true;
}

// Reads the index pages the summary names, all in flight at once: false when any cannot be read.
bool read_pages(qtx_fast_rescan_work *w, u16 leb, const qtx_footer_block *b) {
    qtx_log *log = w->log;
    nexora_channel *chan = log->channel;
    bool ok = true;
    for (u32 i = 0; i < b->pages && ok; i++) {
        const qtx_footer_slot &s = b->slot[i];
        nexora_spin_lock_irqsave(&w->lock);
        w->pending = w->pending + 1;
        nexora_spin_unlock_irqrestore(&w->lock);
        const int rc = qtx_ll_read_packets_async(chan, qtx_log_addr_make(leb, s.offset), &log->note.geom,
                                                 w->pages + w->page_at[i], s.packets, QTX_FOOTER_PAGE_ADDR,
                                                 QTX_FOOTER_PAGE_TYPE, page_read_done, w, i);
        if (rc) {
            nexora_spin_lock_irqsave(&w->lock);
            w->pending = w->pending - 1;
            nexora_spin_unlock_irqrestore(&w->lock);
            ok = false;
        } else {
            w->pages_read++;
        }
    }
    qtx_worker_kick(chan);
    wait_pages(w);
    return ok && !w->status;
}

int load(qtx_fast_rescan_work *w, u16 leb, int raw) {
    qtx_log *log = w->log;
    nexora_channel *chan = log->channel;
    const u32 S = log->sizes.sector_size, P = log->sizes.packet_size, H = log->sizes.header_bytes;
    w->run_count = 0;
    w->status = 0;
    const u32 data_end = qtx_append_footer_start(chan, leb);
    if (data_end <= H)
        return 1;
    if (qtx_ll_read_raw(chan, qtx_log_addr_make(leb, data_end), w->block, w->block_bytes,
                        raw ? 0 : QTX_REQF_QUIET_READ))
        return 1;
    const auto *b = reinterpret_cast<const qtx_footer_block *>(w->block);
    if (!summary_sound(b, leb))
        return 1;
    // The summary holds the places of the newest pages only; a LEB that needed more is read
    // entry by entry.
    if (b->pages > QTX_FOOTER_SLOTS || (b->pages && b->slot_count != QTX_FOOTER_SLOTS))
        return 1;
    u64 bytes = 0;
    u64 page_end = H;
    for (u32 i = 0; i < b->pages; i++) {
        const qtx_footer_slot &s = b->slot[i];
        // Page i sits in slot i, behind the page before it and before the data end, on the packet
        // grid, no longer than the summary's pages are.
        if (s.page != i || !s.packets || s.packets > b->sectors || s.offset < page_end || (s.offset - H) % P ||
            (u64)s.offset + (u64)s.packets * P > data_end)
            return 1;
        page_end = (u64)s.offset + (u64)s.packets * P;
        w->page_at[i] = (u32)bytes;
        bytes += (u64)s.packets * S;
    }
    if (!grow_pages(w, bytes) || !read_pages(w, leb, b))
        return 1;
    u32 prev_end = H;
    for (u32 i = 0; i < b->pages; i++) {
        const auto *p = reinterpret_cast<const qtx_footer_page *>(w->pages + w->page_at[i]);
        const u32 room = b->slot[i].packets * S;
        if (p->kind != 1 || p->version != 1 || p->leb != leb || p->number != i || p->packet_size != P ||
            p->header_bytes != P - S || p->used > p->capacity || kPageHeaderBytes + 8ull * p->used > room ||
            p->open_offset < H || p->open_offset > data_end)
            return 1;
        if (!decode_page(w, p, leb, data_end, &prev_end))
            return 1;
    }
    if (qtx_eb_info *e = qtx_chan_eb_info(chan, leb))
        e->footer_sectors = (u32)b->pages * b->sectors;
    return 0;
}

// ---- handing the index to the callbacks ----

// A packet the callback receives whole, read raw into the log's page buffer.
int hand_packet(qtx_log_scan_cursor *cursor, qtx_log_scan_fn fn, qtx_log_addr at, u32 bytes, int raw) {
    qtx_log *log = cursor->reader->log;
    if (!fn)
        return 0;
    const u32 n = round_up(bytes, log->channel->geom.xfer_word);
    if (log->page_buf_bytes < n)
        return -EINVAL;
    const int rc = qtx_ll_read_raw(log->channel, at, log->page_buf, n, raw ? 0 : QTX_REQF_QUIET_READ);
    return rc ? rc : fn(cursor, log->page_buf, at);
}

// A run the slot's callback would count and record: recorded in the rebuild, nothing in the
// pass over the VBM notes.
int record(qtx_log_scan_cursor *cursor, qtx_log_scan_fn slot, qtx_log_addr at, u64 addr, u32 count) {
    if (!slot || cursor->mode != QTX_LOG_SCAN_REBUILD)
        return 0;
    return qtx_scan_record_run(cursor->reader->log, at, addr, count);
}

// One piece of a run as the entry-by-entry scan would hand it over.
int hand_run(qtx_log_scan_cursor *cursor, u16 leb, const index_run &r, int raw) {
    qtx_log *log = cursor->reader->log;
    const qtx_log_scan_callbacks *cb = cursor->callbacks;
    const u32 P = log->sizes.packet_size;
    const qtx_log_addr at = qtx_log_addr_make(leb, r.offset);
    if (qtx_log_entry_is_data(r.type))
        return record(cursor, cb->data, at, r.addr, r.count);
    if (qtx_log_entry_is_note(r.type)) {
        if (qtx_note_is_param(r.addr) || qtx_note_is_vsu(r.addr))
            return record(cursor, cb->data, at, r.addr, r.count);
        // With persistent trim the VBM notes count as data.
        if (qtx_note_is_vbm(r.addr))
            return log->format.persistent_trim ? record(cursor, cb->vbm, at, r.addr, r.count) : 0;
        qtx_log_scan_fn fn = nullptr;
        u32 bytes = P;
        if (qtx_note_is_trim(r.addr)) {
            fn = cb->trim_note;
        } else if (qtx_note_is_leb_ready(r.addr)) {
            fn = cb->leb_ready;
        } else if (qtx_note_is_atomic(r.addr)) {
            fn = cb->atomic_note;
            bytes = QTX_LOG_ATOMIC_NOTE_BYTES;
        } else if (qtx_note_is_erase(r.addr)) {
            fn = cb->erase_note;
        }
        // Each note of a run is a packet of its own.
        for (u32 k = 0; fn && k < r.count; k++)
            if (int rc = hand_packet(cursor, fn, qtx_log_addr_make(leb, r.offset + k * P), bytes, raw))
                return rc;
        return 0;
    }
    if (r.type == QTX_LOG_ENTRY_CKPT_START)
        return hand_packet(cursor, cb->checkpoint_start, at, QTX_LOG_CKPT_START_BYTES, raw);
    if (r.type == QTX_LOG_ENTRY_CKPT_HEADER)
        return hand_packet(cursor, cb->checkpoint_header, at, QTX_LOG_CKPT_HEADER_BYTES, raw);
    // Metadata blocks, markers and skipped packets: the scan steps over them.
    return 0;
}

// The LEB's index handed over in order, runs split around an unfinished atomic write's window.
int walk(qtx_log_scan_cursor *cursor, qtx_fast_rescan_work *w, u16 leb, int raw) {
    qtx_log *log = cursor->reader->log;
    const u32 P = log->sizes.packet_size;
    const qtx_leb_skip sk = log->lebs[leb].skip;
    const bool window = sk.end_offset > sk.start_offset;
    // A sort that cannot take the whole LEB goes into the forward map first.
    if (!window && cursor->callbacks->data && cursor->mode == QTX_LOG_SCAN_REBUILD && log->rsort_active) {
        u32 n = 0;
        for (u32 i = 0; i < w->run_count; i++)
            if (qtx_log_entry_is_data(w->runs[i].type)) n++;
        if (qtx_rsort_reserve(log->rsort, n))
            if (int rc = qtx_scan_finish_bulk(log->device))
                return rc;
    }
    for (u32 i = 0; i < w->run_count; i++) {
        index_run r = w->runs[i];
        if (!r.count)
            continue;
        if (window) {
            const u32 end = r.offset + r.count * P;
            if (r.offset < sk.start_offset && end > sk.start_offset) {
                // The packets before the window, then what follows it.
                index_run before = r;
                before.count = (sk.start_offset - r.offset) / P;
                if (int rc = before.count ? hand_run(cursor, leb, before, raw) : 0)
                    return rc;
            }
            if (r.offset < sk.end_offset && end > sk.start_offset) {
                if (end <= sk.end_offset)
                    continue;
                const u32 skipped = (sk.end_offset - r.offset + P - 1) / P;
                r.addr += skipped;
                r.offset += skipped * P;
                r.count -= skipped;
            }
        }
        if (int rc = hand_run(cursor, leb, r, raw))
            return rc;
    }
    return 0;
}

// The LEB's entries one by one from its start, held to the LEB.
int scan_entries(qtx_log_scan_cursor *cursor, u16 leb, qtx_log_addr end) {
    qtx_logf *r = cursor->reader;
    const qtx_log_addr at = qtx_log_addr_make(leb, 0);
    int rc = qtx_log_file_begin(r, &at, QTX_LOGF_FORWARD);
    if (rc) {
        kqtx_print(kMsgBeginFailed, qtx_log_dev_name(r->log), rc);
        return rc;
    }
    qtx_logf_set_budget(r, 0);
    rc = qtx_log_scan(cursor, end);
    return rc == -2 ? 0 : rc;
}

}  // namespace

QTX_API int qtx_fast_rescan_work_create(qtx_log *log, qtx_fast_rescan_work **out) {
    *out = nullptr;
    auto *w = static_cast<qtx_fast_rescan_work *>(kqtx_malloc(sizeof(qtx_fast_rescan_work)));
    if (!w)
        return -ENOMEM;
    kqtx_memset(w, 0, sizeof *w);
    w->log = log;
    w->block_bytes = round_up(sizeof(qtx_footer_block), log->channel->geom.xfer_word);
    w->block = static_cast<u8 *>(kqtx_vmalloc(w->block_bytes));
    if (!w->block) {
        kqtx_free(w, sizeof *w);
        return -ENOMEM;
    }
    nexora_init_spin(&w->lock, "hh");
    nexora_condvar_init(&w->cv, "hh");
    *out = w;
    return 0;
}

QTX_API void qtx_fast_rescan_work_free(qtx_fast_rescan_work **work) {
    qtx_fast_rescan_work *w = *work;
    if (!w)
        return;
    *work = nullptr;
    wait_pages(w);
    if (w->pages)
        kqtx_vfree(w->pages, w->pages_bytes);
    if (w->runs)
        kqtx_vfree(w->runs, sizeof(index_run) * w->run_room);
    kqtx_vfree(w->block, w->block_bytes);
    nexora_condvar_destroy(&w->cv);
    nexora_destroy_spin(&w->lock);
    kqtx_free(w, sizeof *w);
}

QTX_API int qtx_fast_rescan_load(qtx_fast_rescan_work *work, u16 leb, int raw) {
    if (!qtx_leb_is_valid(work->log, leb))
        return 1;
    return load(work, leb, raw);
}

QTX_API int qtx_log_fast_rescan(qtx_log_scan_cursor *cursor, u16 leb, qtx_log_addr end, int raw,
                                qtx_fast_rescan_stats *stats) {
    qtx_log *log = cursor->reader->log;
    qtx_fast_rescan_stats st{};
    // Without a work record every LEB is scanned entry by entry.
    qtx_fast_rescan_work *w = nullptr;
    qtx_fast_rescan_work_create(log, &w);
    if (leb == QTX_LEB_NONE)
        leb = log->head;
    int rc = 0;
    for (u32 n = 0; leb != QTX_LEB_NONE && n < log->ring_count; n++) {
        if (!scanning(log)) {
            kqtx_print(kMsgInterrupted, qtx_log_dev_name(log));
            rc = -EINTR;
            break;
        }
        if (w && leb != end.leb && qtx_fast_rescan_load(w, leb, raw) == 0) {
            rc = walk(cursor, w, leb, raw);
            cursor->leb = leb;
            __atomic_add_fetch(&log->progress_count, 1, __ATOMIC_RELAXED);
            st.from_summary++;
        } else {
            rc = scan_entries(cursor, leb, end);
            st.entry_by_entry++;
        }
        if (rc || leb == end.leb)
            break;
        leb = ring_next(log, leb);
    }
    if (w) {
        st.index_pages = w->pages_read;
        qtx_fast_rescan_work_free(&w);
    }
    if (stats)
        *stats = st;
    return rc;
}
