// One accounted 256 KiB page buffer for the row layer's reads and rewrites,
// freed when it goes out of scope. A buffer whose allocation was refused has
// no data (the caller answers 40002). Owned by one thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/memory.h"
#include "storage/page_codec.h"

namespace zeq {

class PageBuffer {
 public:
  PageBuffer() : data_(static_cast<uint8_t*>(mem_alloc(kPageBytes))) {}
  ~PageBuffer() { mem_free(data_); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  bool ok() const { return data_ != nullptr; }
  uint8_t* data() const { return data_; }
  std::span<uint8_t> span() const { return {data_, kPageBytes}; }
  uint8_t* slot(uint32_t index, uint32_t width) const { return data_ + kPageHeadBytes + uint64_t{index} * width; }
  // Hands the image to the caller, who frees it with mem_free.
  uint8_t* release() {
    uint8_t* data = data_;
    data_ = nullptr;
    return data;
  }

 private:
  uint8_t* data_;
};

}  // namespace zeq
