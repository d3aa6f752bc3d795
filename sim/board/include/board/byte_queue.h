// A first-in first-out run of bytes: what one engine of the data path has produced and the next
// has not taken yet.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qtxboard {

class byte_queue {
  public:
    size_t size() const { return buf_.size() - head_; }
    bool empty() const { return size() == 0; }
    void clear() {
        buf_.clear();
        head_ = 0;
    }
    void push(const uint8_t *data, size_t n) { buf_.insert(buf_.end(), data, data + n); }
    void push_fill(uint8_t value, size_t n) { buf_.insert(buf_.end(), n, value); }
    const uint8_t *front() const { return buf_.data() + head_; }
    // Takes up to n bytes (into out when it is not null); the bytes taken.
    size_t pop(uint8_t *out, size_t n) {
        n = std::min(n, size());
        if (out) std::copy(front(), front() + n, out);
        head_ += n;
        if (head_ == buf_.size()) {
            clear();
        } else if (head_ > (1u << 16) && head_ > buf_.size() / 2) {
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return n;
    }

  private:
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
};

}  // namespace qtxboard
