#pragma once

// A vector whose elements never move: they are kept in pages, so that
// growing to millions of elements copies none of them and never holds the
// old and the new storage at once, as a vector's doubling does. The first
// pages are small, for the many small texts; past them pages are large
// (LargeAllocator). Elements are reached by index;
// there is no contiguous view.

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "json/compact_text.h"

namespace jsonbatch::json {

template <class T>
class PagedVector {
  static_assert(std::is_trivially_copyable_v<T> &&
                std::is_default_constructible_v<T>);
  static constexpr std::size_t kSmallShift = 8;
  static constexpr std::size_t kSmallPages = 16;
  static constexpr std::size_t kLargeShift = 15;
  static constexpr std::size_t kSmallSpan = kSmallPages << kSmallShift;

 public:
  PagedVector() = default;
  PagedVector(const PagedVector&) = delete;
  PagedVector& operator=(const PagedVector&) = delete;
  ~PagedVector() { release(0); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Elements the pages held hold room for.
  std::size_t capacity() const { return spanOf(pages_.size()); }

  T& operator[](std::size_t index) {
    if (index < kSmallSpan) {
      return pages_[index >> kSmallShift]
                   [index & ((std::size_t{1} << kSmallShift) - 1)];
    }
    const std::size_t past = index - kSmallSpan;
    return pages_[kSmallPages + (past >> kLargeShift)]
                 [past & ((std::size_t{1} << kLargeShift) - 1)];
  }
  const T& operator[](std::size_t index) const {
    return const_cast<PagedVector&>(*this)[index];
  }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& element) {
    if (size_ == capacity()) {
      pages_.reserve(pages_.size() + 1);
      pages_.push_back(allocator().allocate(pageSize(pages_.size())));
    }
    (*this)[size_] = element;
    ++size_;
  }
  // A new element made where it is kept, rather than copied there: a copy
  // of one just written field by field is slow to load.
  T& emplace_back() {
    if (size_ == capacity()) {
      pages_.reserve(pages_.size() + 1);
      pages_.push_back(allocator().allocate(pageSize(pages_.size())));
    }
    T* const element = ::new (&(*this)[size_]) T();
    ++size_;
    return *element;
  }
  // Only ever shrinks: the pages stay for what comes next.
  void truncate(std::size_t size) {
    if (size < size_) size_ = size;
  }
  // Empties it and frees the pages past the first `keptPages`.
  void clear(std::size_t keptPages) {
    size_ = 0;
    release(keptPages);
  }

 private:
  static LargeAllocator<T> allocator() { return {}; }
  static std::size_t pageSize(std::size_t page) {
    return std::size_t{1} << (page < kSmallPages ? kSmallShift : kLargeShift);
  }
  // Elements in the first `pages` pages.
  static std::size_t spanOf(std::size_t pages) {
    if (pages <= kSmallPages) return pages << kSmallShift;
    return kSmallSpan + ((pages - kSmallPages) << kLargeShift);
  }
  void release(std::size_t kept) noexcept {
    while (pages_.size() > kept) {
      allocator().deallocate(pages_.back(), pageSize(pages_.size() - 1));
      pages_.pop_back();
    }
  }

  std::vector<T*> pages_;
  std::size_t size_ = 0;
};

}  // namespace jsonbatch::json
