// Help and usage texts.
#pragma once

#include <string>

namespace cli {

class Command;

// Long text (or short), trailing white space removed, a blank line, then
// the usage text when the command runs or has children.
std::string helpText(const Command& c);

// "Usage:" with the use line, the listed children, the flags and the
// pointer to --help; ends with a newline.
std::string usageText(const Command& c);

}  // namespace cli
