# Third-party dependencies, all from Debian 12 except SQLite (see scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS system program_options iostreams container filesystem)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
find_package(pugixml REQUIRED)
if(KIVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KIVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are compiled once, in this library, instead of in every translation unit.
add_library(kivo_asio STATIC "${CMAKE_SOURCE_DIR}/cmake/asio_impl.cpp")
target_compile_definitions(kivo_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_DLL_USE_STD_FS)
target_link_libraries(kivo_asio PUBLIC Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# SQLite with the Multiple Ciphers extension, compiled as our own static library.
set(KIVO_SQLITE_DIR "${CMAKE_SOURCE_DIR}/third_party_build/sqlite3mc")
if(NOT EXISTS "${KIVO_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing: run scripts/setup.sh first")
endif()
add_library(sqlite3mc STATIC "${KIVO_SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3mc SYSTEM PUBLIC "${KIVO_SQLITE_DIR}")
target_compile_definitions(sqlite3mc
  PUBLIC SQLITE_THREADSAFE=1 SQLITE_ENABLE_UNLOCK_NOTIFY=1 SQLITE_USE_URI=1
  PRIVATE SQLITE_DEFAULT_FOREIGN_KEYS=1 SQLITE_ENABLE_COLUMN_METADATA=1 SQLITE_ENABLE_FTS5=1
          SQLITE_ENABLE_MATH_FUNCTIONS=1 SQLITE_DQS=0 SQLITE_OMIT_LOAD_EXTENSION=1)
# Third-party code: its warnings are not ours to fix (no -Werror), and it is built without the sanitizers, which
# would make this one file dominate the build time of every sanitized build.
set_property(TARGET sqlite3mc PROPERTY COMPILE_OPTIONS -w)
target_link_libraries(sqlite3mc PRIVATE Threads::Threads ${CMAKE_DL_LIBS} m)
