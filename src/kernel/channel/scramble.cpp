// Scrambler modes and seeds.
#include "channel/scramble.h"

#include "channel/hw.h"
#include "channel/lebmap.h"
#include "channel/record.h"
#include "devkit/ktime.h"

u32 qtx_raw_recovery;

namespace {

// What the random state's high half takes when the wall clock's is 0.
constexpr u32 kRandomHighDefault = 0x5deece66u;

// Units of the controller without scrambler modes, and of the default mode's seed steps.
constexpr u32 kSmallUnit = 8;

// The page seed generator of mode 2. These constants are part of the media format: data
// programmed under one page seed reads back only under the same one.
constexpr u32 kPageSeedMultiplier = 1103515245u;
constexpr u32 kPageSeedIncrement = 12345u;
constexpr int kPageSeedRight = 16;
constexpr int kPageSeedLeft = 3;

// The channel's random state steps as a 64-bit linear congruential generator; its low bits cycle
// quickly, so the value taken is the high half.
constexpr u64 kRandomMultiplier = 6364136223846793005ull;
constexpr u64 kRandomIncrement = 1442695040888963407ull;

u32 page_seed(u32 page_row) {
    u32 x = (page_row + 1) * kPageSeedMultiplier + kPageSeedIncrement;
    return (x >> kPageSeedRight) ^ (x << kPageSeedLeft);
}

void write_config(nexora_channel *chan, u32 value) {
    qtx_nand_reg_write(chan->regs, QTX_NAND_SCRAMBLE_PROGRAM, value);
    qtx_nand_reg_write(chan->regs, QTX_NAND_SCRAMBLE_READ, value);
}

// The controller's default mode is switched on once per bring-up, when the first LEB needs it.
void enable_default_mode(nexora_channel *chan) {
    if (__atomic_exchange_n(&chan->scramble_default_on, (u8)1, __ATOMIC_ACQ_REL))
        return;
    const u32 regs[2] = {QTX_NAND_SCRAMBLE_PROGRAM, QTX_NAND_SCRAMBLE_READ};
    for (u32 reg : regs) {
        u32 v = qtx_nand_reg_read(chan->regs, reg);
        qtx_nand_reg_write(chan->regs, reg, v | QTX_SCRAMBLE_DEFAULT_ENABLE);
    }
}

}  // namespace

QTX_API int qtx_leb_set_scramble(nexora_channel *chan, u16 leb, u16 seed, u32 wanted) {
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, leb);
    if (!rec)
        return -EINVAL;
    rec->seed = seed;
    u8 both = QTX_LEBF_SCRAMBLE_MODE1 | QTX_LEBF_SCRAMBLE_MODE2;
    if (wanted == 2 && chan->scramble_mode2) {
        rec->flags = (u8)((rec->flags & ~both) | QTX_LEBF_SCRAMBLE_MODE2);
        return 2;
    }
    if ((wanted == 1 || wanted == 2) && chan->scramble_mode1) {
        rec->flags = (u8)((rec->flags & ~both) | QTX_LEBF_SCRAMBLE_MODE1);
        return 1;
    }
    enable_default_mode(chan);
    rec->flags = (u8)(rec->flags & ~both);
    return 0;
}

QTX_API int qtx_leb_scramble_reset(nexora_channel *chan, u16 leb) { return qtx_leb_set_scramble(chan, leb, 0, 2); }

QTX_API u16 qtx_leb_scramble_seed(nexora_channel *chan, u16 leb) {
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, leb);
    return rec ? rec->seed : 0;
}

QTX_API int qtx_scramble_seed_write(nexora_channel *chan, u16 leb, u32 offset, u32 length, u32 page, int read) {
    if (chan->ecc_bypass || __atomic_load_n(&qtx_raw_recovery, __ATOMIC_RELAXED) || !length)
        return 0;
    qtx_lebmap_record *rec = qtx_lebmap_get_record(chan, leb);
    if (!rec)
        return -EINVAL;
    const u32 chunk = chan->geom.ecc_chunk_size;
    const u32 base = rec->seed;
    const u32 enable = base ? QTX_SEED_ENABLE : 0;
    const u32 reg = read ? QTX_NAND_SEED_READ : QTX_NAND_SEED_PROGRAM;

    u32 unit, step, pseed = 0, flag = 0;
    if (!chan->scramble_mode1) {
        unit = step = kSmallUnit;
    } else if (rec->flags & QTX_LEBF_SCRAMBLE_MODE2) {
        unit = step = chunk;
        u32 banks = chan->geom.banks ? chan->geom.banks : 1;
        pseed = page_seed(page / banks);
    } else {
        bool mode1 = (rec->flags & QTX_LEBF_SCRAMBLE_MODE1) != 0;
        unit = chunk;
        step = mode1 ? chunk : kSmallUnit;
        flag = mode1 && !chan->scramble_mode2 ? 0 : QTX_SEED_FLAG;
    }
    if (!unit || !step)
        return -EINVAL;

    // The LEB's first chunk carries the EB header and is never scrambled.
    u32 first = chunk;
    if (read && offset == 0 && chan->raw_first_unit)
        first = unit;
    // Refuse before queueing anything: a word left on the ring by a failed call would shift the
    // seeds of the next command.
    u32 head = base && offset < first ? (first - offset < length ? first - offset : length) : 0;
    if ((length - head) % unit)
        return -EINVAL;
    if (head) {
        u32 n = head;
        qtx_cmd_ring_queue(chan, chan->regs->nand, reg, (n / unit) | flag);
        offset += n;
        length -= n;
    }
    while (length) {
        u32 count = length / unit;
        if (!count)
            return -EINVAL;
        if (count > QTX_SEED_COUNT_MAX)
            count = QTX_SEED_COUNT_MAX;
        u32 seed = (pseed + base + offset / step) & 0x7fffu;
        qtx_cmd_ring_queue(chan, chan->regs->nand, reg, seed << 16 | count | flag | enable);
        offset += count * unit;
        length -= count * unit;
    }
    return 0;
}

QTX_API int qtx_scramble_seed_program(nexora_channel *chan, u16 leb, u32 offset, u32 length, u32 page) {
    return qtx_scramble_seed_write(chan, leb, offset, length, page, 0);
}

QTX_API int qtx_scramble_seed_read(nexora_channel *chan, u16 leb, u32 offset, u32 length, u32 page) {
    return qtx_scramble_seed_write(chan, leb, offset, length, page, 1);
}

QTX_API void qtx_scramble_regs_bypass(nexora_channel *chan) { write_config(chan, 3); }

QTX_API void qtx_scramble_regs_normal(nexora_channel *chan) { write_config(chan, 0); }

QTX_API void qtx_chan_seed_random(nexora_channel *chan) {
    u64 t = (u64)nexora_getwallclocktime().sec;
    u32 high = (u32)(t >> 32);
    chan->random_state = (u64)(high ? high : kRandomHighDefault) << 32 | (u32)t;
}

QTX_API u32 qtx_random_next(u64 *state) {
    u64 old = __atomic_load_n(state, __ATOMIC_RELAXED);
    u64 next;
    do {
        next = old * kRandomMultiplier + kRandomIncrement;
    } while (!__atomic_compare_exchange_n(state, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return (u32)(next >> 32);
}

QTX_API u32 qtx_chan_random_next(nexora_channel *chan) { return qtx_random_next(&chan->random_state); }
