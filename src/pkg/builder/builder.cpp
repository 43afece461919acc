#include "pkg/builder/builder.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "pkg/builder/detail/command.h"
#include "pkg/builder/detail/isolation.h"
#include "pkg/builder/detail/pipeline.h"
#include "pkg/fetcher/fetcher.h"

namespace pkg::builder {

namespace detail {

namespace {

std::string cacheDirOf(const Builder& b) { return base::path::join({b.workDir(), "cache"}); }

// The commands run one level down in the command directory, so the paths
// they are handed must not depend on it: a relative work directory would
// otherwise point them at a tree inside the command directory.
std::string forCommands(const std::string& dir) { return base::path::absolute(dir); }

base::Status runStage(const std::vector<std::string>& commands, const char* what, const std::string& sourceDir,
                      const std::string& stagingDir, const recipe::Recipe& recipe, Isolation* isolation) {
  auto srcPath = findSourceDirectory(sourceDir);
  if (!srcPath) return base::wrap("failed to find source directory", srcPath.error());
  const std::string srcdir = forCommands(sourceDir);
  const std::string pkgdir = forCommands(stagingDir);
  const std::vector<std::string> env = buildEnvironment(recipe, pkgdir);
  // A stop signal is passed on to the running command; once it has ended,
  // no further command starts.
  base::interrupt::Guard guard;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string which = std::string(what) + " command " + std::to_string(i + 1);
    if (auto st = base::interrupt::check(); !st) return base::wrap(which + " not started", st.error());
    bool stopped = false;
    auto st = executeCommand(*srcPath, commandWords(commands[i], recipe, srcdir, pkgdir), env, &stopped, isolation);
    if (!st) return base::wrap(which + (stopped ? " not started" : " failed"), st.error());
  }
  return {};
}

}  // namespace

base::Status prepareDirectories(const std::string& sourceDir, const std::string& stagingDir,
                                const std::string& packageDir) {
  for (const std::string* dir : {&sourceDir, &stagingDir, &packageDir}) {
    auto st = base::mkdirAll(*dir, 0755);
    if (!st) return base::wrap("failed to create directory " + *dir, st.error());
  }
  return {};
}

base::Status downloadAndExtract(const Builder& b, const recipe::Recipe& recipe) {
  return fetcher::NewFetcher(cacheDirOf(b))
      .DownloadAndExtract(recipe.Source.URL, recipe.Source.Sha256, recipe.GetSourceDir(b.workDir()));
}

base::Status applyPatches(const Builder& b, const recipe::Recipe& recipe, const std::string& sourceDir) {
  if (recipe.Source.Patches.empty()) return {};
  return fetcher::NewFetcher(cacheDirOf(b)).ApplyPatches(sourceDir, recipe.Source.Patches);
}

base::Result<std::string> findSourceDirectory(const std::string& sourceDir) {
  if (sourceDir.empty()) return base::Error("source directory cannot be empty");
  const std::string dir = base::path::clean(sourceDir);
  auto entries = base::readDirSorted(dir);
  if (!entries) return base::wrap("failed to read source directory " + dir, entries.error());
  for (const auto& e : *entries) {
    if (e.isDir) return base::path::join({dir, e.name});
  }
  return dir;
}

base::Status executeBuild(const recipe::Recipe& recipe, const std::string& sourceDir, const std::string& stagingDir,
                          Isolation* isolation) {
  // What an earlier build of the same name and version staged must not be
  // packaged again.
  if (auto st = emptyDirectory(stagingDir); !st)
    return base::wrap("failed to empty staging directory " + stagingDir, st.error());
  return runStage(recipe.Build.Commands, "build", sourceDir, stagingDir, recipe, isolation);
}

base::Status packageFiles(const recipe::Recipe& recipe, const std::string& sourceDir, const std::string& stagingDir,
                          const std::string& /*packageDir*/, Isolation* isolation) {
  return runStage(recipe.Package.Commands, "package", sourceDir, stagingDir, recipe, isolation);
}

}  // namespace detail

base::Status Builder::Build(const recipe::Recipe& recipe) const {
  const std::string sourceDir = recipe.GetSourceDir(workDir_);
  const std::string stagingDir = recipe.GetStagingDir(workDir_);
  const std::string packageDir = recipe.GetPackageDir(workDir_);
  // Before anything is touched: a value we cannot honour stops the build.
  auto settings = detail::isolationSettings(std::getenv(detail::kIsolationVariable),
                                            std::getenv(detail::kWritableVariable));
  if (!settings) return settings.error();

  if (auto st = detail::prepareDirectories(sourceDir, stagingDir, packageDir); !st)
    return base::wrap("failed to prepare directories", st.error());
  if (auto st = detail::downloadAndExtract(*this, recipe); !st)
    return base::wrap("failed to download and extract source", st.error());
  if (auto st = detail::applyPatches(*this, recipe, sourceDir); !st)
    return base::wrap("failed to apply patches", st.error());
  // Held across both command stages, so a signal between them is noticed
  // before the first package command.
  base::interrupt::Guard guard;
  detail::Isolation isolation = detail::Isolation::make(*settings, workDir_);
  if (auto st = detail::executeBuild(recipe, sourceDir, stagingDir, &isolation); !st)
    return base::wrap("failed to build package", st.error());
  if (auto st = detail::packageFiles(recipe, sourceDir, stagingDir, packageDir, &isolation); !st)
    return base::wrap("failed to package files", st.error());
  return {};
}

}  // namespace pkg::builder
