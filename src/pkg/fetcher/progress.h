// The one-line download progress shown on a terminal: bytes received, the
// rate, and the percentage when the length is known. It appears only once
// a download has run for about a second and is erased when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace pkg::fetcher {

class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // fd < 0 shows nothing.
  explicit ProgressDisplay(int fd, Clock::time_point start = Clock::now()) : fd_(fd), start_(start) {}
  ~ProgressDisplay() { finish(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // total 0: length unknown.
  void update(uint64_t received, uint64_t total, Clock::time_point now = Clock::now());
  // Erases the line if one was shown.
  void finish();

  // The text of the line, without the carriage return.
  static std::string line(uint64_t received, uint64_t total, double seconds);

 private:
  int fd_;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  bool shown_ = false;
};

// Standard error when it is a terminal, else -1.
int progressFdForStderr();

}  // namespace pkg::fetcher
