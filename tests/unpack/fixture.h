// Shared fixture: a temporary directory, the destination "out" inside it,
// and the checks of the skipped-entry log line.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <utility>

#include "base/result.h"
#include "pkg/unpack/unpack.h"
#include "support/files.h"
#include "support/guards.h"
#include "support/streams.h"
#include "unpack/writers.h"

namespace unpacktest {

using testsupport::messageOf;
using testsupport::UmaskGuard;

// Lines of "YYYY/MM/DD HH:MM:SS [ERROR] Reading file in KIND archive:
// checking path traversal attempt: illegal file path: NAME", the stamp
// being the local time now (within a few seconds).
inline ::testing::AssertionResult isSkipLog(const std::string& line, const std::string& kind, const std::string& name) {
  const std::string tail = " [ERROR] Reading file in " + kind +
                           " archive: checking path traversal attempt: illegal file path: " + name + "\n";
  if (line.size() != 19 + tail.size() || line.compare(19, std::string::npos, tail) != 0)
    return ::testing::AssertionFailure() << "unexpected log line: " << line;
  struct tm tm {};
  const char* end = ::strptime(line.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
  if (end != line.c_str() + 19) return ::testing::AssertionFailure() << "bad time stamp: " << line;
  tm.tm_isdst = -1;
  double diff = std::difftime(std::time(nullptr), std::mktime(&tm));
  if (diff < -2 || diff > 5) return ::testing::AssertionFailure() << "time stamp is not local now: " << line;
  return ::testing::AssertionSuccess();
}

class UnpackTest : public ::testing::Test {
 protected:
  std::string out() const { return tmp_.sub("out"); }
  std::string path(const std::string& rel) const { return tmp_.sub(rel); }
  std::string put(const std::string& name, const std::string& bytes) {
    std::string p = tmp_.sub(name);
    testsupport::writeFile(p, bytes);
    return p;
  }
  base::Status unpack(const std::string& archive) { return pkg::unpack::unpackArchive(archive, out()); }
  // The status and what went to standard error meanwhile.
  std::pair<base::Status, std::string> unpackLogged(const std::string& archive) {
    base::Status st;
    std::string err = captureStderr([&] { st = unpack(archive); });
    return {st, err};
  }
  std::string outFile(const std::string& rel) const { return testsupport::readFile(out() + "/" + rel); }
  bool outHas(const std::string& rel) const { return testsupport::exists(out() + "/" + rel); }
  mode_t outMode(const std::string& rel) const { return testsupport::modeOf(out() + "/" + rel) & 07777; }
  const std::string& tmp() const { return tmp_.path(); }

 private:
  testsupport::TempDir tmp_;
};

}  // namespace unpacktest
