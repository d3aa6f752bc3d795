// The attached store's persistent parameter store: format, info, single values, the client
// table and the key walks. Every command copies its record before it looks for the store.
#include "control/store/common.h"
#include "control/store/store_cmds.h"
#include "devkit/mem.h"
#include "devkit/print.h"
#include "devkit/util.h"
#include "qtx/zpn_ioctl.h"
#include "store/device.h"
#include "store/params/pps.h"

namespace {

using namespace qtx_ctl_store;

const char kMsgTooLong[] = QTX_ERR "%s Attempt to write %u sectors to the PPS. Max is %u sectors.\n";

// on_walk_record moves the caller's record in and out as the store's struct with no field by field
// translation, so the sizes and the cursor offsets have to agree at build time.
static_assert(sizeof(zpn_pps_walk) == sizeof(qtx_pps_walk_record) &&
                  offsetof(zpn_pps_walk, index) == offsetof(qtx_pps_walk_record, item) &&
                  offsetof(zpn_pps_walk, walk_word) == offsetof(qtx_pps_walk_record, cursor_index) &&
                  offsetof(zpn_pps_walk, walk_pos) == offsetof(qtx_pps_walk_record, cursor_key),
              "the walk record is the store's");
static_assert(sizeof(zpn_pps_format_req) == sizeof(qtx_pps_format_request) &&
                  offsetof(zpn_pps_format_req, index_hint) == offsetof(qtx_pps_format_request, copy_bytes),
              "the format record is the store's");

// The initializer is positional: the four values must stay in the order in which qtx_pps_key
// declares its members.
qtx_pps_key key_of(const zpn_pps_hdr &h) { return {h.key_class, h.client_id, h.unused, h.index}; }

// The longest value the store keeps, in bytes: a caller's length above it is refused (or, for a
// read, its buffer cut to it) before anything is allocated for it.
u64 max_value_bytes(const qtx_device *bdev) { return u64{QTX_PPS_MAX_VALUE_SECTORS} * bdev->sector_size; }

// A value has no pointer of its own in the record: its bytes start right behind the header in the
// caller's buffer, for set and get alike.
u8 *value_area(unsigned long arg) { return static_cast<u8 *>(user(arg)) + sizeof(zpn_pps_hdr); }

}  // namespace

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_format) {
    (void)dev;
    (void)board;
    // The request travels one way: the store reads it, and nothing is copied back, so the caller
    // learns the outcome from the return code alone.
    qtx_pps_format_request req;
    if (kqtx_copy_from_user(&req, user(arg), sizeof req))
        return -EFAULT;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    return qtx_pps_format(bdev, &req);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_info) {
    (void)dev;
    (void)board;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    // The store's figures in its own order: version, size, entries, 0, the largest inline value.
    u32 figures[5] = {};
    const int rc = qtx_pps_get_info(bdev, figures);
    zpn_pps_info out{};
    // The figures are used only on success. On failure the record stays all zero and is still
    // copied out, and the store's error is returned after it. figures[3] is passed over because
    // the store keeps it at 0.
    if (!rc) {
        out.version = figures[0];
        out.size = figures[1];
        out.space = figures[2];
        out.eighteen = figures[4];
    }
    if (kqtx_copy_to_user(user(arg), &out, sizeof out))
        return -EFAULT;
    return rc;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_set_value) {
    (void)dev;
    (void)board;
    zpn_pps_hdr h;
    if (kqtx_copy_from_user(&h, user(arg), sizeof h))
        return -EFAULT;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    if (h.value_len > max_value_bytes(bdev)) {
        const u32 S = bdev->sector_size;
        // The length is rounded up to whole sectors for the message: with 512-byte sectors, 1000
        // bytes give (1000 + 511) / 512 = 2.
        kqtx_print(kMsgTooLong, bdev->name, (unsigned)((h.value_len + S - 1) / S), QTX_PPS_MAX_VALUE_SECTORS);
        return -EFBIG;
    }
    // A zero length is allowed: nothing is allocated, and the store is called with a null value
    // and length 0.
    u8 *value = nullptr;
    if (h.value_len) {
        value = static_cast<u8 *>(kqtx_vmalloc(h.value_len));
        if (!value)
            return -ENOMEM;
        if (kqtx_copy_from_user(value, value_area(arg), h.value_len)) {
            // kqtx_vfree takes the size as well, so it must be given the same length that was
            // allocated.
            kqtx_vfree(value, h.value_len);
            return -EFAULT;
        }
    }
    const qtx_pps_key key = key_of(h);
    const int rc = qtx_pps_set_value(bdev, &key, value, h.value_len);
    // The buffer belongs to this handler and is released whether or not the store took the value.
    if (value)
        kqtx_vfree(value, h.value_len);
    return rc;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_get_value) {
    (void)dev;
    (void)board;
    zpn_pps_hdr h;
    if (kqtx_copy_from_user(&h, user(arg), sizeof h))
        return -EFAULT;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    // No value is longer than the store's longest: a larger buffer is not needed whole.
    const u32 room = h.buffer_len < max_value_bytes(bdev) ? h.buffer_len : (u32)max_value_bytes(bdev);
    // With no room the lookup still runs, with a null buffer, so a caller can pass buffer_len 0 to
    // ask for the length alone.
    u8 *value = nullptr;
    if (room) {
        value = static_cast<u8 *>(kqtx_vmalloc(room));
        if (!value)
            return -ENOMEM;
    }
    const qtx_pps_key key = key_of(h);
    u32 length = 0;
    int rc = qtx_pps_get_value(bdev, &key, value, room, &length);
    // The header goes back even when the lookup failed, with value_len as the store reported it,
    // or 0 if it set none. The bytes follow only on success and when they fit: with room 16 and a
    // reported length of 40, the caller sees 40 and no value bytes are copied.
    h.value_len = length;
    if (kqtx_copy_to_user(user(arg), &h, sizeof h))
        rc = -EFAULT;
    else if (!rc && length <= room && length && kqtx_copy_to_user(value_area(arg), value, length))
        rc = -EFAULT;
    if (value)
        kqtx_vfree(value, room);
    return rc;
}

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_delete_value) {
    (void)dev;
    (void)board;
    zpn_pps_hdr h;
    if (kqtx_copy_from_user(&h, user(arg), sizeof h))
        return -EFAULT;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    // Only the key fields of the header count here; its value and buffer lengths are ignored.
    const qtx_pps_key key = key_of(h);
    return qtx_pps_delete_value(bdev, &key);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_client) {
    (void)dev;
    (void)board;
    zpn_pps_client_op rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    int rc;
    // READ and DELETE pass the client id by value, while FIND and ALLOC pass its address so that
    // the store can fill it in. The copy after the switch is what carries that id, or the uuid of
    // a READ, to the caller.
    switch (rec.op) {
    case ZPN_PPS_CLIENT_READ:
        rc = qtx_pps_client_get(bdev, rec.client_id, rec.uuid);
        break;
    case ZPN_PPS_CLIENT_FIND:
        rc = qtx_pps_find_client(bdev, rec.uuid, &rec.client_id);
        break;
    case ZPN_PPS_CLIENT_ALLOC:
        rc = qtx_pps_alloc_client_id(bdev, rec.uuid, &rec.client_id);
        break;
    case ZPN_PPS_CLIENT_DELETE:
        rc = qtx_pps_client_delete(bdev, rec.client_id);
        break;
    // An unknown op changes nothing in the record, which is still written back before -EINVAL is
    // returned.
    default:
        rc = -EINVAL;
        break;
    }
    if (kqtx_copy_to_user(user(arg), &rec, sizeof rec))
        return -EFAULT;
    return rc;
}

namespace {

// A client-walk record in, the store's operation on it, and the record back in every case.
int on_walk_record(unsigned long arg, nexora_channel *chan, int (*op)(qtx_device *, qtx_pps_walk_record *)) {
    qtx_pps_walk_record rec;
    if (kqtx_copy_from_user(&rec, user(arg), sizeof rec))
        return -EFAULT;
    qtx_device *bdev = device_of(chan);
    if (!bdev)
        return -ENODEV;
    // The result is held until the record has been copied out, so whatever the store put in it
    // reaches the caller even with an error. If that copy fails too, -EFAULT replaces the store's
    // code.
    const int rc = op(bdev, &rec);
    if (kqtx_copy_to_user(user(arg), &rec, sizeof rec))
        return -EFAULT;
    return rc;
}

}  // namespace

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_register_client) {
    (void)dev;
    (void)board;
    return on_walk_record(arg, chan, qtx_pps_register_client);
}

QTX_CTL_STORE_HANDLER(qtx_ctl_pps_client_request) {
    (void)dev;
    (void)board;
    return on_walk_record(arg, chan, qtx_pps_client_request);
}
