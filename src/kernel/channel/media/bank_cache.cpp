// Bank caching and equalisation retry.
#include "channel/media/bank_cache.h"

#include <string.h>

#include "channel/completion.h"
#include "channel/hw.h"
#include "channel/record.h"
#include "channel/requests.h"
#include "devkit/ktime.h"
#include "devkit/mem.h"
#include "devkit/print.h"

namespace {

const char kMsgNoTime[] = QTX_ERR "%s: Time functions not working on this platform - trying to cope.\n";
const char kMsgTemperature[] = QTX_ERR "%s: Unlikely temperature from card: %d C\n";
const char kMsgNoTables[] = QTX_INF "%s: Dynamic equalization disabled (no memory).\n";
const char kMsgNoLoaded[] = QTX_INF "%s: Bank caching allocation failure (no memory).\n";

// Seconds: the data age assumed when the clock reads 0.
constexpr u32 kDayAge = 86400;

// Once per driver load.
int g_time_warned;

const char *name(const nexora_channel *chan) { return qtx_chan_name(chan); }
qtx_eq_state &eqs(nexora_channel *chan) { return chan->eq; }

// Bytes of one slot: the signed-byte values of one bank of one EB, so 4 values on 8 pads take 32.
u32 vp(const qtx_eq_state &s) { return (u32)s.values * s.pads; }

// The card sensor of a channel's controller block.
i32 sensor(nexora_channel *chan) {
    // A channel without mapped registers gives 0, the same as a sensor without a reading, so
    // callers need one test for both.
    if (!chan || !chan->regs) return 0;
    return (i32)qtx_nand_reg_read(chan->regs, QTX_REG_CARD_TEMP);
}

// The model's shift for (bank, EB) now. Reads the clock and the temperature, so it runs outside
// the lock.
i8 base_shift(nexora_channel *chan, u32 bank, u16 eb) {
    // Without a model the shift is 0, and levels come from the corrections alone.
    const qtx_media_model *m = eqs(chan).model;
    if (!m) return 0;
    const qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
    const u32 P = ei ? ei->erase_count : 0;
    const u32 R = ei && bank < QTX_MAX_BANKS ? __atomic_load_n(&ei->read_count[bank], __ATOMIC_RELAXED) : 0;
    const u64 now = kqtx_get_seconds();
    u32 age;
    if (!now) {
        // The exchange returns the old value, so only the first caller to find the clock at 0
        // prints, even when several arrive together.
        if (!__atomic_exchange_n(&g_time_warned, 1, __ATOMIC_SEQ_CST)) kqtx_print(kMsgNoTime, name(chan));
        age = kDayAge;
    } else {
        // The u32 difference is taken as signed: a write time later than now turns negative, which
        // the scaling makes age 0 instead of a huge one.
        age = qtx_bank_cache_temp_scale(chan, (i32)((u32)now - (ei ? ei->write_time : 0)));
    }
    return qtx_media_model_shift(m, P, R, age);
}

// Adds one shift to a whole slot. When `corrections` points into the shared table the caller holds
// the lock; with none, all values of the slot come out equal.
void fill(nexora_channel *chan, i8 *out, i8 s, const i8 *corrections) {
    const u32 n = vp(eqs(chan));
    for (u32 i = 0; i < n; i++) out[i] = qtx_eq_clamp(chan, s, corrections ? corrections[i] : 0);
}

void free_tables(qtx_eq_state &s) {
    // The size is worked out again from banks, values and pads, so these must still be what they
    // were at allocation when this runs.
    if (s.loaded) kqtx_free(s.loaded, (size_t)s.banks * vp(s));
    s.loaded = nullptr;
    memset(s.loaded_valid, 0, sizeof s.loaded_valid);
    if (s.corrections) kqtx_vfree(s.corrections, s.table_bytes);
    // Levels and retry bases lie inside the corrections' allocation: they are cleared with it and
    // must not be freed themselves.
    s.corrections = s.levels = s.retry_base = nullptr;
    s.table_bytes = 0;
}

// Pages go round the banks: with 4 banks, page 5 is in bank 1. The result follows the geometry,
// not the capped bank count of the tables, so callers must expect no slot for it.
u32 slot_bank(nexora_channel *chan, const qtx_rr_slot *slot) {
    const u32 banks = chan->geom.banks ? chan->geom.banks : 1;
    return slot->page % banks;
}

}  // namespace

// ---- profiles ----

QTX_API void qtx_eq_profile_load(nexora_channel *chan, u32 profile, u32 planes) {
    qtx_eq_state &s = eqs(chan);
    // Every profile number other than A gets the settings of the else branch.
    if (profile == QTX_EQ_PROFILE_A) {
        s.mode = planes == 2 ? 0x301EFu : 0x309EFu;
        s.regs[0] = 0x00A100A0u, s.regs[1] = 0x00A300A2u, s.regs[2] = 0;
        s.value_mask = 0xFF;
        s.minimum = -50, s.maximum = 50;
        // The retry sweep, ends included: -24 to 12 by 2 is 19 offsets. The other profile's -15 to
        // 12 by 3 is 10.
        s.retry_first = -24, s.retry_last = 12, s.retry_step = 2;
        s.reset_value = -8;
    } else {
        s.mode = 0x26555u;
        s.regs[0] = 0x00060005u, s.regs[1] = 0x00040007u, s.regs[2] = 0x5D00C55Cu;
        s.value_mask = 0x7F;
        s.minimum = -25, s.maximum = 25;
        s.retry_first = -15, s.retry_last = 12, s.retry_step = 3;
        s.reset_value = 0;
    }
    s.values = 4;
    s.adjust = 1;
}

QTX_API void qtx_eq_profile_clear(nexora_channel *chan) {
    qtx_eq_state &s = eqs(chan);
    s.supported = 0;
    // With 0 values a slot has 0 bytes, so a later init allocates no tables and reports bank
    // caching off.
    s.values = 0;
}

// ---- building and freeing ----

QTX_API int qtx_bank_cache_init(nexora_channel *chan) {
    qtx_eq_state &s = eqs(chan);
    const qtx_chan_geom &g = chan->geom;
    nexora_init_spin(&s.lock, "qtx_equalization_map");
    // A second bring-up builds the model again from the same records.
    qtx_media_model_free(&s);
    qtx_media_model_load(name(chan), &s, g.ecc_correctable);
    // Must come before the bank and pad counts below are overwritten, since freeing the loaded
    // sets computes their size from them.
    free_tables(s);

    // EBs are addressed by u16, so the tables never need more than 65,536 entries.
    s.eb_count = g.num_erase_blocks > 0x10000u ? 0x10000u : g.num_erase_blocks;
    // The cap also keeps the per-bank shift arrays on the stack, which have this many entries,
    // from being overrun.
    s.banks = g.banks < QTX_EQ_LOADED_BANKS ? g.banks : QTX_EQ_LOADED_BANKS;
    s.pads = g.total_pads;
    if (s.values > QTX_EQ_VALUES_MAX) s.values = QTX_EQ_VALUES_MAX;
    // Bytes of one table: 2,048 EBs of 4 banks with 32-byte slots take 262,144, and the three
    // together 786,432. Any zero dimension gives 0 and ends in the failure path.
    const u64 half = (u64)s.eb_count * s.banks * vp(s);
    // Corrections, levels, and the values running retries started from, in one allocation.
    s.table_bytes = 3 * half;
    s.corrections = half ? static_cast<i8 *>(kqtx_vmalloc(s.table_bytes)) : nullptr;
    if (!s.corrections) {
        kqtx_print(kMsgNoTables, name(chan));
        s.table_bytes = 0;
        goto fail;
    }
    memset(s.corrections, 0, s.table_bytes);
    s.levels = s.corrections + half;
    s.retry_base = s.levels + half;
    s.loaded = static_cast<i8 *>(kqtx_malloc((size_t)s.banks * vp(s)));
    if (!s.loaded) {
        kqtx_print(kMsgNoLoaded, name(chan));
        goto fail;
    }
    memset(s.loaded, 0, (size_t)s.banks * vp(s));
    memset(s.loaded_valid, 0, sizeof s.loaded_valid);
    return 0;

fail:
    free_tables(s);
    // Turns off the events and the equalisation retry, which test this flag. The model is kept, so
    // refresh intervals still work.
    s.supported = 0;
    return 1;
}

QTX_API void qtx_bank_cache_free(nexora_channel *chan) {
    qtx_eq_state &s = eqs(chan);
    free_tables(s);
    qtx_media_model_free(&s);
}

// ---- slots and values ----

QTX_API u32 qtx_bank_cache_slot_bytes(const nexora_channel *chan) { return vp(chan->eq); }

QTX_API i8 *qtx_bank_cache_slot(nexora_channel *chan, i8 *table, u16 eb, u32 bank) {
    const qtx_eq_state &s = eqs(chan);
    // The bank must be tested by itself: one past the end would otherwise land in the next EB's
    // first slot.
    if (!table || eb >= s.eb_count || bank >= s.banks) return nullptr;
    // EBs follow each other, each with its banks in order: with 4 banks and 32-byte slots, EB 3
    // bank 1 starts at (3 * 4 + 1) * 32 = 416.
    return table + ((u64)eb * s.banks + bank) * vp(s);
}

QTX_API i8 qtx_eq_clamp(nexora_channel *chan, i8 a, i8 b) {
    const qtx_eq_state &s = eqs(chan);
    // Summed as int so that two large bytes cannot wrap before the bounds apply: under profile A,
    // 40 + 20 gives 50.
    const int sum = (int)a + (int)b;
    if (sum > s.maximum) return s.maximum;
    if (sum < s.minimum) return s.minimum;
    return (i8)sum;
}

QTX_API void qtx_bank_cache_compute(nexora_channel *chan, u32 bank, u16 eb, i8 *out, const i8 *corrections) {
    if (!eqs(chan).levels) return;
    fill(chan, out, base_shift(chan, bank, eb), corrections);
}

QTX_API void qtx_bank_cache_reset_eb(nexora_channel *chan, u16 eb, int use_reset_value) {
    qtx_eq_state &s = eqs(chan);
    if (!s.levels || eb >= s.eb_count) return;
    i8 shift[QTX_EQ_LOADED_BANKS];
    // All shifts are worked out before the lock is taken, because each reads the clock and the
    // temperature register.
    for (u32 b = 0; b < s.banks; b++) shift[b] = base_shift(chan, b, eb);
    const i8 r = use_reset_value ? s.reset_value : 0;
    const u32 n = vp(s);
    nexora_spin_lock_irqsave(&s.lock);
    for (u32 b = 0; b < s.banks; b++) {
        i8 *corr = qtx_bank_cache_slot(chan, s.corrections, eb, b);
        memset(corr, (u8)r, n);
        // The level is rebuilt from the correction just stored, so both tables agree when the lock
        // is released: shift -3 with reset value -8 gives level -11.
        fill(chan, qtx_bank_cache_slot(chan, s.levels, eb, b), shift[b], corr);
    }
    nexora_spin_unlock_irqrestore(&s.lock);
}

QTX_API void qtx_bank_cache_event0(nexora_channel *chan, u16 eb) {
    if (eqs(chan).supported) qtx_bank_cache_reset_eb(chan, eb, 0);
}

QTX_API void qtx_bank_cache_event1(nexora_channel *chan, u16 eb) {
    if (eqs(chan).supported) qtx_bank_cache_reset_eb(chan, eb, 1);
}

QTX_API void qtx_bank_cache_eb_levels(nexora_channel *chan, u16 eb, i8 *out) {
    qtx_eq_state &s = eqs(chan);
    // An early return leaves `out` untouched, so the caller must not take its contents as levels
    // without tables.
    if (!s.levels || eb >= s.eb_count) return;
    i8 shift[QTX_EQ_LOADED_BANKS];
    for (u32 b = 0; b < s.banks; b++) shift[b] = base_shift(chan, b, eb);
    nexora_spin_lock_irqsave(&s.lock);
    for (u32 b = 0; b < s.banks; b++)
        fill(chan, out + b * vp(s), shift[b], qtx_bank_cache_slot(chan, s.corrections, eb, b));
    nexora_spin_unlock_irqrestore(&s.lock);
}

QTX_API void qtx_bank_cache_eb_base_levels(nexora_channel *chan, u16 eb, i8 *out) {
    qtx_eq_state &s = eqs(chan);
    if (!s.levels || eb >= s.eb_count) return;
    // Needs no lock: no table is read, only the model and the EB's counters.
    for (u32 b = 0; b < s.banks; b++) fill(chan, out + b * vp(s), base_shift(chan, b, eb), nullptr);
}

QTX_API void qtx_bank_cache_update_levels(nexora_channel *chan, u16 eb, const i8 *values, const i8 *base) {
    qtx_eq_state &s = eqs(chan);
    if (!s.levels || eb >= s.eb_count) return;
    const u32 n = vp(s);
    nexora_spin_lock_irqsave(&s.lock);
    for (u32 b = 0; b < s.banks; b++) {
        i8 *level = qtx_bank_cache_slot(chan, s.levels, eb, b);
        i8 *corr = qtx_bank_cache_slot(chan, s.corrections, eb, b);
        for (u32 i = 0; i < n; i++) {
            level[i] = values[b * n + i];
            // A byte subtraction: value -10 over base -4 stores -6. Values within the profile's
            // bounds are at most 100 apart, which a signed byte holds.
            corr[i] = (i8)(u8)((u8)values[b * n + i] - (u8)base[b * n + i]);
        }
    }
    nexora_spin_unlock_irqrestore(&s.lock);
}

QTX_API int qtx_bank_cache_adjust(nexora_channel *chan, i8 *values, u32 bank, u32 pad, int n) {
    const qtx_eq_state &s = eqs(chan);
    if (bank >= s.banks || pad >= s.pads) return 0;
    // The product is cut to a signed byte, so n * adjust must stay within -128 to 127 or the
    // direction flips.
    const i8 by = (i8)(u8)((u32)n * s.adjust);
    int changed = 0;
    for (u32 v = 0; v < s.values; v++) {
        // Within a bank, all pads of one value lie together: with 8 pads and 4 values, bank 1,
        // value 2, pad 3 is at 32 + 16 + 3 = 51.
        i8 &x = values[bank * vp(s) + v * s.pads + pad];
        const i8 y = qtx_eq_clamp(chan, x, by);
        // A value already at its bound stays equal and does not count as changed, so 0 tells the
        // caller that this pad cannot move further that way.
        changed |= y != x;
        x = y;
    }
    return changed;
}

QTX_API void qtx_bank_cache_copy_levels(nexora_channel *chan, pellark_request *req, const i8 *values) {
    const qtx_eq_state &s = eqs(chan);
    const u32 n = s.banks * vp(s);
    memcpy(req->own_values, values, n < sizeof req->own_values ? n : sizeof req->own_values);
}

// ---- time, temperature, refresh ----

QTX_API i32 qtx_bank_cache_card_temp(nexora_channel *chan) {
    // The master's sensor is preferred, then the channel's own, then the master's FPGA temperature
    // less 10. A real 0 degrees counts as no reading and falls through too.
    i32 t = sensor(chan->master ? chan->master : chan);
    if (!t) t = sensor(chan);
    if (!t) {
        const nexora_channel *m = chan->master ? chan->master : chan;
        t = (i32)m->fpga_temp_c - 10;
    }
    return t;
}

QTX_API u32 qtx_bank_cache_temp_scale(nexora_channel *chan, i32 elapsed) {
    if (elapsed < 0) return 0;
    i32 t = qtx_bank_cache_card_temp(chan);
    // The unsigned comparison catches negative readings as well. The clamp is needed because the
    // temperature indexes the factor table below.
    if ((u32)t > 100) {
        kqtx_print(kMsgTemperature, name(chan), (int)t);
        t = t < 0 ? 0 : 100;
    }
    // Factors are in millionths: 2,000,000 would make 3,600 seconds count as 7,200. The 64-bit
    // product keeps long times from overflowing before the cap.
    const u64 scaled = (u64)qtx_temp_factors[t] * (u64)elapsed / 1000000u;
    return scaled > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)scaled;
}

QTX_API u32 qtx_bank_cache_refresh_interval(nexora_channel *chan, u16 eb) {
    const qtx_media_model *m = eqs(chan).model;
    if (!m || !m->retention || !m->retention->count) return QTX_REFRESH_DEFAULT_SECONDS;
    const qtx_eb_info *ei = qtx_chan_eb_info(chan, eb);
    const qtx_retention_table *rt = m->retention;
    // An EB without info is looked up as never erased.
    return rt->values[qtx_eq_axis_index(ei ? ei->erase_count : 0, rt->axis, (u32)rt->count)];
}

// ---- equalisation retry ----

QTX_API bool qtx_bank_cache_retry_start(nexora_channel *chan, pellark_request *req, qtx_rr_slot *slot) {
    if (!eqs(chan).supported || !eqs(chan).levels) return false;
    // Set before the first step, because a step that finds nothing to try clears it again.
    req->flags |= QTX_REQF_OWN_EQ;
    slot->eq_step = 0;
    return qtx_bank_cache_retry_step(chan, req, slot);
}

QTX_API bool qtx_bank_cache_retry_step(nexora_channel *chan, pellark_request *req, qtx_rr_slot *slot) {
    qtx_eq_state &s = eqs(chan);
    const u32 b = slot_bank(chan, slot);
    const u32 n = vp(s);
    // A step of 0 is taken as 1 to avoid dividing by zero.
    const i32 steps = ((i32)s.retry_last - (i32)s.retry_first) / (i32)(s.retry_step ? s.retry_step : 1) + 1;
    const u32 k = slot->eq_step;
    i8 *level = qtx_bank_cache_slot(chan, s.levels, slot->leb, b);
    i8 *base = qtx_bank_cache_slot(chan, s.retry_base, slot->leb, b);
    // Step 0 tries the stored levels and steps 1 to `steps` the sweep, so profile A allows 20
    // tries. The other tests refuse a bank without a slot, or one that does not fit the request's
    // values or mask.
    if ((i64)k > steps || !level || b >= QTX_MAX_BANKS || b * n + n > sizeof req->own_values) {
        req->flags &= ~QTX_REQF_OWN_EQ;
        req->own_values_mask = 0;
        return false;
    }
    i8 *out = reinterpret_cast<i8 *>(req->own_values) + b * n;
    if (k == 0) {
        // The model's values now, without what was learned: what a success is measured from.
        slot->buffer = base;
        // Computed before the lock, as it reads the clock. Recording a success finds this base
        // again through the slot's buffer pointer.
        qtx_bank_cache_compute(chan, b, slot->leb, base, nullptr);
        // Set only at step 0: the bit stays for the later steps, until success or exhaustion
        // clears it.
        req->own_values_mask |= 1u << b;
        nexora_spin_lock_irqsave(&s.lock);
        memcpy(out, level, n);
        nexora_spin_unlock_irqrestore(&s.lock);
    } else {
        // From the middle of the range outwards: the centre, one step below, one above, ...
        const i8 centre = (i8)(u8)((i32)s.retry_first + (steps / 2) * (i32)s.retry_step);
        // Odd steps go up and even ones down. Profile A's centre is -24 + 9 * 2 = -6, so steps 1,
        // 2, 3 try -6, -8, -4, and steps 18 and 19 end at -24 and 12.
        const i32 j = (k & 1) ? (i32)(k / 2) : -(i32)(k / 2);
        memset(out, (u8)((i32)centre + j * (i32)s.retry_step), n);
    }
    slot->eq_step = k + 1;
    return true;
}

QTX_API void qtx_bank_cache_record_retry(nexora_channel *chan, pellark_request *req, qtx_rr_slot *slot) {
    qtx_eq_state &s = eqs(chan);
    const u32 b = slot_bank(chan, slot);
    const u32 n = vp(s);
    // Cleared before the checks below, so the request stops using its own values even when nothing
    // can be recorded.
    req->flags &= ~QTX_REQF_OWN_EQ;
    req->own_values_mask &= ~(1u << b);
    i8 *level = qtx_bank_cache_slot(chan, s.levels, slot->leb, b);
    i8 *corr = qtx_bank_cache_slot(chan, s.corrections, slot->leb, b);
    const i8 *base = static_cast<const i8 *>(slot->buffer);
    if (!level || !base || b * n + n > sizeof req->own_values) return;
    const i8 *got = reinterpret_cast<const i8 *>(req->own_values) + b * n;
    nexora_spin_lock_irqsave(&s.lock);
    for (u32 i = 0; i < n; i++) {
        level[i] = got[i];
        // Measured from the base saved at step 0, not from a new shift, so the model's drift
        // during the retry is not learned: success at -8 over base -3 stores -5, and a later shift
        // of -4 then predicts -9.
        corr[i] = (i8)(u8)((u8)got[i] - (u8)base[i]);
    }
    nexora_spin_unlock_irqrestore(&s.lock);
}

QTX_API int qtx_bank_cache_loaded_match(nexora_channel *chan, pellark_request *, u32 bank, const i8 *values) {
    const qtx_eq_state &s = eqs(chan);
    // Bit 0 marks the set as valid. An unset bit or a bank outside the tables counts as no match.
    if (!s.loaded || bank >= s.banks || !(s.loaded_valid[bank] & 1)) return 0;
    return memcmp(s.loaded + bank * vp(s), values, vp(s)) == 0;
}
