// SCSI command emulation: READ and WRITE in their four sizes, UNMAP and SYNCHRONIZE CACHE become
// block requests that the unit's submit thread hands to the block store; every other supported
// command is answered at once from the unit's identity and geometry (pages.cpp). Completion turns
// the result into status and fixed-format sense data and finishes the command through the port.
#include "devkit/mem.h"
#include "devkit/params.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "scsi/pages.h"
#include "scsi/scsi.h"
#include "store/device.h"

namespace {

const char kMsgCopyTo[] = QTX_ERR "%s: SCSI opcode %02x - qtx_scsi_cmd_copy_to_sg failed (ret %d)\n";
const char kMsgCopyFrom[] = QTX_ERR "%s: SCSI opcode %02x - qtx_scsi_cmd_copy_from_sg failed (ret %d)\n";
const char kMsgUnmapRange[] =
    QTX_INF "%s:               qtx-scsi: SCSI cmd #%u UNMAP [tid %u, lun %u] REJECTED because range [%lu,%lu) is out of bounds.\n";
const char kMsgLbaStatusRange[] =
    QTX_INF "%s:               qtx-scsi: SCSI cmd #%u GET LBA STATUS [tid %u, lun %u] REJECTED because LBA [%lu] is out of bounds.\n";

u32 cmd_seq;

void set_check(qtx_scsi_cmd *c, u8 key, u16 asc) {
    c->status = QTX_SCSI_CHECK_CONDITION;
    c->sense_key = key;
    c->asc = asc;
}

// The field pointer of an invalid CDB field rides in the sense data: kept beside the record in
// the carrier's request, unused by an emulated command otherwise.
struct field_ptr {
    u16 byte;
    u8 bit;
    u8 valid;
};
field_ptr *field_of(qtx_scsi_cmd *c) {
    return reinterpret_cast<field_ptr *>(&qtx_scsi_cmd_carrier(c)->submit_usec);
}

void invalid_field(qtx_scsi_cmd *c, u16 byte, u8 bit) {
    set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_INVALID_FIELD_IN_CDB);
    field_ptr *f = field_of(c);
    f->byte = byte;
    f->bit = bit;
    f->valid = 1;
}

// Answers data of `len` bytes, cut to the host's allocation `alloc`.
int send(qtx_scsi_cmd *c, const void *data, u32 len, u32 alloc) {
    const u32 n = len < alloc ? len : alloc;
    if (!n) return 0;
    int rc = kqtx_port_scsi_cmd_copy_to_sg(c->pcmd, data, n);
    if (rc) {
        kqtx_print(kMsgCopyTo, kqtx_scsi_cmd_get_bus_name(c), c->pcmd->cmnd[0], rc);
        return rc;
    }
    c->bytes_moved += n;
    return 0;
}

void release(qtx_scsi_cmd *c) {
    qtx_scsi_lu *lu = c->lu;
    if (c->next != c) {
        nexora_spin_lock_irqsave(&lu->lock);
        c->prev->next = c->next;
        c->next->prev = c->prev;
        c->next = c->prev = c;
        nexora_spin_unlock_irqrestore(&lu->lock);
    }
    if (qtx_scsi_unmap *u = c->unmap) {
        if (u->list) kqtx_free(u->list, u->list_bytes);
        kqtx_free(u, sizeof *u);
        c->unmap = nullptr;
    }
    if (c->flags & QTX_SCSI_CMD_FREE_CARRIER) kqtx_bio_free(qtx_scsi_cmd_carrier(c));
}

// An answered command: counted as "other" and completed with the emulation's error.
int answered(qtx_scsi_cmd *c, int err) {
    c->flags |= QTX_SCSI_CMD_FREE_CARRIER;
    kqtx_scsi_lu_count_emulated(c->lu, c->bytes_moved, err);
    kqtx_scsi_cmd_complete(c, c->bytes_moved, err, 0);
    return 0;
}

// No free block request for the command: the record goes without a completion, for the
// mid-layer to queue the command again once requests have come back.
int out_of_memory(qtx_scsi_cmd *c) {
    c->flags |= QTX_SCSI_CMD_FREE_CARRIER;
    release(c);
    return -ENOMEM;
}

// The heap refused what the command needs: it ends with the error, which the host may retry
// within its own count of tries. A busy answer instead would be queued again for as long as the
// memory stays short.
int no_memory(qtx_scsi_cmd *c) { return answered(c, -ENOMEM); }

// ---- READ and WRITE ----
int read_write(qtx_scsi_cmd *c) {
    const u8 *cdb = c->pcmd->cmnd;
    qtx_scsi_lu *lu = c->lu;
    const u8 op = cdb[0];
    const bool read = (op & 0x0F) == 0x08;
    u64 lba;
    u64 count;
    u32 count_byte;
    switch (op >> 5) {
    case 0:
        lba = (u64)(cdb[1] & 0x1F) << 16 | (u64)cdb[2] << 8 | cdb[3];
        count = cdb[4] ? cdb[4] : 256;
        count_byte = 4;
        break;
    case 1:
    case 2:
        lba = qtx_get_be(cdb + 2, 4);
        count = qtx_get_be(cdb + 7, 2);
        count_byte = 7;
        break;
    case 5:
        lba = qtx_get_be(cdb + 2, 4);
        count = qtx_get_be(cdb + 6, 4);
        count_byte = 6;
        break;
    default:
        lba = qtx_get_be(cdb + 2, 8);
        count = qtx_get_be(cdb + 10, 4);
        count_byte = 10;
        break;
    }
    // Protection information is not kept: a request for it cannot be honoured.
    if ((op >> 5) != 0 && (cdb[1] & 0xE0)) {
        invalid_field(c, 1, 7);
        return answered(c, 0);
    }
    const bool wraps = (op >> 5) == 4 ? lba + count < lba : lba + count > 0xFFFFFFFFull;
    if (wraps || lba + count > lu->capacity) {
        set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_LBA_OUT_OF_RANGE);
        return answered(c, 0);
    }
    // No blocks: nothing to move, and no block request of no length.
    if (!count) return answered(c, 0);
    const u64 bytes = count * lu->sector_size;
    // The host's data list must hold the whole transfer; the host's own limits bound the list.
    if (bytes > c->pcmd->request_bufflen) {
        invalid_field(c, (u16)count_byte, 7);
        return answered(c, 0);
    }
    kqtx_bio *bio = qtx_scsi_cmd_carrier(c);
    bio->op = read ? KQTX_BIO_READ : KQTX_BIO_WRITE;
    bio->first_block = lba;
    bio->offset = lba * lu->sector_size;
    bio->length = bytes;
    // FUA makes a write durable before it completes; the store ignores it for reads.
    if ((op >> 5) != 0 && (cdb[1] & 0x08)) bio->flags |= KQTX_BIO_FUA;
    kqtx_scsi_lu_queue_cmd(lu, c);
    return 1;
}

// ---- SYNCHRONIZE CACHE: a flush of the store's write path ----
int synchronize(qtx_scsi_cmd *c) {
    kqtx_bio *bio = qtx_scsi_cmd_carrier(c);
    bio->op = KQTX_BIO_FLUSH;
    bio->length = 0;
    kqtx_scsi_lu_queue_cmd(c->lu, c);
    return 1;
}

// ---- UNMAP ----
// The next descriptor with blocks, queued as a discard: 1 when one went, 0 when none is left, or
// a negative errno value.
int unmap_step(qtx_scsi_cmd *c) {
    qtx_scsi_unmap *u = c->unmap;
    while (u->left >= 16) {
        const u8 *d = u->list + u->cursor;
        u->cursor += 16;
        u->left -= 16;
        const u64 lba = qtx_get_be(d, 8);
        const u64 count = qtx_get_be(d + 8, 4);
        if (!count) continue;
        qtx_device *dev = kqtx_scsi_lu_get_dev(c->lu);
        if (!dev) return -ENOENT;
        kqtx_bio *bio = kqtx_bio_try_alloc(dev);
        if (!bio) return -ENOMEM;
        bio->op = KQTX_BIO_DISCARD;
        bio->first_block = lba;
        bio->offset = lba * c->lu->sector_size;
        bio->length = count * c->lu->sector_size;
        u->bio = bio;
        kqtx_scsi_lu_queue_cmd(c->lu, c);
        return 1;
    }
    return 0;
}

int unmap(qtx_scsi_cmd *c) {
    const u8 *cdb = c->pcmd->cmnd;
    qtx_scsi_lu *lu = c->lu;
    c->flags |= QTX_SCSI_CMD_FREE_CARRIER;
    if (cdb[1] & 0x01) {  // ANCHOR: no anchored state is kept
        invalid_field(c, 1, 0);
        return answered(c, 0);
    }
    const u32 plen = (u32)qtx_get_be(cdb + 7, 2);
    if (!plen) return answered(c, 0);
    auto *u = static_cast<qtx_scsi_unmap *>(kqtx_malloc_atomic(sizeof(qtx_scsi_unmap)));
    if (!u) return no_memory(c);
    kqtx_memset(u, 0, sizeof *u);
    u->cmd = c;
    c->unmap = u;
    if (plen < 8) {
        set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_PARAM_LIST_LENGTH);
        return answered(c, 0);
    }
    u->list = static_cast<u8 *>(kqtx_malloc_atomic(plen));
    if (!u->list) return no_memory(c);
    u->list_bytes = plen;
    const u32 have = plen < c->pcmd->request_bufflen ? plen : c->pcmd->request_bufflen;
    if (have < 8) {
        set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_PARAM_LIST_LENGTH);
        return answered(c, 0);
    }
    int rc = kqtx_port_scsi_cmd_copy_from_sg(c->pcmd, u->list, have);
    if (rc) {
        kqtx_print(kMsgCopyFrom, kqtx_scsi_cmd_get_bus_name(c), cdb[0], rc);
        return answered(c, rc);
    }
    c->bytes_moved += have;
    const u32 data = (u32)qtx_get_be(u->list + 2, 2);
    if (!data) return answered(c, 0);
    // Only whole descriptors inside what came are used.
    u32 room = have - 8;
    u->left = (data < room ? data : room) / 16 * 16;
    u->cursor = 8;
    for (u32 off = 8; off < 8 + u->left; off += 16) {
        const u64 lba = qtx_get_be(u->list + off, 8);
        const u64 count = qtx_get_be(u->list + off + 8, 4);
        if (count && (lba + count < lba || lba + count > lu->capacity)) {
            kqtx_print(kMsgUnmapRange, kqtx_scsi_cmd_get_bus_name(c), c->seq, lu->target_id, lu->lun,
                       (unsigned long)lba, (unsigned long)(lba + count));
            set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_LBA_OUT_OF_RANGE);
            return answered(c, 0);
        }
    }
    rc = unmap_step(c);
    if (rc == 1) return 1;
    if (rc == -ENOMEM) return out_of_memory(c);
    return answered(c, rc);
}

// ---- GET LBA STATUS ----
struct lba_walk {
    u8 *buf;
    u32 room;   // descriptors' bytes left
    u32 fill;   // descriptors filled
    u64 counted;
    bool filling;
};

int on_range(u64 start, u64 len, void *ctx, u8 status) {
    auto *w = static_cast<lba_walk *>(ctx);
    if (!w->filling) {
        w->counted++;
        return 0;
    }
    if (w->room < 16) return -EAGAIN;
    u8 *d = w->buf + 8 + 16 * w->fill;
    qtx_put_be(d, start, 8);
    qtx_put_be(d + 8, len > 0xFFFFFFFFull ? 0xFFFFFFFFull : len, 4);
    d[12] = status;
    w->fill++;
    w->room -= 16;
    return 0;
}
int on_mapped(u64 s, u64 l, void *ctx) { return on_range(s, l, ctx, 0); }
// A range without a mapping holds no data of its own: deallocated.
int on_unmapped(u64 s, u64 l, void *ctx) { return on_range(s, l, ctx, 1); }

int get_lba_status(qtx_scsi_cmd *c) {
    const u8 *cdb = c->pcmd->cmnd;
    qtx_scsi_lu *lu = c->lu;
    const u64 lba = qtx_get_be(cdb + 2, 8);
    if (lba >= lu->capacity) {
        kqtx_print(kMsgLbaStatusRange, kqtx_scsi_cmd_get_bus_name(c), c->seq, lu->target_id, lu->lun,
                   (unsigned long)lba);
        set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_LBA_OUT_OF_RANGE);
        return answered(c, 0);
    }
    const u32 alloc = (u32)qtx_get_be(cdb + 10, 4);
    if (!alloc) return answered(c, 0);
    const u64 count = lu->capacity - lba;
    lba_walk w = {nullptr, 0, 0, 0, false};
    int rc = kqtx_scsi_lu_lba_status_walk(lu, lba, count, on_mapped, on_unmapped, &w);
    if (rc) return answered(c, rc);
    // The answer is what the host can take of it: never more than its allocation length, the
    // data list it gave, or the header and a descriptor for every range there is. A length from
    // the host alone sizes nothing.
    const u64 whole = 8 + 16 * w.counted;
    u32 len = alloc < c->pcmd->request_bufflen ? alloc : c->pcmd->request_bufflen;
    if (whole < len) len = (u32)whole;
    if (!len) return answered(c, 0);
    u8 *buf = static_cast<u8 *>(kqtx_malloc_atomic(len));
    if (!buf) return no_memory(c);
    kqtx_memset(buf, 0, len);
    w.buf = buf;
    w.room = len >= 8 ? (len - 8) / 16 * 16 : 0;
    w.filling = true;
    rc = kqtx_scsi_lu_lba_status_walk(lu, lba, count, on_mapped, on_unmapped, &w);
    if (rc == -EAGAIN) rc = 0;
    if (!rc) {
        u8 head[8] = {};
        const u64 data = 16 * w.counted + 4;
        qtx_put_be(head, data > 0xFFFFFFFFull ? 0xFFFFFFFFull : data, 4);
        kqtx_memcpy(buf, head, len < 8 ? len : 8);
        rc = send(c, buf, len < 8 ? len : 8 + 16 * w.fill, len);
    }
    kqtx_free(buf, len);
    return answered(c, rc);
}

// ---- SEND DIAGNOSTIC ----
int send_diagnostic(qtx_scsi_cmd *c) {
    const u8 *cdb = c->pcmd->cmnd;
    if (!(cdb[1] & 0x04))
        invalid_field(c, 1, 2);
    else if (cdb[3] || cdb[4])
        invalid_field(c, 3, 7);
    else if (kqtx_scsi_lu_self_test(c->lu))
        set_check(c, QTX_SCSI_KEY_HARDWARE_ERROR, QTX_SCSI_ASC_SELF_TEST_FAILED);
    return answered(c, 0);
}

int request_sense(qtx_scsi_cmd *c) {
    u8 *sense = nullptr;
    kqtx_port_scsi_cmd_get_sense_buffer(c->pcmd, &sense, nullptr);
    qtx_scsi_build_sense(sense, QTX_SCSI_SENSE_FIXED_BYTES, 0, 0, nullptr);
    u8 copy[QTX_SCSI_SENSE_FIXED_BYTES];
    kqtx_memcpy(copy, sense, sizeof copy);
    kqtx_memset(sense, 0, QTX_SCSI_SENSE_FIXED_BYTES);
    return answered(c, send(c, copy, sizeof copy, c->pcmd->cmnd[4]));
}

// An answer of the pages: the page's bytes or its CHECK CONDITION.
int page_answer(qtx_scsi_cmd *c, int (*build)(qtx_scsi_lu *, const u8 *, u8 *, u32 *, qtx_scsi_page_error *),
                bool inquiry) {
    u8 buf[QTX_SCSI_PAGE_MAX];
    u32 len = 0;
    u32 alloc = 0;
    qtx_scsi_page_error e = {};
    const u8 *cdb = c->pcmd->cmnd;
    int rc = build(c->lu, cdb, buf, &len, &e);
    if (rc == 1) {
        if (e.field_byte != 0xFFFF)
            invalid_field(c, e.field_byte, e.field_bit);
        else
            set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, e.asc);
        return answered(c, 0);
    }
    if (rc < 0) return answered(c, rc);
    alloc = qtx_scsi_alloc_len(cdb);
    if (inquiry) kqtx_port_scsi_cmd_tweak_inq_response(c->pcmd, c->lu, cdb, buf, len);
    return answered(c, send(c, buf, len, alloc));
}

int report_luns(qtx_scsi_cmd *c) {
    const u8 *cdb = c->pcmd->cmnd;
    if (cdb[2] != 0 && cdb[2] != 2) {
        invalid_field(c, 2, 7);
        return answered(c, 0);
    }
    u8 *buf = static_cast<u8 *>(kqtx_malloc_atomic(QTX_SCSI_REPORT_LUNS_BYTES));
    if (!buf) return no_memory(c);
    const u32 len = qtx_scsi_build_report_luns(c->lu, buf);
    const int rc = send(c, buf, len, (u32)qtx_get_be(cdb + 6, 4));
    kqtx_free(buf, QTX_SCSI_REPORT_LUNS_BYTES);
    return answered(c, rc);
}

int no_data(qtx_scsi_cmd *c) { return answered(c, 0); }
int inquiry(qtx_scsi_cmd *c) { return page_answer(c, qtx_scsi_build_inquiry, true); }
int mode_sense(qtx_scsi_cmd *c) { return page_answer(c, qtx_scsi_build_mode_sense, false); }
int read_capacity(qtx_scsi_cmd *c) { return page_answer(c, qtx_scsi_build_read_capacity, false); }

// A command the unit takes: the way its data goes (to the unit, from it, or kAnyList for one that
// moves none and takes any list) and what answers it.
constexpr int kAnyList = -1;
struct scsi_op {
    int data;
    int (*run)(qtx_scsi_cmd *);
};

constexpr scsi_op kNoData = {kAnyList, no_data};
constexpr scsi_op kRequestSense = {KQTX_SCSI_DATA_FROM_DEVICE, request_sense};
constexpr scsi_op kRead = {KQTX_SCSI_DATA_FROM_DEVICE, read_write};
constexpr scsi_op kWrite = {KQTX_SCSI_DATA_TO_DEVICE, read_write};
constexpr scsi_op kInquiry = {KQTX_SCSI_DATA_FROM_DEVICE, inquiry};
constexpr scsi_op kModeSense = {KQTX_SCSI_DATA_FROM_DEVICE, mode_sense};
constexpr scsi_op kSendDiagnostic = {kAnyList, send_diagnostic};
constexpr scsi_op kReadCapacity = {KQTX_SCSI_DATA_FROM_DEVICE, read_capacity};
constexpr scsi_op kSynchronize = {kAnyList, synchronize};
constexpr scsi_op kUnmap = {KQTX_SCSI_DATA_TO_DEVICE, unmap};
constexpr scsi_op kLbaStatus = {KQTX_SCSI_DATA_FROM_DEVICE, get_lba_status};
constexpr scsi_op kReportLuns = {KQTX_SCSI_DATA_FROM_DEVICE, report_luns};

// The unit's commands by their CDB; null for one it does not take.
const scsi_op *op_of(const u8 *cdb) {
    switch (cdb[0]) {
    case 0x00:  // TEST UNIT READY
    case 0x04:  // FORMAT UNIT
    case 0x16:  // RESERVE(6)
    case 0x17:  // RELEASE(6)
    case 0x1B:  // START STOP UNIT
        return &kNoData;
    case 0x03:
        return &kRequestSense;
    case 0x08:
    case 0x28:
    case 0x88:
    case 0xA8:
        return &kRead;
    case 0x0A:
    case 0x2A:
    case 0x8A:
    case 0xAA:
        return &kWrite;
    case 0x12:
        return &kInquiry;
    case 0x1A:
    case 0x5A:
        return &kModeSense;
    case 0x1D:
        return &kSendDiagnostic;
    case 0x25:
        return &kReadCapacity;
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x91:  // SYNCHRONIZE CACHE(16)
        return &kSynchronize;
    case 0x42:
        return enable_unmap ? &kUnmap : nullptr;
    case 0x9E:
        if ((cdb[1] & 0x1F) == 0x10) return &kReadCapacity;
        if ((cdb[1] & 0x1F) == 0x12 && enable_unmap) return &kLbaStatus;
        return nullptr;
    case 0xA0:
        return &kReportLuns;
    default:
        return nullptr;
    }
}

}  // namespace

QTX_API int kqtx_scsi_cmd_alloc(qtx_scsi_cmd **out, const u8 *, qtx_scsi_lu *lu, kqtx_scsi_cmnd *pcmd) {
    qtx_device *dev = kqtx_scsi_lu_get_dev(lu);
    if (!dev) return -ENOENT;
    kqtx_bio *bio = kqtx_bio_try_alloc(dev);
    if (!bio) return -ENOMEM;
    qtx_scsi_cmd *c = qtx_scsi_cmd_of(bio);
    kqtx_memset(c, 0, sizeof *c);
    c->next = c->prev = c;
    c->lu = lu;
    c->pcmd = pcmd;
    c->seq = __atomic_add_fetch(&cmd_seq, 1, __ATOMIC_SEQ_CST);
    *out = c;
    return 0;
}

QTX_API int kqtx_scsi_cmd_rcvd(qtx_scsi_cmd *c) {
    const scsi_op *op = op_of(c->pcmd->cmnd);
    if (!op) {
        set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_INVALID_OPCODE);
        return answered(c, 0);
    }
    // A data list that goes the other way than the command's data: a write would store the host's
    // empty buffer, a read would fill one the host never looks at.
    if (op->data != kAnyList && c->pcmd->request_bufflen && c->pcmd->sc_data_direction != op->data) {
        set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, QTX_SCSI_ASC_INVALID_FIELD_IN_CDB);
        return answered(c, 0);
    }
    return op->run(c);
}

QTX_API void kqtx_scsi_cmd_complete(qtx_scsi_cmd *c, u64 bytes, int port_error, int io_error) {
    kqtx_bio *bio = qtx_scsi_cmd_bio(c);
    const u8 op = c->unmap ? KQTX_BIO_DISCARD : bio->op;
    // Only the completion of a discard goes on to the next descriptor; an UNMAP answered at once
    // (refused, or with nothing to discard) ends here.
    const bool discarded = c->unmap && c->unmap->bio;
    // 1.
    if (c->waiter == &kqtx_scsi_aborted_pending) {
        c->flags |= QTX_SCSI_CMD_FREE_CARRIER;
        if (c->unmap && c->unmap->bio) {
            kqtx_bio_free(c->unmap->bio);  // queued, never submitted
            c->unmap->bio = nullptr;
        }
        port_error = -EAGAIN;
        c->waiter = nullptr;
    }
    // A real waiter is released only once the command is finished: the abort or reset that waits
    // answers the mid-layer as soon as it is released, and the mid-layer may then free the command.
    kqtx_scsi_abort_waiter *waiter = c->waiter;
    qtx_scsi_lu *lu = c->lu;
    if (waiter) {
        c->waiter = nullptr;
        io_error = -EAGAIN;
    }
    // 2.
    if (op == KQTX_BIO_READ || op == KQTX_BIO_WRITE) c->bytes_moved += (u32)bytes;
    // 3. The next descriptor of an UNMAP, unless this one failed: any failure ends the command.
    if (discarded) {
        c->unmap->bio = nullptr;
        if (!port_error && !io_error) {
            const int rc = unmap_step(c);
            if (rc == 1) return;
            port_error = rc;
        }
    }
    // 4.
    if (io_error) {
        if (io_error == -EAGAIN)
            set_check(c, QTX_SCSI_KEY_ABORTED_COMMAND, 0);
        else if (op == KQTX_BIO_READ)
            set_check(c, QTX_SCSI_KEY_HARDWARE_ERROR, QTX_SCSI_ASC_UNRECOVERED_READ);
        else if (op == KQTX_BIO_WRITE)
            set_check(c, QTX_SCSI_KEY_HARDWARE_ERROR, QTX_SCSI_ASC_WRITE_ERROR);
        else
            set_check(c, QTX_SCSI_KEY_ILLEGAL_REQUEST, 0);
    }
    // 5.
    if (!port_error && c->status == QTX_SCSI_CHECK_CONDITION) {
        u8 *sense = nullptr;
        u32 size = 0;
        kqtx_port_scsi_cmd_get_sense_buffer(c->pcmd, &sense, &size);
        field_ptr *f = field_of(c);
        const u8 fp[3] = {(u8)(0xC0 | (f->bit & 7) | 0x08), (u8)(f->byte >> 8), (u8)f->byte};
        qtx_scsi_build_sense(sense, size, c->sense_key, c->asc, f->valid && c->flags & QTX_SCSI_CMD_FREE_CARRIER ? fp : nullptr);
    }
    // 6, 7.
    kqtx_port_scsi_cmd_completor(c->pcmd, c->bytes_moved, c->status, port_error);
    release(c);
    if (waiter) qtx_scsi_lu_release_waiter(lu, waiter, op);
}

QTX_API qtx_scsi_lu *kqtx_scsi_cmd_get_lu(qtx_scsi_cmd *c) { return c->lu; }
QTX_API const char *kqtx_scsi_cmd_get_bus_name(qtx_scsi_cmd *c) { return kqtx_scsi_lu_get_bus_name(c->lu); }
QTX_API u32 kqtx_scsi_cmd_get_global_seq_num(qtx_scsi_cmd *c) { return c->seq; }
