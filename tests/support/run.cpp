/*
 * Runs a program as a child process and collects its output and exit status under a time limit.
 * The environment and argument arrays are built before the fork; the child then only redirects its
 * descriptors and executes. The parent feeds standard input, polls both output pipes until they
 * end or the deadline passes, and reaps the child last.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

std::vector<std::string> childEnv(const RunOptions& opts) {
  if (opts.env) return *opts.env;
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    std::string name = s.substr(0, eq);
    // A name that occurs twice keeps its first place but takes its last value.
    if (!vars.count(name)) order.push_back(name);
    vars[name] = eq == std::string::npos ? "" : s.substr(eq + 1);
  }
  // Only the map forgets the name; it stays in order, and the lookup below skips it.
  for (const auto& u : opts.unsetEnv) vars.erase(u);
  for (const auto& [k, v] : opts.setEnv) {
    if (!vars.count(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& n : order) {
    auto it = vars.find(n);
    if (it != vars.end()) out.push_back(n + "=" + it->second);
  }
  return out;
}

// Monotonic, so that setting the system clock cannot move a deadline.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

std::string programUnderTest(const std::string& name, const std::string& built) {
  const char* dir = std::getenv("PKG_TEST_PROGRAMS");
  if (dir == nullptr || *dir == '\0') return built;
  return std::string(dir) + "/" + name;
}

std::string pkgBinary() { return programUnderTest("pkg", PKG_BINARY_PATH); }

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  RunResult res;
  int outPipe[2], errPipe[2], inPipe[2];
  // Close-on-exec drops the original ends at execve, while the dup2 copies stay. Otherwise the
  // child would hold the write end of its own standard input and never see it end.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) return res;

  std::vector<std::string> env = childEnv(opts);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  for (const auto& a : args) argvStore.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argvStore is complete, since growth could move the strings.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (!opts.stdinData.empty()) {
      dup2(inPipe[0], 0);
    } else {
      int nul = open("/dev/null", O_RDONLY);
      dup2(nul, 0);
    }
    dup2(outPipe[1], 1);
    dup2(opts.mergeOutput ? outPipe[1] : errPipe[1], 2);
    if (opts.umask) ::umask(*opts.umask);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output copied from the parent. A failed chdir
    // gives 127 too.
    _exit(127);
  }
  // While the parent held these write ends, its reads could never reach end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (!opts.stdinData.empty()) {
    // Small inputs only: written before reading output.
    (void)!write(inPipe[1], opts.stdinData.data(), opts.stdinData.size());
  }
  close(inPipe[1]);
  std::thread starter;
  if (opts.onStart) starter = std::thread(opts.onStart, pid);

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  const double deadline = now() + opts.timeoutSeconds;
  // Ends when both pipes close, not when the child exits: a grandchild that keeps one open holds
  // the loop until the deadline.
  while (open > 0) {
    int left = static_cast<int>((deadline - now()) * 1000);
    if (left <= 0) {
      res.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    // A poll that times out goes back to the top, where the deadline check does the killing.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with nothing left to read may report POLLHUP alone; the read then returns 0
      // and retires it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        sinks[i]->append(buf, static_cast<size_t>(k));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (starter.joinable()) starter.join();
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives status 3 and signal 0; death by SIGKILL leaves status -1 and sets signal 9.
  if (WIFEXITED(ws)) {
    res.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    res.signal = WTERMSIG(ws);
  }
  return res;
}

RunResult runPkg(const std::vector<std::string>& args, const RunOptions& opts) {
  return runProgram(pkgBinary(), args, opts);
}

}  // namespace testsupport
