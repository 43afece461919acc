// The Builder: turns a recipe into a filled staging directory.
#pragma once

#include <string>

#include "base/result.h"
#include "pkg/recipe/recipe.h"

namespace pkg::builder {

class Builder {
 public:
  explicit Builder(std::string workDir) : workDir_(std::move(workDir)) {}
  const std::string& workDir() const { return workDir_; }

  base::Status Build(const recipe::Recipe& recipe) const;

 private:
  std::string workDir_;
};

inline Builder NewBuilder(std::string workDir) { return Builder(std::move(workDir)); }

// The logical processors available to this process, at least 1; counted on
// the first call, which main makes at start-up.
int jobCount();

}  // namespace pkg::builder
