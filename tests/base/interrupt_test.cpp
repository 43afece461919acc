#include "base/interrupt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Each case runs in a child process: a signal that is not caught ends it.
int inChild(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A signal ignored at start stays ignored; start from the defaults
    // whatever the test runner was given.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    body();
    ::_exit(0);
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return ws;
}

TEST(InterruptTest, WithoutAGuardASignalEndsTheProcessAsBefore) {
  int ws = inChild([] {
    base::interrupt::install();
    ::raise(SIGTERM);
    ::_exit(3);  // not reached
  });
  ASSERT_TRUE(WIFSIGNALED(ws));
  EXPECT_EQ(WTERMSIG(ws), SIGTERM);
}

TEST(InterruptTest, InsideAGuardTheSignalIsRecordedAndWakesPollers) {
  int ws = inChild([] {
    base::interrupt::install();
    {
      base::interrupt::Guard guard;
      if (base::interrupt::pending() != 0 || !base::interrupt::check().ok()) ::_exit(10);
      ::raise(SIGHUP);
      ::raise(SIGINT);  // the first signal is the one kept
      if (base::interrupt::pending() != SIGHUP) ::_exit(11);
      auto st = base::interrupt::check();
      if (st.ok() || st.error().message() != "interrupted by signal: hangup") ::_exit(12);
      char b;
      if (::read(base::interrupt::wakeFd(), &b, 1) != 1) ::_exit(13);
    }
    ::_exit(0);
  });
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

TEST(InterruptTest, SignalsReachTheForwardedProcessGroup) {
  int ws = inChild([] {
    base::interrupt::install();
    base::interrupt::Guard guard;
    // A forked child inherits the handler; it takes the default back
    // before the signal may reach it, as a command runner must.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, &old);
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGTERM, SIG_DFL);
      ::setpgid(0, 0);
      ::sigprocmask(SIG_SETMASK, &old, nullptr);
      ::pause();
      ::_exit(20);
    }
    ::setpgid(child, child);
    base::interrupt::forwardTo(child);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::raise(SIGTERM);
    int cws = 0;
    ::waitpid(child, &cws, 0);
    base::interrupt::forwardTo(0);
    ::_exit(WIFSIGNALED(cws) && WTERMSIG(cws) == SIGTERM && base::interrupt::pending() == SIGTERM ? 0 : 21);
  });
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

TEST(InterruptTest, ASignalIgnoredAtStartStaysIgnored) {
  int ws = inChild([] {
    ::signal(SIGHUP, SIG_IGN);  // as nohup leaves it
    base::interrupt::install();
    base::interrupt::Guard guard;
    ::raise(SIGHUP);
    if (base::interrupt::pending() != 0) ::_exit(30);
    ::raise(SIGTERM);
    ::_exit(base::interrupt::pending() == SIGTERM ? 0 : 31);
  });
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 0);
}

TEST(InterruptTest, SignalDescriptions) {
  EXPECT_EQ(base::interrupt::signalDescription(SIGTERM), "terminated");
  EXPECT_EQ(base::interrupt::signalDescription(SIGINT), "interrupt");
  EXPECT_EQ(base::interrupt::signalDescription(SIGKILL), "killed");
  EXPECT_EQ(base::interrupt::errorFor(SIGTERM).message(), "interrupted by signal: terminated");
}

}  // namespace
