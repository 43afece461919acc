#include <fcntl.h>
#include <pthread.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/syserr.h"
#include "pkg/builder/detail/command.h"
#include "pkg/builder/detail/isolation.h"

namespace pkg::builder::detail {

namespace {

// What the child reports through the error pipe before it gives up.
enum class Step : int { setup = 1, chdir = 2, exec = 3, isolate = 4 };
struct ChildReport {
  Step step;
  int err;
  int isolationStep;
};

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::vector<char*> cArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A close-on-exec descriptor numbered 3 or more, so that dup2 onto 0 and
// the child's standard streams never collide with it.
base::Result<base::Fd> aboveStdio(base::Fd fd, const char* what) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::sysError("fcntl", what, errno);
  return base::Fd(moved);
}

[[noreturn]] void childFail(int fd, Step step, int err, int isolationStep = 0) {
  const ChildReport r{step, err, isolationStep};
  (void)!::write(fd, &r, sizeof r);
  ::_exit(127);
}

// Marks every descriptor above 2 close-on-exec; only calls that are safe
// between fork and exec.
void closeOthersOnExec(int maxFd) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int openFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20)) return 1 << 20;
  return static_cast<int>(rl.rlim_cur);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// Waits for the child to end; a stop signal meanwhile has been passed on to
// its group, so we keep waiting for it to act on that. The child is left
// unreaped until forwarding is off: its process group number cannot be
// reused by an unrelated group while a handler might still signal it.
base::Status waitFor(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      base::interrupt::forwardTo(0);
      return base::sysError("wait", std::to_string(pid), errno);
    }
  }
  base::interrupt::forwardTo(0);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return base::sysError("wait", std::to_string(pid), errno);
  }
  if (WIFEXITED(ws)) {
    if (WEXITSTATUS(ws) == 0) return {};
    return base::Error("exit status " + std::to_string(WEXITSTATUS(ws)));
  }
  if (WIFSIGNALED(ws)) {
    std::string m = "signal: " + base::interrupt::signalDescription(WTERMSIG(ws));
    if (WCOREDUMP(ws)) m += " (core dumped)";
    return base::Error(m);
  }
  return base::Error("exit status " + std::to_string(ws));
}

}  // namespace

base::Status runProcess(const std::string& path, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const std::string& dir, bool* stoppedBeforeStart,
                        Isolation* isolation) {
  if (stoppedBeforeStart != nullptr) *stoppedBeforeStart = false;
  if (isolation != nullptr && !isolation->active()) isolation = nullptr;
  if (hasNul(dir)) return base::sysError("chdir", dir, EINVAL);
  if (hasNul(path)) return base::sysError("fork/exec", path, EINVAL);
  for (const auto& a : argv) {
    if (hasNul(a)) return base::sysError("fork/exec", path, EINVAL);
  }

  auto devNull = base::openFile("/dev/null", O_RDONLY);
  if (!devNull) return devNull.error();
  auto nullFd = aboveStdio(std::move(*devNull), "/dev/null");
  if (!nullFd) return nullFd.error();

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::sysError("pipe", path, errno);
  base::Fd rawRead(p[0]), rawWrite(p[1]);
  auto readEnd = aboveStdio(std::move(rawRead), "pipe");
  if (!readEnd) return readEnd.error();
  auto writeEnd = aboveStdio(std::move(rawWrite), "pipe");
  if (!writeEnd) return writeEnd.error();

  std::vector<std::string> argStore = argv, envStore = env;
  std::vector<char*> cargv = cArray(argStore), cenv = cArray(envStore);
  const int maxFd = openFileLimit();
  const int nul = nullFd->get(), report = writeEnd->get();

  // With the stop signals held back, none can slip in after the last look
  // at pending() and before the child's group is recorded for forwarding:
  // one that arrives meanwhile is handled once forwarding is on.
  const sigset_t stops = stopSignalSet();
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &stops, &saved);
  if (int sig = base::interrupt::pending(); sig != 0) {
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (stoppedBeforeStart != nullptr) *stoppedBeforeStart = true;
    return base::interrupt::errorFor(sig);
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return base::sysError("fork/exec", path, err);
  }
  if (pid == 0) {
    // Its own process group, so that a signal passed on reaches everything
    // the command started, and our handlers gone before any signal gets
    // through: a forwarded one must end the child, not be recorded in its
    // copy of our memory. Signals we were started ignoring stay ignored.
    ::setpgid(0, 0);
    for (int sig : kStopSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
      }
    }
    // Its group is not the terminal's foreground one: touching the terminal
    // would stop it (and leave us waiting for ever) where, ignoring these,
    // output and mode changes go through and a read fails.
    for (int sig : {SIGTTIN, SIGTTOU}) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(sig, &ign, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (isolation != nullptr) {
      int failed = 0;
      if (const int err = isolation->enter(&failed); err != 0) childFail(report, Step::isolate, err, failed);
    }
    if (::dup2(nul, 0) < 0) childFail(report, Step::setup, errno);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) childFail(report, Step::chdir, errno);
    closeOthersOnExec(maxFd);
    ::execve(path.c_str(), cargv.data(), cenv.data());
    childFail(report, Step::exec, errno);
  }

  // Both sides set the group, so it exists whichever runs first.
  (void)::setpgid(pid, pid);
  base::interrupt::forwardTo(pid);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);

  writeEnd->reset();
  nullFd->reset();
  ChildReport r{};
  ssize_t n;
  while ((n = ::read(readEnd->get(), &r, sizeof r)) < 0 && errno == EINTR) {
  }
  // The child has exec'd (nothing to read) or reported and exited: both end.
  base::Status waited = waitFor(pid);
  if (n == static_cast<ssize_t>(sizeof r)) {
    if (r.step == Step::isolate) {
      // Nothing of the command ran yet: it runs again, as it would without.
      isolation->giveUp(isolation->describe(r.isolationStep, r.err));
      return runProcess(path, argv, env, dir, stoppedBeforeStart, nullptr);
    }
    if (r.step == Step::chdir) return base::sysError("chdir", dir, r.err);
    return base::sysError("fork/exec", path, r.err);
  }
  return waited;
}

}  // namespace pkg::builder::detail
