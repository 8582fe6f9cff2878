# Writes the build identifier into a source file, touching it only when it changes.
set(tag "$ENV{GIT_COMMIT}")
if(tag STREQUAL "")
  execute_process(COMMAND git rev-parse --short HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE tag OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR tag STREQUAL "")
    set(tag "dev")
  endif()
endif()
string(REGEX REPLACE "[^A-Za-z0-9._-]" "" tag "${tag}")
set(content "// Generated at build time.\n#include \"app/build_info.hpp\"\nnamespace build_info {\nconst char* build_tag() { return \"${tag}\"; }\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
