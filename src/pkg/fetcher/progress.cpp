#include "pkg/fetcher/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/fs.h"

namespace pkg::fetcher {

namespace {

constexpr auto kDelay = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(250);

std::string size(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, kUnits[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[u]);
  }
  return buf;
}

}  // namespace

std::string ProgressDisplay::line(uint64_t received, uint64_t total, double seconds) {
  std::string out = "Downloading: " + size(static_cast<double>(received));
  if (total > 0) {
    out += " of " + size(static_cast<double>(total));
    char pct[16];
    std::snprintf(pct, sizeof pct, " (%d%%)", static_cast<int>(100.0 * static_cast<double>(std::min(received, total)) /
                                                                 static_cast<double>(total)));
    out += pct;
  }
  if (seconds > 0) out += ", " + size(static_cast<double>(received) / seconds) + "/s";
  return out;
}

void ProgressDisplay::update(uint64_t received, uint64_t total, Clock::time_point now) {
  if (fd_ < 0 || now - start_ < kDelay) return;
  if (shown_ && now - lastDraw_ < kRedraw) return;
  lastDraw_ = now;
  shown_ = true;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // Carriage return, the line, then erase whatever a longer line left.
  std::string text = "\r" + line(received, total, seconds) + "\033[K";
  (void)base::writeAll(fd_, text, "progress");
}

void ProgressDisplay::finish() {
  if (!shown_) return;
  shown_ = false;
  (void)base::writeAll(fd_, "\r\033[K", "progress");
}

int progressFdForStderr() { return ::isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1; }

}  // namespace pkg::fetcher
