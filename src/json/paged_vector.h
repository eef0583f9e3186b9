#pragma once

// A vector whose elements never move: they are kept in pages of a fixed
// number, so that growing to millions of elements copies none of them and
// never holds the old and the new storage at once, as a vector's doubling
// does. Elements are reached by index; there is no contiguous view.

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace jsonbatch::json {

template <class T, std::size_t kPageShift = 8>
class PagedVector {
  static_assert(std::is_trivially_copyable_v<T> &&
                std::is_default_constructible_v<T>);

 public:
  static constexpr std::size_t kPageSize = std::size_t{1} << kPageShift;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Elements the pages held hold room for.
  std::size_t capacity() const { return pages_.size() * kPageSize; }

  T& operator[](std::size_t index) {
    return pages_[index >> kPageShift][index & (kPageSize - 1)];
  }
  const T& operator[](std::size_t index) const {
    return pages_[index >> kPageShift][index & (kPageSize - 1)];
  }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(const T& element) {
    if (size_ == capacity()) pages_.push_back(std::make_unique<T[]>(kPageSize));
    (*this)[size_] = element;
    ++size_;
  }
  // Only ever shrinks: the pages stay for what comes next.
  void truncate(std::size_t size) {
    if (size < size_) size_ = size;
  }
  void clear() { size_ = 0; }
  // Empties it and frees the pages past the first `keptPages`.
  void clear(std::size_t keptPages) {
    size_ = 0;
    if (pages_.size() > keptPages) pages_.resize(keptPages);
  }

 private:
  std::vector<std::unique_ptr<T[]>> pages_;
  std::size_t size_ = 0;
};

}  // namespace jsonbatch::json
