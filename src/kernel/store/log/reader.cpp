// The log reader: page slots read ahead over the channel, the page order along the ring, and the
// walk over the entries of the stream.
#include "store/log/reader.h"

#include "channel/builders.h"
#include "channel/geom.h"
#include "channel/record.h"
#include "channel/submit.h"
#include "channel/worker.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "store/log/log.h"

namespace {

const char kMsgInvalidOpen[] = QTX_ERR "%s: Discovered invalid open for erase block %d\n";
const char kMsgSkipZero[] =
    QTX_ERR "skip == 0: pkt_skip: %d page_skip: %d addr: %d+%d paddr: %d,%d,%d size: %d\n";
const char kMsgCopyOut[] = QTX_ERR "%s: log file copy out failed at %s with error %d\n";
const char kMsgUnknownEntry[] = QTX_ERR "%s: unknown entry 0x%x seen in log @%d+%d\n";
const char kMsgCutOff[] = QTX_INF "%s: entry 0x%x at %d+%d was cut off by a power loss; it ends the EB\n";
const char kMsgDump[] = QTX_ERR "%6.6d %s %2.2x %2.2x %2.2x %2.2x : %2.2x %2.2x %2.2x %2.2x\n";
const char kPositionText[] = "%d:%d+%d (%d)";
const char kMarkCurrent[] = "***";
const char kMarkOther[] = "   ";

constexpr u32 kDumpLineBytes = 8;
constexpr u32 kDumpPause = 128;  // lines between two that go without the pause

nexora_channel *chan_of(const qtx_logf *r) { return r->log->channel; }
qtx_logf_slot *cur(qtx_logf *r) { return &r->slots[r->slot]; }
const qtx_logf_slot *cur(const qtx_logf *r) { return &r->slots[r->slot]; }
u32 slot_after(u32 i) { return (i + 1) % QTX_LOGF_SLOTS; }
bool reverse(const qtx_logf *r) { return r->direction != QTX_LOGF_FORWARD; }
u32 header_bytes(const qtx_logf *r) { return r->log->sizes.header_bytes; }
u32 channel_lebs(const qtx_logf *r) { return chan_of(r)->geom.num_erase_blocks & 0xFFFFu; }

qtx_leb_page_addr no_page() { return qtx_page_addr_make(QTX_LEB_NONE, 0, 0); }

bool in_ring(const qtx_leb *l) {
    const u32 s = qtx_leb_func_state(l);
    return s == QTX_LEB_FUNC_CLOSED || s == QTX_LEB_FUNC_WRITING;
}

// The ring neighbour of a LEB: the next one, or reverse the previous one. Only a ring LEB has
// one: the same links chain the erased list.
u16 ring_step(qtx_logf *r, u16 leb) {
    qtx_log *log = r->log;
    if (leb >= channel_lebs(r))
        return QTX_LEB_NONE;
    u16 n = QTX_LEB_NONE;
    nexora_spin_lock(&log->leb_lock);
    if (in_ring(&log->lebs[leb]))
        n = reverse(r) ? log->lebs[leb].prev : log->lebs[leb].next;
    nexora_spin_unlock(&log->leb_lock);
    return n;
}

u32 page_count(qtx_logf *r, u16 leb) { return qtx_chan_leb_page_count(chan_of(r), leb); }

// The page after `p` in reading order; crossing into another LEB only when allowed.
qtx_leb_page_addr page_after(qtx_logf *r, qtx_leb_page_addr p, bool may_change_leb) {
    if (p.leb == QTX_LEB_NONE)
        return no_page();
    if (!reverse(r)) {
        if ((u32)p.page + 1 < page_count(r, p.leb))
            return qtx_page_addr_make(p.leb, (u16)(p.page + 1), 0);
        if (!may_change_leb)
            return no_page();
        const u16 n = ring_step(r, p.leb);
        if (n == QTX_LEB_NONE || !page_count(r, n))
            return no_page();
        return qtx_page_addr_make(n, 0, 0);
    }
    if (p.page > 0)
        return qtx_page_addr_make(p.leb, (u16)(p.page - 1), 0);
    if (!may_change_leb)
        return no_page();
    const u16 n = ring_step(r, p.leb);
    const u32 c = n == QTX_LEB_NONE ? 0 : page_count(r, n);
    if (!c)
        return no_page();
    return qtx_page_addr_make(n, (u16)(c - 1), 0);
}

// LEB changes between consecutive slots from `first` through `count` slots in reading order.
u32 leb_changes(const qtx_logf *r, u32 first, u32 count) {
    u32 n = 0;
    u32 i = first;
    for (u32 k = 1; k < count; k++) {
        const u32 j = slot_after(i);
        const u16 a = r->slots[i].page.leb, b = r->slots[j].page.leb;
        if (b == QTX_LEB_NONE)
            break;
        if (a != b)
            n++;
        i = j;
    }
    return n;
}

bool budget_allows(const qtx_logf *r, u32 changes) {
    return r->budget == QTX_LOGF_BUDGET_UNLIMITED || changes < r->budget;
}

// ---- slots ----

i32 slot_wait(qtx_logf_slot *s) {
    nexora_spin_lock_irqsave(&s->lock);
    while (!s->done)
        nexora_condvar_wait(&s->cv, &s->lock);
    const i32 st = s->status;
    nexora_spin_unlock_irqrestore(&s->lock);
    return st;
}

void slot_read_done(pellark_request *head, qtx_req_list *, u64, u16) {
    auto *s = static_cast<qtx_logf_slot *>(head->cb_arg);
    const i32 st = head->status ? head->status : head->chain_error;
    nexora_spin_lock_irqsave(&s->lock);
    s->status = st;
    s->done = 1;
    nexora_condvar_broadcast(&s->cv);
    nexora_spin_unlock_irqrestore(&s->lock);
}

// Points a slot at a page and starts its read; a page that cannot be read leaves the slot done
// with the reason as its status.
void slot_fill(qtx_logf *r, u32 i, qtx_leb_page_addr page) {
    nexora_channel *chan = chan_of(r);
    qtx_logf_slot *s = &r->slots[i];
    slot_wait(s);
    page.offset = 0;
    s->page = page;
    s->status = -2;
    s->valid = 0;
    s->addr = qtx_log_addr_make(QTX_LEB_NONE, 0);
    if (page.leb == QTX_LEB_NONE)
        return;
    u32 valid = 0;
    qtx_chan_addr_to_phys(chan, qtx_page_addr_pack(page), &s->addr, &valid);
    // A page without data bytes (a LEB without a map record) or larger than the buffers the
    // channel's geometry promised cannot be read into a slot.
    if (!valid || valid > r->buf_bytes) {
        s->status = -EINVAL;
        return;
    }
    s->valid = valid;
    nexora_ioctx *ctx = qtx_request_get(chan, QTX_REQ_WAIT);
    if (!ctx) {
        s->status = -EIO;
        return;
    }
    pellark_request *req = ctx->request;
    qtx_ll_request_mark_read(req);
    qtx_ll_request_set_addr(req, s->addr, valid);
    if (qtx_sgl_map_buffer(chan, &req->sgl, s->buf, valid)) {
        qtx_request_put(req);
        s->status = -EFAULT;
        return;
    }
    if (!chan->issue) {
        qtx_request_put(req);
        s->status = -EIO;
        return;
    }
    req->callback = slot_read_done;
    req->cb_arg = s;
    nexora_spin_lock_irqsave(&s->lock);
    s->done = 0;
    nexora_spin_unlock_irqrestore(&s->lock);
    // A request that fails validation still completes through the callback.
    qtx_req_submit(req);
    qtx_worker_kick(chan);
}

void slot_drop(qtx_logf *r, u32 i) { slot_fill(r, i, no_page()); }

void wait_all(qtx_logf *r) {
    for (u32 i = 0; i < QTX_LOGF_SLOTS; i++)
        slot_wait(&r->slots[i]);
}

// The current slot's read; a failure is counted.
int wait_current(qtx_logf *r) {
    const i32 st = slot_wait(cur(r));
    if (st && st != -2) {
        r->errors++;
        return st;
    }
    return 0;
}

u32 read_type(const qtx_logf *r) {
    const qtx_logf_slot *s = cur(r);
    if (s->page.leb == QTX_LEB_NONE || s->status || r->offset >= s->valid)
        return QTX_LOG_ENTRY_ERASED;
    return s->buf[r->offset];
}

// The consumed current slot is read again with the page after the newest.
void refill_consumed(qtx_logf *r) {
    const u32 i = r->slot;
    const u32 newest = (i + QTX_LOGF_SLOTS - 1) % QTX_LOGF_SLOTS;
    const bool may = budget_allows(r, leb_changes(r, i, QTX_LOGF_SLOTS));
    slot_fill(r, i, page_after(r, r->slots[newest].page, may));
}

// Fills the four slots from a page on and makes it the current one.
int start_at(qtx_logf *r, qtx_leb_page_addr page, u32 offset) {
    wait_all(r);
    r->slot = 0;
    slot_fill(r, 0, page);
    for (u32 k = 1; k < QTX_LOGF_SLOTS; k++)
        slot_fill(r, k, page_after(r, r->slots[k - 1].page, budget_allows(r, leb_changes(r, 0, k))));
    r->offset = offset;
    const int rc = wait_current(r);
    r->type = read_type(r);
    return rc;
}

// The page and in-page offset of a LEB offset. The offset just past the LEB's data is the end of
// its last page.
int locate(qtx_logf *r, u16 leb, u32 offset, qtx_leb_page_addr *page, u32 *in_page) {
    nexora_channel *chan = chan_of(r);
    if (leb >= channel_lebs(r))
        return -EINVAL;
    qtx_leb_page_addr pa{};
    if (qtx_chan_addr_decode(chan, qtx_log_addr_pack(qtx_log_addr_make(leb, offset)), &pa))
        return -EINVAL;
    const u32 count = page_count(r, leb);
    if (pa.page < count) {
        *page = qtx_page_addr_make(leb, pa.page, 0);
        *in_page = pa.offset;
        return 0;
    }
    if (pa.page != count || pa.offset || !count)
        return -EINVAL;
    *page = qtx_page_addr_make(leb, (u16)(count - 1), 0);
    *in_page = qtx_chan_eb_phys_index(chan, leb, count - 1);
    return 0;
}

// The consumer entered another LEB.
void leb_changed(qtx_logf *r) {
    if (r->budget != QTX_LOGF_BUDGET_UNLIMITED && r->budget)
        r->budget--;
    if (reverse(r))
        return;
    const u64 now = nexora_getmicrotime();
    if (now - r->last_yield_usec > QTX_LOGF_YIELD_USEC) {
        nexora_cond_resched();
        r->last_yield_usec = now;
    }
}

// Moves to the next slot after the current page is used up: 0 or the read's error.
int next_slot(qtx_logf *r) {
    const u16 old = cur(r)->page.leb;
    refill_consumed(r);
    r->slot = slot_after(r->slot);
    const int rc = wait_current(r);
    const u16 now = cur(r)->page.leb;
    if (now != old && now != QTX_LEB_NONE)
        leb_changed(r);
    return rc;
}

int step_forward(qtx_logf *r, u32 n) {
    const u32 before = r->type;
    int rc = 0;
    if (cur(r)->page.leb != QTX_LEB_NONE) {
        u64 off = (u64)r->offset + n;
        while (off >= cur(r)->valid) {
            off -= cur(r)->valid;
            rc = next_slot(r);
            if (cur(r)->page.leb == QTX_LEB_NONE) {
                off = 0;
                break;
            }
            if (rc)
                break;
        }
        r->offset = (u32)(off < cur(r)->valid ? off : cur(r)->valid);
    }
    r->type = read_type(r);
    if (before != QTX_LOG_ENTRY_ERASED && r->type == QTX_LOG_ENTRY_ERASED)
        r->last_type = before;
    return rc;
}

// The stream of a LEB's first page begins after its header area.
u32 stream_floor(const qtx_logf *r) { return cur(r)->page.page == 0 ? header_bytes(r) : 0; }

int step_reverse(qtx_logf *r, u32 n) {
    int rc = 0;
    if (cur(r)->page.leb != QTX_LEB_NONE) {
        u64 left = n;
        for (;;) {
            const u32 floor = stream_floor(r);
            const u32 room = r->offset > floor ? r->offset - floor : 0;
            if (left <= room) {
                r->offset -= (u32)left;
                break;
            }
            left -= room;
            rc = next_slot(r);
            if (cur(r)->page.leb == QTX_LEB_NONE || rc) {
                r->offset = 0;
                break;
            }
            r->offset = cur(r)->valid;
        }
    }
    r->type = read_type(r);
    return rc;
}

void describe(qtx_logf *r) {
    const qtx_logf_slot *s = cur(r);
    kqtx_snprintf(r->text, sizeof r->text, kPositionText, (int)s->page.leb, (int)s->page.page, (int)r->offset,
                  (int)(s->addr.offset + r->offset));
}

// At the start of a LEB (forward reading): the header area must hold the opener; the stream
// begins after it.
int check_opener(qtx_logf *r) {
    const qtx_logf_slot *s = cur(r);
    if (reverse(r) || s->page.leb == QTX_LEB_NONE || s->page.page != 0 || r->offset != 0)
        return 0;
    const u32 x = qtx_eb_header_unit(chan_of(r));
    if (s->status || s->valid <= x || s->buf[x] != QTX_LOG_ENTRY_OPENER) {
        kqtx_print(kMsgInvalidOpen, qtx_log_dev_name(r->log), (int)s->page.leb);
        return -EINVAL;
    }
    // The area is no entry of the stream: what ends a LEB holding only its header is its opener.
    r->type = QTX_LOG_ENTRY_OPENER;
    return step_forward(r, header_bytes(r));
}

// A packet's header is in a programmed page but the rest of it may not be: the program of the
// page its tail went to never came (a power cut as it was due), or the cut left that page's buffer
// behind. Every page the writer programs holds, right behind an entry, the next entry or a filler,
// never an erased byte; a page never programmed reads erased throughout. So each later page the
// entry runs into must read other than erased from its start through the byte behind the entry.
// A page not read ahead, not of this LEB or read with an error leaves the answer to the reads that
// will meet it.
bool on_flash(qtx_logf *r, u32 bytes) {
    const qtx_logf_slot *s = cur(r);
    if (reverse(r) || s->page.leb == QTX_LEB_NONE || s->status)
        return true;
    u64 end = (u64)r->offset + bytes;  // behind the entry, counted from the start of page s
    u32 i = r->slot;
    for (u32 k = 1; end > s->valid; k++) {
        end -= s->valid;
        const u32 j = slot_after(i);
        const qtx_logf_slot *n = &r->slots[j];
        if (k >= QTX_LOGF_SLOTS || n->page.leb != s->page.leb || n->page.page != s->page.page + 1)
            return true;
        if (slot_wait(&r->slots[j]))
            return true;
        const u64 upto = end < n->valid ? end + 1 : n->valid;
        u64 b = 0;
        while (b < upto && n->buf[b] == QTX_LOG_ENTRY_ERASED) b++;
        if (b == upto)
            return false;
        s = n;
        i = j;
    }
    return true;
}

// An entry of a known length that did not all reach the flash.
bool cut_off(qtx_logf *r, u32 type) {
    u32 length = 0;
    if (type == QTX_LOG_ENTRY_SKIP_SCAN)
        length = r->log->sizes.packet_size;
    else if (qtx_log_entry_length(r, type, &length))
        return false;
    return !on_flash(r, length);
}

}  // namespace

QTX_API int qtx_logf_entry_on_flash(qtx_logf *r, u32 bytes) { return on_flash(r, bytes) ? 1 : 0; }

QTX_API int qtx_logf_init(qtx_logf *r, qtx_log *log) {
    kqtx_memset(r, 0, sizeof *r);
    r->log = log;
    r->budget = QTX_LOGF_BUDGET_UNLIMITED;
    r->last_type = QTX_LOG_ENTRY_ERASED;
    r->type = QTX_LOG_ENTRY_ERASED;
    r->buf_bytes = log->channel->geom.page_size;
    for (u32 i = 0; i < QTX_LOGF_SLOTS; i++) {
        qtx_logf_slot *s = &r->slots[i];
        nexora_condvar_init(&s->cv, "qtx_logf_cv");
        nexora_init_spin(&s->lock, "qtx_logf_lk");
        s->page = no_page();
        s->addr = qtx_log_addr_make(QTX_LEB_NONE, 0);
        s->status = -2;
        s->done = 1;
    }
    for (u32 i = 0; i < QTX_LOGF_SLOTS; i++) {
        r->slots[i].buf = r->buf_bytes ? static_cast<u8 *>(kqtx_vmalloc(r->buf_bytes)) : nullptr;
        if (!r->slots[i].buf) {
            qtx_logf_free(r);
            return -ENOMEM;
        }
    }
    return 0;
}

QTX_API void qtx_logf_free(qtx_logf *r) {
    if (!r->log)
        return;
    wait_all(r);
    for (u32 i = 0; i < QTX_LOGF_SLOTS; i++) {
        qtx_logf_slot *s = &r->slots[i];
        if (s->buf)
            kqtx_vfree(s->buf, r->buf_bytes);
        s->buf = nullptr;
        nexora_condvar_destroy(&s->cv);
        nexora_destroy_spin(&s->lock);
    }
    r->log = nullptr;
}

QTX_API int qtx_log_file_begin(qtx_logf *r, const qtx_log_addr *start, u32 direction) {
    wait_all(r);
    r->direction = direction ? QTX_LOGF_REVERSE : QTX_LOGF_FORWARD;
    r->budget = QTX_LOGF_BUDGET_UNLIMITED;
    r->errors = 0;
    r->slot = 0;
    r->offset = 0;
    r->last_type = QTX_LOG_ENTRY_ERASED;
    const qtx_log_addr a = start ? *start : qtx_log_addr_make(r->log->head, 0);
    qtx_leb_page_addr page = no_page();
    u32 in_page = 0;
    int rc = a.leb == QTX_LEB_NONE ? -2 : locate(r, a.leb, a.offset, &page, &in_page);
    if (rc) {
        for (u32 i = 0; i < QTX_LOGF_SLOTS; i++)
            slot_drop(r, i);
        r->type = QTX_LOG_ENTRY_ERASED;
        return rc;
    }
    return start_at(r, page, in_page);
}

QTX_API void qtx_logf_set_budget(qtx_logf *r, u32 lebs) {
    r->budget = lebs;
    if (lebs == QTX_LOGF_BUDGET_UNLIMITED)
        return;
    u32 changes = 0, i = r->slot;
    for (u32 k = 1; k < QTX_LOGF_SLOTS; k++) {
        const u32 j = slot_after(i);
        if (r->slots[j].page.leb != r->slots[i].page.leb && ++changes > lebs) {
            for (u32 m = k; m < QTX_LOGF_SLOTS; m++)
                slot_drop(r, (r->slot + m) % QTX_LOGF_SLOTS);
            return;
        }
        i = j;
    }
}

QTX_API int qtx_logf_advance(qtx_logf *r, u32 bytes) {
    return reverse(r) ? step_reverse(r, bytes) : step_forward(r, bytes);
}

QTX_API int qtx_logf_rewind(qtx_logf *r, u32 bytes) {
    const qtx_logf_slot *s = cur(r);
    if (s->page.leb == QTX_LEB_NONE)
        return -EINVAL;
    const u16 leb = s->page.leb;
    const u64 pos = (u64)s->addr.offset + r->offset;
    u64 target;
    if (!reverse(r)) {
        if (pos < (u64)header_bytes(r) + bytes)
            return -EINVAL;
        if (bytes <= r->offset) {
            r->offset -= bytes;
            r->type = read_type(r);
            return 0;
        }
        target = pos - bytes;
    } else {
        target = pos + bytes;
        if (target > qtx_chan_leb_pages(chan_of(r), leb))
            return -EINVAL;
        if ((u64)r->offset + bytes < s->valid) {
            r->offset += bytes;
            r->type = read_type(r);
            return 0;
        }
    }
    qtx_leb_page_addr page{};
    u32 in_page = 0;
    int rc = locate(r, leb, (u32)target, &page, &in_page);
    return rc ? rc : start_at(r, page, in_page);
}

QTX_API int qtx_log_get_next_entry(qtx_logf *r, u8 *type, qtx_log_addr *position) {
    *type = QTX_LOG_ENTRY_ERASED;
    if (r->errors)
        return -EIO;
    if (cur(r)->page.leb == QTX_LEB_NONE)
        return -2;
    int rc = check_opener(r);
    if (rc)
        return rc;
    const u32 P = r->log->sizes.packet_size, H = header_bytes(r);
    for (;;) {
        const u32 t = r->type;
        const bool filler = t == QTX_LOG_ENTRY_POWERCUT_FILL || t == QTX_LOG_ENTRY_FILL;
        // What the stream holds from an entry that never all reached the flash on is no part of
        // it: the LEB ends there.
        const bool cut = t != QTX_LOG_ENTRY_ERASED && !filler && cut_off(r, t);
        if (cut) {
            const qtx_log_addr at = qtx_logf_position(r);
            kqtx_print(kMsgCutOff, qtx_log_dev_name(r->log), t, (int)at.leb, (int)at.offset);
        }
        if (t == QTX_LOG_ENTRY_ERASED || cut) {
            if (!r->budget)
                return -2;
            const u16 n = ring_step(r, cur(r)->page.leb);
            if (n == QTX_LEB_NONE || !page_count(r, n))
                return -2;
            leb_changed(r);
            rc = start_at(r, qtx_page_addr_make(n, 0, 0), 0);
            if (rc)
                return rc;
        } else if (filler) {
            // A filler runs to the end of its packet, or of its page when that comes first.
            const qtx_logf_slot *s = cur(r);
            const u32 pos = s->addr.offset + r->offset;
            const u32 pkt_skip = pos >= H && P ? P - (pos - H) % P : 0;
            const u32 page_skip = s->valid - r->offset;
            const u32 skip = pkt_skip < page_skip ? pkt_skip : page_skip;
            if (!skip) {
                kqtx_print(kMsgSkipZero, (int)pkt_skip, (int)page_skip, (int)s->page.leb, (int)pos, (int)s->page.leb,
                           (int)s->page.page, (int)r->offset, (int)P);
                return -EINVAL;
            }
            rc = qtx_logf_advance(r, skip);
            if (rc)
                return rc;
        } else {
            break;
        }
        rc = check_opener(r);
        if (rc)
            return rc;
    }
    *type = (u8)r->type;
    *position = qtx_logf_position(r);
    return 0;
}

QTX_API int qtx_logf_copy_out(qtx_logf *r, void *destination, u32 bytes) {
    u8 *d = static_cast<u8 *>(destination);
    u32 i = r->slot, off = r->offset, done = 0;
    const qtx_logf_slot *s = cur(r);
    const u16 leb = s->page.leb;
    int rc = leb == QTX_LEB_NONE ? -2 : s->status;
    for (u32 k = 0; !rc && done < bytes; k++) {
        if (k) {
            const qtx_logf_slot *prev = s;
            i = slot_after(i);
            s = &r->slots[i];
            // The bytes go on in the next page of the same LEB, and in no slot read before.
            if (k >= QTX_LOGF_SLOTS || reverse(r) || s->page.leb != leb || s->page.page != prev->page.page + 1) {
                rc = -EINVAL;
                break;
            }
            rc = slot_wait(&r->slots[i]);
            if (rc) {
                r->errors++;
                break;
            }
            off = 0;
        }
        if (off > s->valid) {
            rc = -EINVAL;
            break;
        }
        const u32 n = s->valid - off < bytes - done ? s->valid - off : bytes - done;
        kqtx_memcpy(d + done, s->buf + off, n);
        done += n;
    }
    if (rc) {
        describe(r);
        kqtx_print(kMsgCopyOut, qtx_log_dev_name(r->log), r->text, rc);
    }
    return rc;
}

QTX_API int qtx_logf_skip_entry(qtx_logf *r, u32 type) {
    u32 length = 0;
    if (qtx_log_entry_length(r, type, &length)) {
        const qtx_log_addr at = qtx_logf_position(r);
        kqtx_print(kMsgUnknownEntry, qtx_log_dev_name(r->log), type, (int)at.leb, (int)at.offset);
        return -EINVAL;
    }
    return qtx_logf_advance(r, length);
}

QTX_API int qtx_logf_peek_type(qtx_logf *r, u8 *type) {
    *type = (u8)qtx_log_entry_family(r->type);
    return cur(r)->page.leb == QTX_LEB_NONE ? -2 : 0;
}

QTX_API int qtx_logf_current(qtx_logf *r, u8 **pointer) {
    qtx_logf_slot *s = cur(r);
    if (s->page.leb == QTX_LEB_NONE || s->status || r->offset >= s->valid)
        return -2;
    *pointer = s->buf + r->offset;
    return 0;
}

QTX_API void qtx_logf_dump(qtx_logf *r, u32 from, u32 to) {
    const qtx_logf_slot *s = cur(r);
    if (s->page.leb == QTX_LEB_NONE || s->status)
        return;
    if (to > s->valid)
        to = s->valid;
    u32 line = 0;
    for (u32 o = from - from % kDumpLineBytes; o + kDumpLineBytes <= to; o += kDumpLineBytes, line++) {
        const u8 *b = s->buf + o;
        const bool here = r->offset >= o && r->offset < o + kDumpLineBytes;
        kqtx_print(kMsgDump, (int)o, here ? kMarkCurrent : kMarkOther, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        // The console drains between lines, in bursts.
        if ((line + 1) % kDumpPause)
            kqtx_msleep(1);
    }
}

QTX_API u64 qtx_log_note_address(qtx_logf *r) {
    u8 h[QTX_LOG_PACKET_HEADER_BYTES];
    if (qtx_logf_copy_out(r, h, sizeof h))
        return QTX_LOG_ADDRESS_NONE;
    return qtx_log_packet_address(h);
}

QTX_API qtx_log_addr qtx_logf_position(const qtx_logf *r) {
    const qtx_logf_slot *s = cur(r);
    if (s->page.leb == QTX_LEB_NONE)
        return qtx_log_addr_make(QTX_LEB_NONE, 0);
    qtx_log_addr a = s->addr;
    a.offset += r->offset;
    return a;
}
