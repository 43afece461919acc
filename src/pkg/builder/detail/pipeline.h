// The stages of Builder::Build, callable one by one from tests.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/builder/builder.h"
#include "pkg/recipe/recipe.h"

namespace pkg::builder::detail {

class Isolation;

base::Status prepareDirectories(const std::string& sourceDir, const std::string& stagingDir,
                                const std::string& packageDir);
base::Status downloadAndExtract(const Builder& b, const recipe::Recipe& recipe);
base::Status applyPatches(const Builder& b, const recipe::Recipe& recipe, const std::string& sourceDir);
// The commands run inside isolation when it is given and active.
base::Status executeBuild(const recipe::Recipe& recipe, const std::string& sourceDir, const std::string& stagingDir,
                          Isolation* isolation = nullptr);
// packageDir is accepted and not used: no command learns its path.
base::Status packageFiles(const recipe::Recipe& recipe, const std::string& sourceDir, const std::string& stagingDir,
                          const std::string& packageDir, Isolation* isolation = nullptr);

// Removes everything inside dir, never following a symbolic link: links are
// removed as links, and dir itself must not be one.
base::Status emptyDirectory(const std::string& dir);

// The command directory: the first subdirectory of sourceDir by name (a link
// to a directory does not count), else sourceDir itself; cleaned.
base::Result<std::string> findSourceDirectory(const std::string& sourceDir);

}  // namespace pkg::builder::detail
