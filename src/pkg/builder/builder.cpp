#include "pkg/builder/builder.h"

namespace pkg::builder {

base::Status Builder::Build(const recipe::Recipe&) const { return base::Error("build pipeline not built yet"); }
int jobCount() { return 1; }

}  // namespace pkg::builder
