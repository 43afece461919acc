// The two ways decodePkgInfo reads a record. Records in the exact form
// formatPkgInfo writes them are read without the TOML document tree: every
// installed record is in that form, and the queries and upgrades that read
// thousands of them, or one with a million files, would spend their time
// and memory in the tree. Any other text goes to the TOML decoder.
#pragma once

#include <string_view>

#include "pkg/packager/packager.h"

namespace pkg::packager::detail {

// Decodes doc into out when it is the six lines as written (keys in order,
// ", " between items, basic strings whose escapes the TOML decoder knows),
// every byte as the TOML decoder would take it. False for anything else,
// out then being unspecified: such a text is left to the TOML decoder,
// whose answer (a record or its error) is the one that counts. A list keep
// leaves out is checked alike, and left empty.
bool decodeAsWritten(std::string_view doc, PkgInfo& out, const RecordParts& keep = {});

// The record by the TOML decoder, whatever its form; the error is one of
// its "toml: ..." messages.
base::Result<PkgInfo> decodeToml(std::string_view doc);


}  // namespace pkg::packager::detail
