# Writes the collector's version unit: the source revision, two blanks and its references in
# parentheses, as `git log` prints them. Rewritten only when the text changes, so an unchanged
# revision rebuilds nothing.
execute_process(COMMAND git log -1 "--format=%H %d" WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR version STREQUAL "")
  set(version "0000000000000000000000000000000000000000  ()")
endif()
string(REPLACE "\\" "\\\\" version "${version}")
string(REPLACE "\"" "\\\"" version "${version}")
file(WRITE ${OUT}.tmp "// Generated at build time.\n#include \"diagpack/src/run.hpp\"\n\nnamespace zx::diagpack {\nconst char* const VERSION = \"${version}\";\n}  // namespace zx::diagpack\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
