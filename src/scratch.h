// Memory of the core: scratch arrays owned by one call, and the advice
// that puts large arrays (these, and the result arrays the entry routines
// allocate in R) on huge pages.
#ifndef MIREL_SCRATCH_H
#define MIREL_SCRATCH_H

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "core.h"

namespace mirel {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
#define MIREL_HUGE_PAGES 1
#else
#define MIREL_HUGE_PAGES 0
#endif

// Large arrays are placed on huge pages where Linux offers them: memory
// fresh from the system costs a page fault per page at its first touch,
// which on some systems takes longer than the arithmetic done on the page,
// and a 2 MiB page takes one fault where 4 KiB pages take 512. Arrays of
// kHugeFrom bytes or more qualify.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = kHugePage;

// Asks for huge pages for the whole 2 MiB pages within [p, p + bytes) when
// bytes is at least kHugeFrom: a hint that changes nothing but the size of
// the pages the system maps there at their first touch.
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if MIREL_HUGE_PAGES
  if (bytes < kHugeFrom) return;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (at + bytes) / kHugePage * kHugePage;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p, (void)bytes;
#endif
}

// An array owned by one call, aligned to 64 bytes, zero-filled unless asked
// not to be. A large one is aligned to huge pages and advised to use them.
// When memory runs out, the error says so in R's words.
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
