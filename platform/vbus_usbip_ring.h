// A queue whose slots are kept and used again: an element taken off the
// front leaves its slot, with whatever the element owned (a vector's
// capacity), to the element pushed into it later. A queue that has once
// reached its largest size and its largest elements allocates nothing more,
// where a std::deque takes and gives back memory as it moves along.
//
// PushBack hands out a slot that still holds an earlier element: the caller
// sets every field of it (assign() on a vector member keeps its capacity).
// Whoever holds secrets in its elements wipes them before they leave.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace platform::usbip {

template <typename T>
class ReuseRing {
 public:
  explicit ReuseRing(size_t capacity = 0) { Reserve(capacity); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return slots_.size(); }

  T& operator[](size_t i) { return slots_[Index(i)]; }
  const T& operator[](size_t i) const { return slots_[Index(i)]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }

  // Room for n elements without growing.
  void Reserve(size_t n) {
    if (n <= slots_.size()) return;
    std::vector<T> grown(n);
    // The elements in order first, then the free slots with what they own.
    for (size_t i = 0; i < slots_.size(); ++i) grown[i] = std::move(slots_[Index(i)]);
    slots_.swap(grown);
    head_ = 0;
  }

  // Prepares every slot, in the queue or free (room reserved in each at
  // set-up, so that not even a slot's first use allocates).
  template <typename Fn>
  void ForEachSlot(Fn fn) {
    for (T& slot : slots_) fn(slot);
  }

  // The slot after the last element, now part of the queue.
  T& PushBack() {
    if (size_ == slots_.size()) Reserve(slots_.empty() ? 4 : 2 * slots_.size());
    ++size_;
    return back();
  }

  void PopFront() {
    if (size_ == 0) return;
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }

  // Takes out element i; those behind it move up, and its slot goes to the
  // free end.
  void Erase(size_t i) {
    for (; i + 1 < size_; ++i) std::swap((*this)[i], (*this)[i + 1]);
    --size_;
  }

  // Takes out every element for which gone(element) holds, keeping the
  // order of the rest.
  template <typename Pred>
  void EraseIf(Pred gone) {
    size_t kept = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (gone((*this)[i])) continue;
      if (kept != i) std::swap((*this)[kept], (*this)[i]);
      ++kept;
    }
    size_ = kept;
  }

  void Clear() { size_ = 0; }

 private:
  size_t Index(size_t i) const { return (head_ + i) % slots_.size(); }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace platform::usbip
