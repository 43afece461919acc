// A small pool of threads that carry out jobs handed over, in order, by one
// thread that keeps every decision with an order to it. Jobs are numbered in
// the order submitted; the failure reported is the one of the earliest job
// that failed, so the result reads as if the jobs had run one after another
// (later jobs may have run anyway; nothing is undone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace base {

// The threads a pool should use: the CPUs this process may run on (its
// affinity mask), at most cap, at least 1.
size_t workerCount(size_t cap);

// Caps every later workerCount() at n (0 lifts the cap). Only the benchmark
// drivers call it, to weigh the threaded paths against one thread.
void capWorkers(size_t n);

class Workers {
 public:
  class Job {
   public:
    virtual ~Job() = default;
    virtual Status run() = 0;
  };

  struct Limits {
    // At most this many bytes, as declared by submit(), held by queued and
    // running jobs; submit() waits for room. One job larger than the whole
    // budget still runs, alone.
    size_t maxBytes = 32u << 20;
    // At most this many jobs queued or running.
    size_t maxJobs = 4096;
  };

  // threads <= 1 starts no thread: submit() runs each job at once on the
  // caller's thread, and the first failure is kept as the pool's.
  explicit Workers(size_t threads) : Workers(threads, Limits{}) {}
  Workers(size_t threads, Limits limits);
  // Waits for every job submitted (those after a failure are dropped).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Hands a job over; bytes is the memory it holds until it ends. Returns
  // its sequence number (0, 1, 2, ...). A job submitted after an earlier one
  // failed is dropped without running.
  uint64_t submit(std::unique_ptr<Job> job, size_t bytes = 0);

  // The same for any callable returning Status; it may be move-only.
  template <class F, class = std::enable_if_t<!std::is_convertible_v<F, std::unique_ptr<Job>>>>
  uint64_t submit(F&& f, size_t bytes = 0) {
    struct Fn final : Job {
      explicit Fn(F&& g) : g(std::forward<F>(g)) {}
      Status run() override { return g(); }
      std::decay_t<F> g;
    };
    return submit(std::unique_ptr<Job>(std::make_unique<Fn>(std::forward<F>(f))), bytes);
  }

  // Whether some job has failed so far: the submitting thread may stop
  // early, since nothing it submits afterwards would run.
  bool failed() const;

  // Waits until every job submitted so far has ended; the earliest failure
  // in submission order, or success. The pool stays usable after it.
  Status wait();

  // Threads running jobs; 0 when jobs run on the caller's thread.
  size_t threads() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace base
