/*
 * Lets a test look at a child process from the inside: a shell script is written to disk, the code
 * under test runs it, and the files it leaves behind are parsed into a Probe. Writer and reader
 * are tied by five file names in the output directory (argv, env, cwd, stdin, fds), so a change to
 * one side needs the same change in the other. Standard output is captured separately, by pointing
 * descriptor 1 at a file and putting it back before the file is read.
 */
#include "builder/helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/files.h"

namespace buildertest {

// A NUL ends a piece, so "a\0\0b\0" gives "a", "", "b" with no empty piece at the end. Bytes after
// the last NUL still form a piece.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::optional<std::string> Probe::var(const std::string& name) const {
  std::optional<std::string> v;
  for (const auto& e : env) {
    // The '=' is part of the comparison so that A does not match AB=1. The loop runs on after a
    // match, which lets a later entry replace an earlier one.
    if (e.compare(0, name.size() + 1, name + "=") == 0) v = e.substr(name.size() + 1);
  }
  return v;
}

void writeProbe(const std::string& path, const std::string& outDir, const std::string& extra) {
  // /proc/$$ shows what the kernel handed the shell, before the shell
  // adjusts anything of its own (it may set PWD, for one).
  testsupport::writeFile(path,
                         "#!/bin/sh\n"
                         "o='" + outDir + "'\n"
                         "/bin/mkdir -p \"$o\"\n"
                         "/bin/cat /proc/$$/cmdline > \"$o/argv\"\n"
                         "/bin/cat /proc/$$/environ > \"$o/env\"\n"
                         "/bin/readlink /proc/$$/cwd > \"$o/cwd\"\n"
                         "/bin/readlink /proc/$$/fd/0 > \"$o/stdin\"\n" +
                             extra +
                             "\n"
                             // exec: ls then holds what the shell was given, plus its own directory.
                             "exec /bin/ls -1 /proc/self/fd > \"$o/fds\"\n",
                         0755);
}

Probe readProbe(const std::string& outDir) {
  Probe p;
  // The script creates fds last, after extra has run, so its presence marks a run that got that
  // far.
  if (!testsupport::exists(outDir + "/fds")) {
    ADD_FAILURE() << "the probe did not run to its end: " << outDir;
    return p;
  }
  p.argv = splitNul(testsupport::readFile(outDir + "/argv"));
  p.env = splitNul(testsupport::readFile(outDir + "/env"));
  auto chomp = [](std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  p.cwd = chomp(testsupport::readFile(outDir + "/cwd"));
  p.stdinTarget = chomp(testsupport::readFile(outDir + "/stdin"));
  std::string fds = testsupport::readFile(outDir + "/fds");
  size_t start = 0;
  for (size_t nl; (nl = fds.find('\n', start)) != std::string::npos; start = nl + 1)
    p.fds.push_back(fds.substr(start, nl - start));
  return p;
}

StdoutCapture::StdoutCapture(const std::string& file) : file_(file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + file);
  swap_.emplace(1, fd);
  ::close(fd);
}

std::string StdoutCapture::finish() {
  // Descriptor 1 is put back first, so later output does not end up in the file.
  swap_->restore();
  return testsupport::readFile(file_);
}

StdoutCapture::~StdoutCapture() = default;

pkg::recipe::Recipe makeRecipe(std::vector<std::string> buildCommands, std::vector<std::string> packageCommands,
                               std::vector<std::string> env) {
  pkg::recipe::Recipe r;
  r.Name = "probe";
  r.Version = "1.0";
  r.Build.Commands = std::move(buildCommands);
  r.Build.Env = std::move(env);
  r.Package.Commands = std::move(packageCommands);
  return r;
}

}  // namespace buildertest
