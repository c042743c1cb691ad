# Helpers that give every package the same shape: one static library per package, tests beside
# the code, our own code built with warnings as errors.

set(ZX_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# For the units that optimising buys nothing (tests, command-line parsing): the optimised builds
# compile them at -O0, the sanitizer builds included, whose checks hold at any level.
set(ZX_UNOPTIMISED $<$<OR:$<CONFIG:RelWithDebInfo>,$<BOOL:${ZX_SANITIZE}>>:-O0>)

# Unity builds: each target compiles its sources in batches, one unit per batch, so that the
# headers and the templates the sources share are parsed and generated once per batch instead of
# once per source: the largest saving toward the cold build's budget (scripts/build-cost: 2,400
# CPU-seconds for everything; a new unit that takes over 10 s at -O2 needs a reason).
# Sources of one target therefore share a unit: names private to a source (anonymous namespaces,
# static functions, aliases) must not clash with another source's of the same target, whatever
# batch it falls in. A helper that several sources repeat lives once in a header of the package;
# a test source keeps its fixtures and constants in a namespace named after the file.
#
# The batches name their sources relative to the source tree (found through the include path),
# not by absolute path as CMake's own unity files do, so that ccache shares them between work
# trees of the same sources.
option(ZX_UNITY "Compile each target's sources in unity batches" ON)
# Sixteen sources a batch cost about a sixth less CPU than eight in a cold build, and 32 less
# again, since most packages then parse their headers once; an error still names the source it
# is in.
set(ZX_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")

function(zx_unity target)
  if(ZX_UNITY)
    # A batch includes its sources, and GCC holds a type of a source's anonymous namespace used in
    # a named class against the source as it would against a header.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    # After the folder's CMakeLists.txt, so that source properties set below the target count.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL zx_unity_batches [[${target}]])")
  endif()
endfunction()

function(zx_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  foreach(src IN LISTS sources)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_tree)
    if(src MATCHES "\\.cpp$" AND in_tree AND NOT skip)
      list(APPEND batched ${src})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # A target may set a smaller ZX_UNITY_BATCH of its own where one batch would be the build's
  # long pole.
  get_target_property(batch_size ${target} ZX_UNITY_BATCH)
  if(NOT batch_size)
    set(batch_size ${ZX_UNITY_BATCH})
  endif()
  # As few batches as the size allows, of even sizes: 33 sources make batches of 17 and 16, not
  # 32 and a lone one that costs its headers all over again.
  math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
  math(EXPR batch_size "(${count} + ${batches} - 1) / ${batches}")
  set(index 0)
  set(content "")
  set(in_batch 0)
  foreach(src IN LISTS batched)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    string(APPEND content "#include \"${path}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch_size)
      zx_unity_write(${target} ${index} "${content}")
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    zx_unity_write(${target} ${index} "${content}")
  endif()
  # The sources stay in the target, for editors and dependency scanning, but are built only
  # through their batch.
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

function(zx_unity_write target index content)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${index}.cpp)
  file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: a unity batch of ${target}.\n${content}" @ONLY)
  target_sources(${target} PRIVATE ${file})
endfunction()

# Precompiled headers for the tests: the outside headers that nearly every test unit reads (the
# standard library, fmt, nlohmann/json, GoogleTest and GoogleMock, the collection messages) are
# parsed once per build instead of once per unit. Test units are built without optimisation, so
# their parsing is a large part of what they cost. One header is made with the messages and one
# without: a unit sees them only where its target could include them anyway.
# The optimised code does without: there parsing is a small part of a unit's cost, and with a
# precompiled header GCC 12 no longer keeps the warnings of inlined standard-library code (its
# false -Warray-bounds on string concatenation) out of our own.
# Where ccache is the launcher they are left out: a precompiled header differs from one build to
# the next, so every unit compiled with it would miss the cache the work trees share. CI and
# scripts/build-cost build without ccache, and so with them.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(zx_pch_default OFF)
else()
  set(zx_pch_default ON)
endif()
option(ZX_PCH "Precompile the outside headers that most test units share" ${zx_pch_default})
set(ZX_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
    <variant> <vector> <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
set(ZX_PCH_PROTO_HEADERS <proto/collections.pb.h>)

# Marks a test target to compile with the precompiled headers; which of the two is chosen once
# every target exists.
function(zx_pch target)
  if(ZX_PCH)
    set_property(GLOBAL APPEND PROPERTY ZX_PCH_TARGETS ${target})
  endif()
endfunction()

# True when `target` links zx_proto through links that carry its include folder.
function(zx_pch_reaches_proto target out)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(seen "")
  set(found OFF)
  while(links)
    list(POP_FRONT links dep)
    if(dep STREQUAL "zx_proto")
      set(found ON)
      break()
    endif()
    if(NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(next ${dep} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND links ${next})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The flags of the donor are those of zx_test, since a precompiled header serves only compiles
# with the flags it was made with.
function(zx_pch_donor donor proto)
  set(source ${CMAKE_BINARY_DIR}/zx_pch/${donor}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Generated: the unit that makes ${donor}'s precompiled header.\n")
  add_library(${donor} OBJECT ${source})
  target_include_directories(${donor} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${donor} PRIVATE ${ZX_WARNINGS} ${ZX_UNOPTIMISED} -pthread)
  if(ZX_UNITY)
    target_compile_options(${donor} PRIVATE -Wno-subobject-linkage)
  endif()
  target_link_libraries(${donor} PRIVATE fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  set(headers ${ZX_PCH_HEADERS})
  if(proto)
    list(APPEND headers ${ZX_PCH_PROTO_HEADERS})
    target_link_libraries(${donor} PRIVATE zx_proto)
  endif()
  target_precompile_headers(${donor} PRIVATE ${headers})
endfunction()

function(zx_pch_apply)
  get_property(targets GLOBAL PROPERTY ZX_PCH_TARGETS)
  foreach(target IN LISTS targets)
    # The headers are C++ only, and a target's C sources would look for a C header to reuse.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
      continue()
    endif()
    zx_pch_reaches_proto(${target} proto)
    set(donor zx_pch_test)
    if(proto)
      string(APPEND donor _proto)
    endif()
    if(NOT TARGET ${donor})
      zx_pch_donor(${donor} ${proto})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${donor})
    # A unit must share the definitions the header was made with: fmt's, and -pthread's, which
    # some packages' flags (RE2's) bring anyway.
    target_compile_options(${target} PRIVATE -pthread)
    target_link_libraries(${target} PRIVATE fmt::fmt)
  endforeach()
endfunction()
if(ZX_PCH)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zx_pch_apply)
endif()

# zx_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
function(zx_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZX_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  zx_unity(${target})
endfunction()

# zx_shared_library(<target> SOURCES ... [DEPS ...] EXPORTS <symbol>...) builds a library that
# another program loads at run time (an in-process COM server). Only the named C symbols are
# visible: everything it links stays its own, so that its copies of the packages never meet the
# loading program's. The packages it links are built as position-independent code for it.
function(zx_shared_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;EXPORTS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZX_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  list(JOIN ARG_EXPORTS "; " names)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global: ${names};\n  local: *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  zx_unity(${target})
  # Once every package exists, so that the whole closure is known.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL zx_position_independent_closure [[${target}]])")
endfunction()

function(zx_position_independent_closure target)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(seen "")
  while(links)
    list(POP_FRONT links dep)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(NOT TARGET ${dep} OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${dep})
    get_target_property(imported ${dep} IMPORTED)
    get_target_property(type ${dep} TYPE)
    if(NOT imported AND type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
      set_target_properties(${dep} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    get_target_property(next ${dep} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND links ${next})
    endif()
  endwhile()
endfunction()

# zx_embed_files(<target> NAMESPACE <ns> FUNCTION <name> BASE <dir> FILES <relative paths>
#                [ARCHIVES <relative .tar.gz paths>] [CHECKS <file=sha256>...])
# builds the files into the target: <ns>::<name>() gives each file's name relative to BASE and its
# bytes (common/embedded_file.hpp); an archive's members are embedded under their names in it.
# The files are embedded anew whenever one changes.
function(zx_embed_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;BASE" "FILES;ARCHIVES;CHECKS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}.cpp)
  list(TRANSFORM ARG_FILES PREPEND ${ARG_BASE}/ OUTPUT_VARIABLE paths)
  list(TRANSFORM ARG_ARCHIVES PREPEND ${ARG_BASE}/ OUTPUT_VARIABLE archive_paths)
  list(JOIN paths "|" files)
  list(JOIN archive_paths "|" archives)
  list(JOIN ARG_CHECKS "|" checks)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DBASE=${ARG_BASE} -DFILES=${files} -DARCHIVES=${archives}
            -DCHECKS=${checks} -DNAMESPACE=${ARG_NAMESPACE} -DFUNCTION=${ARG_FUNCTION}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${paths} ${archive_paths} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${ARG_FUNCTION}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${out})
endfunction()

# zx_program(<target> SOURCES ... [DEPS ...] [COMMAND_LINE]) builds an executable from a thin main.
# COMMAND_LINE marks a stand-in or tool whose own sources do little but read a command line with
# CLI11 and call its libraries: they are built without optimisation. CLI11 is header-only and
# optimising its parser costs about 4 CPU-seconds a unit, for code that runs once per start.
# Not for a program that serves requests on the stack's paths: the linker keeps the first copy of
# each template function it meets, which is the unoptimised unit's, so the optimised libraries
# then call unoptimised std::string and shared_ptr members (a tenth of the crypto service's CPU).
function(zx_program target)
  cmake_parse_arguments(ARG "COMMAND_LINE" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZX_WARNINGS})
  if(ARG_COMMAND_LINE)
    target_compile_options(${target} PRIVATE ${ZX_UNOPTIMISED})
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  zx_unity(${target})
endfunction()

# zx_system_program(<target> <path below the Windows folder>) places a stand-in system program
# (explorer.exe, System32/icacls.exe, ...) in the build's Windows folder, which C:\Windows maps to
# when ZX_SYSTEM_ROOT names it; tests get its place as ZX_BUILD_SYSTEM_ROOT.
set(ZX_BUILD_SYSTEM_ROOT ${CMAKE_BINARY_DIR}/windows)
function(zx_system_program target path)
  get_filename_component(dir ${ZX_BUILD_SYSTEM_ROOT}/${path} DIRECTORY)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${target}> ${ZX_BUILD_SYSTEM_ROOT}/${path}
    VERBATIM)
endfunction()

# zx_test(<target> SOURCES ... [DEPS ...] [LABELS ...]) builds one GoogleTest binary and
# registers its tests with CTest under the given labels (the program they belong to).
function(zx_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZX_WARNINGS})
  # Test sources are mostly large literal tables and fixtures: optimising them costs more than
  # half of a cold build and buys nothing, since the code under test lives in the optimised
  # libraries.
  target_compile_options(${target} PRIVATE ${ZX_UNOPTIMISED})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  zx_unity(${target})
  zx_pch(${target})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Instrumented programs run several times slower: a test that starts hundreds of them (one
  # navigation each) takes some 200 s under the thread sanitizer alone.
  if(ZX_SANITIZE STREQUAL "")
    set(timeout 300)
  else()
    set(timeout 900)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${timeout})
endfunction()

# zx_test_hooks(<target>): the target builds the test seams in (a program's library) or has tests
# that need them (those skip where the build leaves the seams out: common/test_hooks.hpp).
function(zx_test_hooks target)
  if(ZX_TEST_HOOKS)
    target_compile_definitions(${target} PRIVATE ZX_TEST_HOOKS=1)
  endif()
endfunction()

# Adds every direct subfolder of the given folders that has a CMakeLists.txt, so that a new
# package is picked up without editing its parent.
function(zx_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

function(zx_add_child_packages)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
