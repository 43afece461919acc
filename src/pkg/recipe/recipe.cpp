#include "pkg/recipe/recipe.h"

namespace pkg::recipe {

std::string Recipe::GetPackageName() const { return Name + "-" + Version; }
std::string Recipe::GetPackageFileName() const { return GetPackageName() + ".pkg.tar.zst"; }
std::string Recipe::GetPackageDir(const std::string&) const { return {}; }
std::string Recipe::GetSourceDir(const std::string&) const { return {}; }
std::string Recipe::GetStagingDir(const std::string&) const { return {}; }
base::Result<Recipe> ParseRecipe(const std::string&) { return base::Error("recipe loading not built yet"); }
base::Result<Recipe> ParseRecipeFromReader(base::Reader&) { return base::Error("recipe loading not built yet"); }

}  // namespace pkg::recipe
