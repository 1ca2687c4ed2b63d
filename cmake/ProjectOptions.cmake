# Build options shared by every target. Targets link the INTERFACE targets
# below privately; nothing here touches global compile flags.

option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic
  $<$<BOOL:${WARNINGS_AS_ERRORS}>:-Werror>)

# Filled in by the sanitizer and fuzzing options; empty in a plain build.
add_library(project_sanitizers INTERFACE)

# AddressSanitizer and UndefinedBehaviorSanitizer for everything: programs,
# libraries and tests. Any finding of undefined behaviour ends the process,
# so that a test sees it as a failure.
option(ENABLE_SANITIZERS "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(ENABLE_SANITIZERS)
  target_compile_options(project_sanitizers INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(project_sanitizers INTERFACE -fsanitize=address,undefined)
endif()

# ThreadSanitizer for everything, as a build of its own (it cannot be
# combined with AddressSanitizer): the token store's lock, fork handlers and
# exit handler are shared by threads (scripts/test-tsan.sh). A finding ends
# the process with a non-zero status at exit, which the tests see.
option(ENABLE_TSAN "Build everything with ThreadSanitizer" OFF)
if(ENABLE_TSAN)
  if(ENABLE_SANITIZERS)
    message(FATAL_ERROR "ENABLE_TSAN and ENABLE_SANITIZERS exclude each other: make two builds")
  endif()
  target_compile_options(project_sanitizers INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(project_sanitizers INTERFACE -fsanitize=thread)
endif()

# libFuzzer programs under fuzz/ (clang only). Every target is built with the
# fuzzer's coverage instrumentation, so that the code under test guides it.
option(ENABLE_FUZZING "Build the libFuzzer programs under fuzz/ (needs clang)" OFF)
if(ENABLE_FUZZING)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ENABLE_FUZZING needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(project_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Key store that the stand-in key-store library reads when VAULTCRYPT_STORE
# is not set at run time.
set(VAULTCRYPT_DEFAULT_STORE "/var/lib/vaultcrypt" CACHE STRING
  "Secure storage directory of the stand-in key-store library")
