// A process-wide object that is built on first use and never destroyed.
//
//   Pool& pool() {
//     static fnd::NoDestructor<Pool> instance;
//     return *instance;
//   }
//
// Threads this process does not join (a pool's workers, the read loop, a
// thread still logging while exit() runs) may use such an object while
// static destructors run; with no destructor there is nothing for them to
// meet half torn down. The object lives in the static's own storage, with
// no heap allocation, and its construction is the usual thread-safe one of
// a function-local static.
//
// A type whose constructor is private names NoDestructor<T> its friend.
//
// Thread safety: as T's.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace korv::foundation {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // Never runs T's destructor: that is the point.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace korv::foundation
