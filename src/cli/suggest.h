// "Did you mean this?" for a mistyped command word.
#pragma once

#include <string>
#include <vector>

namespace cli {

class Command;

// Levenshtein distance of the lower-cased texts, byte by byte.
int levenshteinIgnoreCase(const std::string& a, const std::string& b);

// Children of c, in attachment order, within distance 2 of typed or whose
// name starts with it (both lower-cased).
std::vector<std::string> suggestionsFor(const Command& c, const std::string& typed);

// "\n\nDid you mean this?\n\tNAME\n..." or "" without suggestions.
std::string suggestionText(const Command& c, const std::string& typed);

}  // namespace cli
