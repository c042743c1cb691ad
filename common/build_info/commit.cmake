# Writes the unit that holds the source revision and its references. Run at every build; the unit
# is rewritten only when its text changes, so an unchanged revision rebuilds nothing.
execute_process(COMMAND git log -1 "--format=%H%n%D" WORKING_DIRECTORY ${SRC}
                OUTPUT_VARIABLE log OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
set(commit "")
set(refs "")
if(rc EQUAL 0)
  string(REPLACE "\n" ";" lines "${log}")
  list(LENGTH lines count)
  list(GET lines 0 commit)
  if(count GREATER 1)
    list(GET lines 1 refs)
  endif()
endif()
string(REPLACE "\\" "\\\\" refs "${refs}")
string(REPLACE "\"" "\\\"" refs "${refs}")
file(WRITE ${OUT}.tmp "// Generated at build time from the checkout.\n#include \"common/build_info/build_info.hpp\"\n\nnamespace zx::build_info {\n\nstd::string_view Commit() { return \"${commit}\"; }\nstd::string_view CommitRefs() { return \"${refs}\"; }\n\n}  // namespace zx::build_info\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
