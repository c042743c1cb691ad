# Every outside library the tree uses, found once so that all packages link the same targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(simdjson REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(date REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS stacktrace_basic url)
find_package(SQLiteCpp REQUIRED)
find_package(jsoncpp REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(lmdb REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(sqlite3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(utf8proc REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(archive REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(profiler REQUIRED IMPORTED_TARGET libprofiler)

# pacparser ships neither a CMake package nor a pkg-config file.
find_path(PACPARSER_INCLUDE_DIR pacparser.h REQUIRED)
find_library(PACPARSER_LIBRARY pacparser REQUIRED)
add_library(pacparser::pacparser UNKNOWN IMPORTED)
set_target_properties(pacparser::pacparser PROPERTIES
  IMPORTED_LOCATION ${PACPARSER_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${PACPARSER_INCLUDE_DIR})
