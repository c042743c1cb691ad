# ZX_SANITIZE selects a sanitizer build for every target: "address" (ASan + UBSan) or "thread".
set(ZX_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
if(ZX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(ZX_SANITIZE STREQUAL "thread")
  # Asio uses atomic fences, which the thread sanitizer cannot see; it warns on every use.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT ZX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZX_SANITIZE must be address, thread or empty, not '${ZX_SANITIZE}'")
endif()
# A sanitizer report needs line tables only (file and line, inlined frames included); full debug
# information made one such build some 33 GB. -O1 is the sanitizers' own advice: at -O0 the
# instrumented tests crawl, and the timing-heavy ones with them. Sibling calls stay real calls so
# that no frame goes missing from a stack.
if(NOT ZX_SANITIZE STREQUAL "")
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_DEBUG "-O1 -g1 -fno-optimize-sibling-calls")
  endforeach()
  # The sanitizers' data (UBSan's check sites, ASan's globals) is mostly pointers, and in a
  # position-independent executable each needs a relocation three times its size: a test program
  # linked at a fixed address is a quarter smaller. The shared libraries stay position-independent.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
