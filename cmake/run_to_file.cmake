# Runs PROGRAM with the blank-separated ARGS, standard input from INPUT
# (if given), standard output into OUTPUT; fails the build when the program
# fails or writes to standard error. Used for files the build generates by
# running a tool (completion scripts from the built pkg, roff from scdoc).
separate_arguments(args UNIX_COMMAND "${ARGS}")
set(input_opt)
if(INPUT)
  set(input_opt INPUT_FILE "${INPUT}")
endif()
execute_process(COMMAND "${PROGRAM}" ${args} ${input_opt}
  OUTPUT_FILE "${OUTPUT}.tmp" ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} failed (${rc}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
