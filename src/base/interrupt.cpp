/*
 * Turns a signal into a flag that working code polls. onSignal records the first signal, passes
 * each one on to the forwarded group and writes a byte to the wake pipe; pending() and check()
 * read the flag later, outside the handler. The Guard count decides between recording and ending
 * the process. Until install() has run there is no pipe and wakeFd() gives -1.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>

#include "base/text.h"

namespace base::interrupt {

namespace {

std::atomic<int> g_pending{0};
std::atomic<int> g_guards{0};
std::atomic<pid_t> g_group{0};
int g_wake[2] = {-1, -1};

void onSignal(int sig) {
  int saved = errno;
  // sig is blocked while its handler runs, so the raised copy is delivered on return, under the
  // default action just restored.
  if (g_guards.load() == 0) {
    (void)::signal(sig, SIG_DFL);
    (void)::raise(sig);
    errno = saved;
    return;
  }
  int expected = 0;
  // SIGINT (2) followed by SIGTERM (15) leaves 2 here, while 15 still goes to the group below.
  g_pending.compare_exchange_strong(expected, sig);
  pid_t group = g_group.load();
  if (group > 0) (void)::kill(-group, sig);
  if (g_wake[1] >= 0) {
    char b = 1;
    (void)!::write(g_wake[1], &b, 1);
  }
  errno = saved;
}

}  // namespace

void install() {
  // Non-blocking, so a full pipe cannot hang the handler and the drain loop in resetForTesting()
  // ends once the pipe is empty.
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal we were started ignoring (nohup, a background job of a
    // script) stays ignored, for us and for the commands we run.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    (void)::sigaction(sig, &sa, nullptr);
  }
}

Guard::Guard() { g_guards.fetch_add(1); }
Guard::~Guard() { g_guards.fetch_sub(1); }

int pending() { return g_pending.load(); }

std::string signalDescription(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return "signal " + std::to_string(sig);
  // "Killed" reads "killed"; "CPU time..." and "I/O possible" keep their capitals.
  return lowerFirst(d);
}

Error errorFor(int sig) { return Error("interrupted by signal: " + signalDescription(sig)); }

Status check() {
  int sig = pending();
  if (sig == 0) return {};
  return errorFor(sig);
}

int wakeFd() { return g_wake[0]; }

void forwardTo(pid_t processGroup) { g_group.store(processGroup); }

void resetForTesting() {
  g_pending.store(0);
  if (g_wake[0] >= 0) {
    char buf[64];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
  }
}

}  // namespace base::interrupt
