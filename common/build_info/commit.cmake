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
string(CONFIGURE [=[// Generated at build time from the checkout.
#include "common/build_info/build_info.hpp"

namespace zx::build_info {

std::string_view Commit() { return "@commit@"; }
std::string_view CommitRefs() { return "@refs@"; }

}  // namespace zx::build_info
]=] text @ONLY)
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
