// pkg-mkpkg: makes a package file for pkg install from a staging directory.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupt.h"
#include "base/output.h"
#include "mkpkg/mkpkg.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: pkg-mkpkg [-o DIR] [-d DEP]... STAGING NAME VERSION [DESCRIPTION...]\n";

constexpr std::string_view kHelp =
    "Makes the package file NAME-VERSION.pkg.tar.zst from the staging directory\n"
    "STAGING: a .pkginfo record listing every file and symbolic link below it,\n"
    "then the tree itself, owned by root:root. Prints the path it wrote.\n"
    "\n"
    "  -o DIR       write the package into DIR (default: the work tree's\n"
    "               packages/NAME-VERSION, when STAGING is <work>/staging/<dir>)\n"
    "  -d DEP       a package that must be installed first (repeatable)\n"
    "  -h, --help   show this help\n"
    "\n"
    "The description is the remaining words joined by single blanks.\n"
    "SOURCE_DATE_EPOCH, when set, gives the install date instead of now.\n";

// Status 2 sets a wrong command line apart from status 1, which main returns when the work itself
// fails.
int usageError(const std::string& msg) {
  (void)base::writeErr("pkg-mkpkg: " + msg + "\n" + std::string(kUsage));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::interrupt::install();
  // Skips the program name, but only when argc says there is one, so the range stays valid for an
  // empty argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  pkg::mkpkg::Options opts;
  size_t i = 0;
  // Options come first; the first other word starts the positional ones,
  // so description words may begin with "-".
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The marker itself is skipped, so the positional words start right after it, even if the
    // first begins with "-".
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-h" || a == "--help") {
      (void)base::writeOut(std::string(kUsage) + "\n" + std::string(kHelp));
      return 0;
    }
    // An empty word or a lone "-" is positional and ends the options.
    if (a.size() < 2 || a[0] != '-') break;
    if (a[1] != 'o' && a[1] != 'd') return usageError("unknown option " + a);
    std::string value;
    // The value may be glued or separate: "-oout" and "-o out" both give "out". In the separate
    // form i moves onto the value, and the loop then steps past it.
    if (a.size() > 2) {
      value = a.substr(2);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usageError("option " + a + " needs a value");
    }
    // Catches a separate empty word, as in -o ''; the glued form has at least one character.
    if (value.empty()) return usageError(std::string("option -") + a[1] + " needs a value");
    if (a[1] == 'o') {
      opts.outDir = value;
    } else {
      opts.dependencies.push_back(value);
    }
  }
  // i never exceeds args.size(), so this unsigned subtraction cannot wrap.
  if (args.size() - i < 3) return usageError("STAGING, NAME and VERSION are required");
  opts.staging = args[i];
  opts.name = args[i + 1];
  opts.version = args[i + 2];
  // The blank goes before each word but the first: the words "a", "small", "tool" become "a small
  // tool". Without extra words the description stays empty.
  for (size_t k = i + 3; k < args.size(); ++k) {
    if (k > i + 3) opts.description += ' ';
    opts.description += args[k];
  }

  // getenv returns null for an unset variable, which packageDate treats as a request for the
  // current time.
  auto date = pkg::mkpkg::packageDate(std::getenv("SOURCE_DATE_EPOCH"));
  if (!date) {
    (void)base::writeErr("pkg-mkpkg: " + date.error().message() + "\n");
    return 1;
  }
  opts.date = *date;

  auto out = pkg::mkpkg::makePackage(opts);
  if (!out) {
    (void)base::writeErr("pkg-mkpkg: " + out.error().message() + "\n");
    // An interrupted run gives 128 plus the signal number, for example 130 for SIGINT (2).
    if (int sig = base::interrupt::pending(); sig != 0) return 128 + sig;
    return 1;
  }
  (void)base::writeOut(*out + "\n");
  return 0;
}
