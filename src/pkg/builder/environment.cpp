/*
 * Supplies what a recipe command gets from its surroundings: the environment list and the values
 * of its placeholders. Both take the job count from jobCount(), so ${jobs} and MAKEFLAGS agree.
 */
#include <string>
#include <string_view>
#include <vector>

#include "pkg/builder/builder.h"
#include "pkg/builder/detail/command.h"

extern char** environ;

namespace pkg::builder::detail {

namespace {

// Every occurrence, left to right, without overlap.
std::string replaceAll(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  // The search resumes behind the match in s, not in out, so inserted text is not scanned again in
  // this pass. An empty from would never advance pos.
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos).append(to);
  }
  out.append(s, pos, std::string::npos);
  return out;
}

}  // namespace

std::vector<std::string> buildEnvironment(const recipe::Recipe& recipe, const std::string& stagingDir) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("DESTDIR=" + stagingDir);
  env.emplace_back("PREFIX=/usr");
  env.push_back("PKGDIR=" + stagingDir);
  env.insert(env.end(), recipe.Build.Env.begin(), recipe.Build.Env.end());
  // Comes after the recipe's entries, so it overrides a MAKEFLAGS set there once reduceEnvironment
  // keeps the last one.
  env.push_back("MAKEFLAGS=-j" + std::to_string(jobCount()));
  return env;
}

std::string substituteVariables(const std::string& cmdStr, const recipe::Recipe& /*recipe*/,
                                const std::string& sourceDir, const std::string& stagingDir) {
  std::string s = replaceAll(cmdStr, "${jobs}", std::to_string(jobCount()));
  s = replaceAll(s, "${pkgdir}", stagingDir);
  return replaceAll(s, "${srcdir}", sourceDir);
}

}  // namespace pkg::builder::detail
