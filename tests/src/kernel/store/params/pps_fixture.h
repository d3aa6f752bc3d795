// The parameter store's board: a formatted device attached on the model (the attach loads the
// store), with helpers that call the store on a driver thread and read its copies off the device.
// The helpers go on top of any attach fixture (the power-cut runs use the sweep's).
#pragma once
#include <cstring>
#include <optional>
#include <vector>

#include "attach_fixture.h"
#include "store/params/pps.h"

namespace storetest {

template <class Base>
class PpsOn : public Base {
  protected:
    using Base::attach;
    using Base::device;
    using Base::format;
    using Base::on_driver_thread;

    static qtx_pps_key key(u16 cls, u16 sub, u16 item) { return qtx_pps_key{cls, sub, 0, item}; }
    static std::vector<u8> bytes(u32 n, u8 seed) {
        std::vector<u8> v(n);
        for (u32 i = 0; i < n; i++) v[i] = static_cast<u8>(seed + i * 13 + (i >> 9));
        return v;
    }

    void attach_fresh(u64 sectors = 2048) {
        ASSERT_EQ(format(sectors), 0);
        ASSERT_EQ(attach(), 0);
        ASSERT_TRUE(qtx_pps_is_started(device()));
    }
    qtx_pps *pps() { return device()->pps; }

    int set(const qtx_pps_key &k, const std::vector<u8> &v) {
        dbuf b(v.size() ? v.size() : 1);
        if (!v.empty()) std::memcpy(b.p, v.data(), v.size());
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_pps_set_value(d, &k, b.p, static_cast<u32>(v.size())); });
    }
    int del(const qtx_pps_key &k) {
        qtx_device *d = device();
        return on_driver_thread([&] { return qtx_pps_delete_value(d, &k); });
    }
    // The value, or the error as a negative length in rc.
    std::optional<std::vector<u8>> get(const qtx_pps_key &k, int *rc_out = nullptr) {
        qtx_device *d = device();
        u32 vb = 0;
        int rc = on_driver_thread([&] { return qtx_pps_get_value(d, &k, nullptr, 0, &vb); });
        if (rc_out) *rc_out = rc;
        if (rc && rc != -EFBIG) return std::nullopt;
        dbuf b(vb ? vb : 1);
        rc = on_driver_thread([&] { return qtx_pps_get_value(d, &k, b.p, vb, &vb); });
        if (rc_out) *rc_out = rc;
        if (rc) return std::nullopt;
        return std::vector<u8>(b.p, b.p + vb);
    }
    // Drops the store and loads it again from the flash.
    int reload() {
        qtx_device *d = device();
        return on_driver_thread([&] {
            qtx_pps_destroy(d);
            return qtx_pps_load(d);
        });
    }

    // A copy's tags as the flash holds them: {start sequence, end sequence}, 0 for a tag not found.
    struct tags {
        u64 start = 0, end = 0;
    };
    tags copy_tags(u32 copy) {
        tags t;
        qtx_device *d = device();
        const u64 at = pps()->copy[copy];
        dbuf first(kSector);
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, at, 1, first.p); }), 0);
        u32 n = 0;
        for (u32 off = 32; off < kSector; off += 32) {
            qtx_dict_entry e;
            std::memcpy(&e, first.p + off, sizeof e);
            if (e.key == QTX_PPS_START_TAG) std::memcpy(&t.start, e.value + 8, 8);
            if (e.key == QTX_PPS_COUNT_ITEM) std::memcpy(&n, e.value, 4);
        }
        const u64 sectors = (u64{n} * 32 + 32 + kSector - 1) / kSector;
        dbuf img(sectors * kSector);
        EXPECT_EQ(on_driver_thread([&] { return qtx_blk_read_blocks(d, at, sectors, img.p); }), 0);
        for (u64 off = 32; off + 32 <= sectors * kSector; off += 32) {
            qtx_dict_entry e;
            std::memcpy(&e, img.p + off, sizeof e);
            if (e.key == QTX_PPS_END_TAG) std::memcpy(&t.end, e.value + 8, 8);
        }
        return t;
    }
};

using PpsTest = PpsOn<FormattedTest>;

}  // namespace storetest
