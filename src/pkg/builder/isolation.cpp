#include "pkg/builder/detail/isolation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/output.h"
#include "base/syserr.h"
#include "base/text.h"

namespace pkg::builder::detail {

namespace {

// The steps of enter(), for describe(); the per-path ones carry the index
// of the path times kSteps.
enum Step : int {
  unshareNs,
  openRoot,
  leaveChroot,
  climb,
  returnToChroot,
  makePrivate,
  readOnly,
  dropAdmin,
  clonePath,
  attachPath,
  kSteps
};

// Enough to climb out of any chroot: a path has fewer components.
constexpr int kMaxClimb = PATH_MAX / 2;

base::Error invalidElement(const std::string& element, const std::string& why) {
  return base::Error("invalid " + std::string(kWritableVariable) + " element " + base::quote(element) + ": " + why);
}

// The real path of p, or "" when it cannot be resolved.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

bool within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Inside a chroot of a plain directory "/" is no mount of its own: neither
// its propagation nor its flags can be changed through it.
bool rootIsMount() {
  struct statx sx {};
  if (::statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &sx) != 0) return true;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return true;
  return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether "." is the top of the mount namespace, where ".." leads back to
// itself on the same mount.
int atTop(bool* top) noexcept {
  struct statx here {}, up {};
  if (::statx(AT_FDCWD, ".", 0, STATX_INO | STATX_MNT_ID, &here) != 0) return errno;
  if (::statx(AT_FDCWD, "..", 0, STATX_INO | STATX_MNT_ID, &up) != 0) return errno;
  *top = here.stx_dev_major == up.stx_dev_major && here.stx_dev_minor == up.stx_dev_minor &&
         here.stx_ino == up.stx_ino && here.stx_mnt_id == up.stx_mnt_id;
  return 0;
}

// Takes CAP_SYS_ADMIN out of the bounding set and out of the sets an exec
// could carry it over from, so no command can mount or remount anything.
int dropAdminCapability() noexcept {
  if (::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0) return errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  const unsigned word = CAP_SYS_ADMIN / 32, bit = 1U << (CAP_SYS_ADMIN % 32);
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  data[word].inheritable &= ~bit;
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

}  // namespace

base::Result<IsolationSettings> isolationSettings(const char* isolation, const char* writable) {
  IsolationSettings s;
  const std::string on = isolation == nullptr ? "" : isolation;
  if (on == "0") {
    s.on = false;
  } else if (!on.empty() && on != "1") {
    return base::Error("invalid " + std::string(kIsolationVariable) + " " + base::quote(on) + ": want 0 or 1");
  }
  const std::string list = writable == nullptr ? "" : writable;
  if (list.empty()) return s;
  for (size_t start = 0;;) {
    const size_t colon = list.find(':', start);
    const std::string element = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (element.empty() || element[0] != '/') return invalidElement(element, "want an absolute path");
    struct stat st {};
    if (::stat(element.c_str(), &st) != 0) return invalidElement(element, base::sysError("stat", element, errno).message());
    s.writable.push_back(element);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return s;
}

Isolation Isolation::make(const IsolationSettings& settings, const std::string& workDir) {
  Isolation iso;
  // A user without root cannot write the host's files anyway.
  if (!settings.on || ::geteuid() != 0) return iso;
  iso.workDir_ = realPath(workDir);
  if (iso.workDir_.empty() || iso.workDir_ == "/") return iso;
  std::vector<std::string> real = {iso.workDir_};
  // A TMPDIR or HOME that is missing needs no room, and one that is "/"
  // (HOME often is, for daemons) must not open up everything.
  for (const std::string& implied : {base::tempDirRoot(), std::string("/dev/shm"), base::env("HOME")}) {
    if (implied.empty() || implied[0] != '/') continue;
    if (std::string r = realPath(implied); !r.empty() && r != "/") real.push_back(std::move(r));
  }
  for (const auto& named : settings.writable) {
    std::string r = realPath(named);
    if (r == "/") return iso;  // asked for everything: nothing to guard
    if (!r.empty()) real.push_back(std::move(r));
  }
  std::sort(real.begin(), real.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  // A path inside another comes along with it, its own mounts included.
  for (const auto& r : real) {
    bool covered = false;
    for (const auto& p : iso.paths_) covered = covered || r == p || within(r, p);
    if (!covered) iso.paths_.push_back(r);
  }
  iso.trees_.assign(iso.paths_.size(), -1);
  iso.rootIsMount_ = rootIsMount();
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) iso.cwd_ = cwd;
  iso.active_ = true;
  return iso;
}

// A descriptor of the mount tree to change. Inside a chroot of a plain
// directory that is the namespace's top, reached by the old way out of a
// chroot (into a directory below, then ".." from outside it) and left again
// at once: binding "/" onto itself instead would, from a mount shared with
// the host, leave a copy of the bind in the host's own namespace.
int Isolation::namespaceTop(int* failed) noexcept {
  auto fail = [&](int step) {
    *failed = step;
    return -1;
  };
  if (rootIsMount_) {
    const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? fail(openRoot) : fd;
  }
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(openRoot);
  if (::fchdir(root) != 0 || ::chroot(workDir_.c_str()) != 0) return fail(leaveChroot);
  bool top = false;
  for (int i = 0; !top; ++i) {
    if (const int err = atTop(&top); err != 0) {
      errno = err;
      return fail(climb);
    }
    if (!top && (i == kMaxClimb || ::chdir("..") != 0)) return fail(climb);
  }
  const int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(climb);
  if (::fchdir(root) != 0 || ::chroot(".") != 0) return fail(returnToChroot);
  ::close(root);
  return fd;
}

int Isolation::enter(int* failed) noexcept {
  auto fail = [&](int step) {
    const int err = errno;
    *failed = step;
    return err == 0 ? EINVAL : err;
  };
  if (::unshare(CLONE_NEWNS) != 0) return fail(unshareNs);
  const int top = namespaceTop(failed);
  if (top < 0) return errno == 0 ? EINVAL : errno;
  // Nothing we mount may reach the namespace we came from.
  mount_attr priv{};
  priv.propagation = MS_PRIVATE;
  if (::mount_setattr(top, "", AT_EMPTY_PATH | AT_RECURSIVE, &priv, sizeof priv) != 0) return fail(makePrivate);
  // The writable paths as they are now, their own mounts and flags
  // included, before everything turns read-only.
  for (size_t i = 0; i < paths_.size(); ++i) {
    trees_[i] = ::open_tree(AT_FDCWD, paths_[i].c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (trees_[i] < 0) return fail(clonePath + static_cast<int>(i) * kSteps);
  }
  mount_attr ro{};
  ro.attr_set = MOUNT_ATTR_RDONLY;
  if (::mount_setattr(top, "", AT_EMPTY_PATH | AT_RECURSIVE, &ro, sizeof ro) != 0) return fail(readOnly);
  ::close(top);
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (::move_mount(trees_[i], "", AT_FDCWD, paths_[i].c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
      return fail(attachPath + static_cast<int>(i) * kSteps);
    ::close(trees_[i]);
  }
  if (const int err = dropAdminCapability(); err != 0) {
    errno = err;
    return fail(dropAdmin);
  }
  // Our working directory may lie under one of the new mounts: entered
  // again by its path, a relative command directory is found in the new tree.
  if (!cwd_.empty()) (void)::chdir(cwd_.c_str());
  return 0;
}

base::Error Isolation::describe(int failed, int err) const {
  const int step = failed % kSteps;
  const size_t i = static_cast<size_t>(failed / kSteps);
  const std::string path = i < paths_.size() ? paths_[i] : "";
  switch (step) {
    case unshareNs:
      return base::Error("unshare: " + base::errnoReason(err));
    case openRoot:
      return base::sysError("open", "/", err);
    case leaveChroot:
      return base::sysError("chroot", workDir_, err);
    case climb:
      return base::sysError("chdir", "..", err);
    case returnToChroot:
      return base::sysError("chroot", "/", err);
    case makePrivate:
    case readOnly:
      return base::sysError("mount_setattr", "/", err);
    case dropAdmin:
      return base::Error("dropping CAP_SYS_ADMIN: " + base::errnoReason(err));
    case clonePath:
      return base::sysError("open_tree", path, err);
    default:
      return base::sysError("move_mount", path, err);
  }
}

void Isolation::giveUp(const base::Error& why) {
  if (!active_) return;
  active_ = false;
  (void)base::writeErr("Build isolation unavailable, the commands run without it: " + why.message() + "\n");
}

}  // namespace pkg::builder::detail
