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
