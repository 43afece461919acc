# Lints one built manual page; any warning fails.
#  - groff -ww: every warning of the formatter, as man(1) would format it;
#  - mandoc -T lint: every warning and error, except the two paragraph
#    messages that scdoc's own output always causes (a .PP right after
#    each .SH, and one before an empty line).
find_program(GROFF groff)
find_program(MANDOC mandoc)
if(NOT GROFF AND NOT MANDOC)
  message("neither groff nor mandoc is installed")
  # CTest's SKIP_RETURN_CODE
  cmake_language(EXIT 77)
endif()

set(failed FALSE)
if(GROFF)
  execute_process(COMMAND ${GROFF} -ww -z -t -man -Tutf8 ${PAGE}
    RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message("groff -ww ${PAGE} (${rc}):\n${err}")
    set(failed TRUE)
  endif()
endif()
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T lint -W warning ${PAGE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(APPEND out "${err}")
  string(REGEX REPLACE "[^\n]*WARNING: skipping paragraph macro: PP (after SH|empty)\n" "" rest "${out}")
  if(NOT rest STREQUAL "" OR rc GREATER 2)
    message("mandoc -T lint ${PAGE} (${rc}):\n${rest}")
    set(failed TRUE)
  endif()
endif()
if(failed)
  message(FATAL_ERROR "${PAGE} has lint warnings")
endif()
