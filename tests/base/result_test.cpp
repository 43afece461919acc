// Errors keep the system's error number and the error they wrap.
#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/syserr.h"

namespace {

// Checks that wrapping adds text in front while the number comes from the innermost error, however
// deep.
TEST(ErrorTest, CodeAndCauseTravelThroughWraps) {
  struct Case {
    base::Error error;
    int code;
    std::string message;
  };
  const base::Error missing = base::sysError("open", "/r/x", ENOENT);
  // The rows cover errors with and without a number, bare and wrapped. Code 0 means that no error
  // in the chain was given one, as in the last row.
  const Case cases[] = {
      {base::Error("plain"), 0, "plain"},
      {base::Error("read /r/x: not a regular file", EINVAL), EINVAL, "read /r/x: not a regular file"},
      {missing, ENOENT, "open /r/x: no such file or directory"},
      {base::sysError2("rename", "/a", "/b", EXDEV), EXDEV, "rename /a /b: invalid cross-device link"},
      {base::wrap("outer", base::wrap("inner", missing)), ENOENT, "outer: inner: open /r/x: no such file or directory"},
      {base::wrap("context", base::Error("no code")), 0, "context: no code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Walks a chain of three errors, outer to mid to inner, checking that each level gives its own
// context and the message of the one below.
TEST(ErrorTest, CauseAndContextSplitTheMessage) {
  base::Error inner = base::sysError("open", "/r/x", ENOENT);
  base::Error mid = base::wrap("failed to copy file x", inner);
  base::Error outer = base::wrap("failed to install files", mid);
  EXPECT_EQ(outer.context(), "failed to install files");
  // Asserted rather than expected, since the next lines dereference the cause.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), mid.message());
  EXPECT_EQ(outer.cause()->context(), "failed to copy file x");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), inner.message());
  // The innermost error wraps nothing, so its cause is null and its context is its whole message.
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
  EXPECT_EQ(inner.context(), inner.message());
  // A context that itself holds ": " is still split where the wrap was.
  base::Error colon = base::wrap("a: b", base::Error("c: d"));
  // Cutting the text at the first ": " would give "a" here instead of "a: b".
  EXPECT_EQ(colon.context(), "a: b");
  EXPECT_EQ(colon.cause()->message(), "c: d");
  // Copies share the cause and stay whole after the original goes.
  base::Error copy = [&] {
    // The wrapped error is a temporary and tmp is local to the lambda, so the checks below read
    // the cause after both are out of scope.
    base::Error tmp = base::wrap("x", base::Error("y", EIO));
    return tmp;
  }();
  EXPECT_EQ(copy.cause()->message(), "y");
  EXPECT_EQ(copy.cause()->code(), EIO);
}

}  // namespace
