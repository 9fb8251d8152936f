// Thread-safety annotations for clang's -Wthread-safety, and the mutexes
// they can see; under g++ the annotations are nothing.
//
// libstdc++'s std::mutex carries no annotations, so the analysis cannot tie
// a field to it: state that a mutex guards sits behind Mutex or
// RecursiveMutex below (the std types, annotated), is marked ZEQ_GUARDED_BY,
// and is reached under a MutexGuard or in a function marked ZEQ_REQUIRES.
// The analysis knows no re-entry: a RecursiveMutex is taken again only by a
// function that does not say it needs it held (the entry points), never
// inside one marked ZEQ_REQUIRES.
//
// Threads: as safe as the std mutexes they are.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZEQ_TSA(x) __attribute__((x))
#else
#define ZEQ_TSA(x)
#endif

#define ZEQ_CAPABILITY(name) ZEQ_TSA(capability(name))
#define ZEQ_SCOPED_CAPABILITY ZEQ_TSA(scoped_lockable)
#define ZEQ_GUARDED_BY(x) ZEQ_TSA(guarded_by(x))
#define ZEQ_PT_GUARDED_BY(x) ZEQ_TSA(pt_guarded_by(x))
#define ZEQ_REQUIRES(...) ZEQ_TSA(requires_capability(__VA_ARGS__))
#define ZEQ_REQUIRES_SHARED(...) ZEQ_TSA(requires_shared_capability(__VA_ARGS__))
#define ZEQ_EXCLUDES(...) ZEQ_TSA(locks_excluded(__VA_ARGS__))
#define ZEQ_ACQUIRE(...) ZEQ_TSA(acquire_capability(__VA_ARGS__))
#define ZEQ_TRY_ACQUIRE(...) ZEQ_TSA(try_acquire_capability(__VA_ARGS__))
#define ZEQ_RELEASE(...) ZEQ_TSA(release_capability(__VA_ARGS__))
#define ZEQ_ACQUIRE_SHARED(...) ZEQ_TSA(acquire_shared_capability(__VA_ARGS__))
#define ZEQ_RELEASE_SHARED(...) ZEQ_TSA(release_shared_capability(__VA_ARGS__))
#define ZEQ_RETURN_CAPABILITY(x) ZEQ_TSA(lock_returned(x))
// On a function that only tells the analysis the capability is held there.
#define ZEQ_ASSERT_CAPABILITY(x) ZEQ_TSA(assert_capability(x))
// Only on a function whose pattern the analysis cannot follow (the body of
// a lock call, a hold handed across functions), with the reason beside it.
#define ZEQ_NO_THREAD_SAFETY_ANALYSIS ZEQ_TSA(no_thread_safety_analysis)

namespace zeq {

// Each is its std mutex with the annotations, so that code the analysis
// does not check (tests, benchmarks) may still hold it with the std guards;
// in the engine the fields it guards admit only MutexGuard or ZEQ_REQUIRES.
class ZEQ_CAPABILITY("mutex") Mutex : public std::mutex {
 public:
  void lock() ZEQ_ACQUIRE() { std::mutex::lock(); }
  bool try_lock() ZEQ_TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
  void unlock() ZEQ_RELEASE() { std::mutex::unlock(); }
};

// Its owner may take it again; see the note above on what the analysis sees.
class ZEQ_CAPABILITY("mutex") RecursiveMutex : public std::recursive_mutex {
 public:
  void lock() ZEQ_ACQUIRE() { std::recursive_mutex::lock(); }
  bool try_lock() ZEQ_TRY_ACQUIRE(true) { return std::recursive_mutex::try_lock(); }
  void unlock() ZEQ_RELEASE() { std::recursive_mutex::unlock(); }
};

// Holds the mutex for the scope.
template <class M>
class ZEQ_SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(M& mutex) ZEQ_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexGuard() ZEQ_RELEASE() { mutex_.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  M& mutex_;
};

}  // namespace zeq
