#include "pkg/unpack/unpack.h"

namespace pkg::unpack {

base::Status unpackArchive(const std::string&, const std::string&) { return base::Error("unpacking not built yet"); }

}  // namespace pkg::unpack
