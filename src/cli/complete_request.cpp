#include "cli/completion.h"

namespace cli {

// The request command lands with the completion scripts.
void initCompleteRequestCmd(Command&, const std::vector<std::string>&) {}

}  // namespace cli
