/*
 * Defines the build command: its action parses the recipe file named by the single argument,
 * creates a builder on the work directory and runs the build, wrapping a failure of either step
 * with its own context.
 */
#include "base/output.h"
#include "cmd/commands.h"
#include "pkg/builder/builder.h"
#include "pkg/recipe/recipe.h"

namespace cmd {

std::unique_ptr<cli::Command> BuildCmd() {
  auto c = std::make_unique<cli::Command>();
  c->use = "build <recipe>";
  c->shortText = "Build a package from recipe";
  c->longText = "Build a package from a recipe file";
  // The action reads args[0] unchecked and depends on this rule being applied before it runs.
  c->args = cli::exactArgs(1);
  c->flags().addString("work-dir", 'w', "", "Working directory for build");
  c->action = [](cli::Command& cmd, const std::vector<std::string>& args) -> base::Status {
    auto recipe = pkg::recipe::ParseRecipe(args[0]);
    if (!recipe) return base::wrap("failed to parse recipe", recipe.error());
    std::string workDir = cmd.flagString("work-dir");
    // Covers both a flag that was not given and one given as empty text.
    if (workDir.empty()) workDir = "/tmp/pkg-work";
    auto builder = pkg::builder::NewBuilder(workDir);
    const std::string name = recipe->GetPackageName();
    (void)base::writeOut("Building package " + name + "...\n");
    if (auto st = builder.Build(*recipe); !st) return base::wrap("failed to build package", st.error());
    (void)base::writeOut("Package " + name + " built successfully\n");
    return {};
  };
  return c;
}

}  // namespace cmd
