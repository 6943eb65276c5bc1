// ThreadCache<T>: one T per thread, made on the thread's first get() and destroyed when that
// thread ends, for caches that save work on hot paths (a JSON writer, the last answer text).
// Unlike a thread_local with a destructor, whose first use on a thread registers the destructor
// under the dynamic loader's lock, get() takes no lock, so it never waits while a module (the
// desktop shell's) is being loaded. Any thread may call get(); the cache itself is made once
// (a function-local static; its destructor is trivial) and never destroyed.
#pragma once

#include <pthread.h>

#include <new>

namespace orvane {

template <class T>
class ThreadCache {
 public:
  ThreadCache() {
    if (::pthread_key_create(&key_, [](void* p) { delete static_cast<T*>(p); }) != 0) throw std::bad_alloc();
  }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  T& get() {
    if (void* p = ::pthread_getspecific(key_)) return *static_cast<T*>(p);
    T* made = new T();
    if (::pthread_setspecific(key_, made) != 0) {
      delete made;
      throw std::bad_alloc();
    }
    return *made;
  }

 private:
  pthread_key_t key_{};
};

}  // namespace orvane
