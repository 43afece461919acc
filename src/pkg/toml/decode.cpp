#include "pkg/toml/decode.h"

namespace pkg::toml {

base::Status decode(std::string_view, const RecordSpec&) { return base::Error("toml: decoder not built yet"); }

}  // namespace pkg::toml
