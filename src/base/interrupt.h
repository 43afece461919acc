// Stopping a run cleanly on SIGINT, SIGTERM and SIGHUP. The handler only
// records the signal (and passes it on to a running command's process
// group); the code at work notices it at its next check, undoes or
// finishes its current step, removes its temporary files and returns an
// error. main then exits with 128 + the signal number.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace base::interrupt {

// Installs the handlers (without SA_RESTART, so a blocking call returns
// EINTR), except for a signal that is ignored at start, which stays so.
// Called once, from main, before any work starts.
void install();

// Work that can undo or finish its step holds a Guard while it runs. With
// no Guard alive a signal ends the process as if no handler were there,
// so code that never checks is never left ignoring Ctrl-C.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// The first signal received since install(), or 0.
int pending();

// "killed", "segmentation fault", "terminated": the platform's description
// of sig, its first letter lowered unless the word is a capitalised name.
std::string signalDescription(int sig);

// An error when a signal is pending: "interrupted by signal: terminated"
// (the signal's description in lower case). Success otherwise.
Status check();

// The error check() gives for signal sig.
Error errorFor(int sig);

// A descriptor that becomes readable once a signal has arrived, for poll
// loops that must wake up (it is never drained).
int wakeFd();

// While a child process group runs, signals are passed on to it as well;
// 0 stops that. Only the thread that starts commands calls this.
void forwardTo(pid_t processGroup);

// For tests: forgets a pending signal.
void resetForTesting();

}  // namespace base::interrupt
