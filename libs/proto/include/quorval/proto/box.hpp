#pragma once

#include <memory>
#include <utility>

namespace quorval::proto {

// A heap-held value with value semantics, for a message that contains itself
// (directly or through other messages) by value. Copies are deep; equality
// compares the values. A moved-from Box may only be assigned to or destroyed.
template <class T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit like std::optional
  Box(const Box& other) : ptr_(std::make_unique<T>(*other)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

 private:
  std::unique_ptr<T> ptr_;
};

// Reaches the value whether or not it is boxed.
template <class T>
T& unbox(T& value) {
  return value;
}
template <class T>
const T& unbox(const T& value) {
  return value;
}
template <class T>
T& unbox(Box<T>& value) {
  return *value;
}
template <class T>
const T& unbox(const Box<T>& value) {
  return *value;
}

}  // namespace quorval::proto
