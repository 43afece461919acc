/*
 * Builds the errors for failed system calls, putting the reason into the text and the number into
 * the Error's code, so that callers can test the code after further wrapping.
 */
#include "base/syserr.h"

#include <cstring>

#include "base/text.h"

namespace base {

std::string errnoReason(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return lowerFirst(s);
}

// For example, "open", "/x" and ENOENT give "open /x: no such file or directory".
Error sysError(std::string_view op, std::string_view path, int errnum) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(errnoReason(errnum));
  return Error(std::move(m), errnum);
}

Error sysError2(std::string_view op, std::string_view oldPath, std::string_view newPath, int errnum) {
  std::string m;
  m.append(op).append(" ").append(oldPath).append(" ").append(newPath).append(": ").append(errnoReason(errnum));
  return Error(std::move(m), errnum);
}

}  // namespace base
