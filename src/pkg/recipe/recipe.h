// A recipe: the TOML document that says how one package is built.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace pkg::recipe {

struct Source {
  std::string URL;
  std::string Sha256;
  std::vector<std::string> Patches;
};

struct Build {
  std::vector<std::string> Commands;
  std::vector<std::string> Env;
};

struct Package {
  std::vector<std::string> Commands;
};

struct Recipe {
  std::string Name;
  std::string Version;
  std::string Description;
  recipe::Source Source;
  recipe::Build Build;
  recipe::Package Package;
  std::vector<std::string> Dependencies;
  std::map<std::string, bool> Options;

  // "<name>-<version>".
  std::string GetPackageName() const;
  // "<name>-<version>.pkg.tar.zst".
  std::string GetPackageFileName() const;
  std::string GetPackageDir(const std::string& baseDir) const;
  std::string GetSourceDir(const std::string& baseDir) const;
  std::string GetStagingDir(const std::string& baseDir) const;
};

base::Result<Recipe> ParseRecipe(const std::string& path);
// Reads r to its end; does not close it.
base::Result<Recipe> ParseRecipeFromReader(base::Reader& r);

}  // namespace pkg::recipe
