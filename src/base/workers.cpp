/*
 * Runs jobs on a fixed set of threads fed from one bounded queue, or inside submit() when there
 * are no threads. Jobs are numbered as submitted, and the failure with the lowest number is the
 * one wait() reports; later jobs not yet started are then dropped. One mutex guards the queue, the
 * counts and the failure, and is released while a job runs.
 */
#include "base/workers.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace base {

namespace {
// Zero means no process-wide cap.
std::atomic<size_t> workerCap{0};
}  // namespace

void capWorkers(size_t n) { workerCap.store(n, std::memory_order_relaxed); }

size_t workerCount(size_t cap) {
  if (size_t c = workerCap.load(std::memory_order_relaxed); c != 0) cap = std::min(cap, c);
  size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  // With 16 usable CPUs, a cap argument of 8 and capWorkers(4), the result is 4; a cap of 0 still
  // gives 1.
  return std::clamp<size_t>(n, 1, std::max<size_t>(cap, 1));
}

struct Workers::State {
  struct Item {
    uint64_t seq;
    std::unique_ptr<Job> job;
    size_t bytes;
  };

  Limits limits;
  std::mutex mu;
  std::condition_variable work;  // a job queued, or stopping
  std::condition_variable room;  // a job ended
  std::deque<Item> queue;
  size_t jobs = 0;   // queued or running
  size_t bytes = 0;  // held by queued or running jobs
  uint64_t nextSeq = 0;
  bool stopping = false;
  // Atomic so that failed() can be asked without taking mu.
  std::atomic<bool> anyFailed{false};
  uint64_t failSeq = 0;
  std::optional<Error> failure;
  std::vector<std::thread> threads;

  // Keeps the earliest failure; called with mu held.
  void noteFailure(uint64_t seq, Error e) {
    if (!failure || seq < failSeq) {
      failSeq = seq;
      failure = std::move(e);
    }
    anyFailed.store(true, std::memory_order_relaxed);
  }

  // Only jobs after the failure are dropped. If job 7 fails while 5 is running, 5 still finishes
  // and replaces it as the reported failure should it fail too. Called with mu held.
  bool dropped(uint64_t seq) const { return failure.has_value() && seq > failSeq; }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      work.wait(lock, [&] { return stopping || !queue.empty(); });
      // Stopping alone does not end the thread: jobs still queued are taken first.
      if (queue.empty()) return;
      Item it = std::move(queue.front());
      queue.pop_front();
      if (!dropped(it.seq)) {
        lock.unlock();
        Status st = it.job->run();
        // The job is destroyed outside the lock and before it is counted as ended, so wait() does
        // not return while a job object is still alive.
        it.job.reset();
        lock.lock();
        if (!st) noteFailure(it.seq, st.error());
      } else {
        lock.unlock();
        it.job.reset();
        lock.lock();
      }
      jobs -= 1;
      bytes -= it.bytes;
      // Both submit() and wait() sleep on room with different conditions, so all must be woken.
      room.notify_all();
    }
  }
};

Workers::Workers(size_t threads, Limits limits) : s_(std::make_unique<State>()) {
  s_->limits = limits;
  if (threads <= 1) return;
  // Signals stay with the submitting thread: it is the one that checks
  // for them, and the workers' system calls are then never interrupted.
  sigset_t all, old;
  // New threads inherit the creator's signal mask, so everything is blocked before they start and
  // the old mask is restored afterwards.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  s_->threads.reserve(threads);
  for (size_t i = 0; i < threads; ++i) s_->threads.emplace_back([st = s_.get()] { st->loop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Workers::~Workers() {
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  s_->work.notify_all();
  for (auto& t : s_->threads) t.join();
}

uint64_t Workers::submit(std::unique_ptr<Job> job, size_t bytes) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  const uint64_t seq = s.nextSeq++;
  if (s.dropped(seq)) return seq;
  if (s.threads.empty()) {
    lock.unlock();
    Status st = job->run();
    job.reset();
    lock.lock();
    if (!st) s.noteFailure(seq, st.error());
    return seq;
  }
  s.room.wait(lock, [&] {
    if (s.jobs >= s.limits.maxJobs) return false;
    // A job larger than maxBytes is let in when no bytes are held, since it would otherwise wait
    // for ever.
    return s.bytes == 0 || s.bytes + bytes <= s.limits.maxBytes;
  });
  // The wait released the lock, so a failure may have been recorded meanwhile.
  if (s.dropped(seq)) return seq;
  s.jobs += 1;
  s.bytes += bytes;
  s.queue.push_back({seq, std::move(job), bytes});
  lock.unlock();
  s.work.notify_one();
  return seq;
}

bool Workers::failed() const { return s_->anyFailed.load(std::memory_order_relaxed); }

Status Workers::wait() {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  s.room.wait(lock, [&] { return s.jobs == 0; });
  // The failure is kept, so another wait() returns it again and later submissions are still
  // dropped.
  if (s.failure) return *s.failure;
  return {};
}

size_t Workers::threads() const { return s_->threads.size(); }

}  // namespace base
