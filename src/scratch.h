// Scratch arrays owned by one call.
#ifndef MIREL_SCRATCH_H
#define MIREL_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "grid.h"

namespace mirel {

// An array owned by one call, aligned to 64 bytes, zero-filled unless asked
// not to be. A large one is aligned to huge pages and advised to use them.
// When memory runs out, R's "cannot allocate" error is raised.
template <typename T>
class ScratchArray {
  static_assert(std::is_trivially_copyable<T>::value, "plain data only");

 public:
  ScratchArray() = default;
  explicit ScratchArray(std::size_t n, bool zero = true) {
    const std::size_t count = n > 0 ? n : 1;
    if (count > (std::numeric_limits<std::size_t>::max() - 2 * kHugePage) / sizeof(T)) {
      stop_cannot_allocate(static_cast<double>(count) * sizeof(T));
    }
    const std::size_t bytes = count * sizeof(T);
    const std::size_t align = MIREL_HUGE_PAGES && bytes >= kHugeFrom ? kHugePage : 64;
    const std::size_t size = (bytes + align - 1) / align * align;
    store_ = std::malloc(size + align);
    if (store_ == nullptr) stop_cannot_allocate(static_cast<double>(size + align));
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(store_);
    data_ = reinterpret_cast<T*>((at + align - 1) / align * align);
    advise_huge_pages(data_, size);
    if (zero) std::memset(static_cast<void*>(data_), 0, bytes);
  }
  ~ScratchArray() { std::free(store_); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ScratchArray(ScratchArray&& other) noexcept : store_(other.store_), data_(other.data_) {
    other.store_ = nullptr;
    other.data_ = nullptr;
  }
  ScratchArray& operator=(ScratchArray&& other) noexcept {
    std::swap(store_, other.store_);
    std::swap(data_, other.data_);
    return *this;
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  void* store_ = nullptr;
  T* data_ = nullptr;
};

using ScratchDoubles = ScratchArray<double>;

}  // namespace mirel

#endif
