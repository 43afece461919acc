# Writes OUTPUT, a C++ header with one std::string_view per text file:
#   cmake -DOUTPUT=out.h -DNAMESPACE=ns -DTEXTS="kName=path;..." -P embed_texts.cmake
# The bytes go in as numbers, so no file content can end a literal early.
set(body "// Generated from the files named below; edit those, not this.\n#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS TEXTS)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  get_filename_component(file "${path}" NAME)
  string(APPEND body "\n// ${file}\ninline constexpr char ${name}Bytes[] = {${bytes}};\n"
         "inline constexpr std::string_view ${name}(${name}Bytes, ${size});\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
# Rewritten only when it changes, so an unchanged text rebuilds nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${body}" @ONLY)
