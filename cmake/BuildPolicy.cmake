# Warnings and sanitizers for every target of the project, in one place.
# Targets link `tessel_build_policy` privately.

option(TESSEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TESSEL_WERROR "Treat warnings as errors" OFF)
option(TESSEL_FUZZ "Build the fuzz targets in fuzz/ (clang with TESSEL_SANITIZE only)" OFF)

add_library(tessel_build_policy INTERFACE)
target_compile_options(tessel_build_policy INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 mistakes Asio's coroutine frame allocator for a mismatched
  # new/delete pair (a known false positive).
  target_compile_options(tessel_build_policy INTERFACE -Wno-mismatched-new-delete)
endif()
if(TESSEL_WERROR)
  target_compile_options(tessel_build_policy INTERFACE -Werror)
endif()

if(TESSEL_SANITIZE)
  set(_tessel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(tessel_build_policy INTERFACE ${_tessel_sanitize_flags})
  target_link_options(tessel_build_policy INTERFACE ${_tessel_sanitize_flags})
  target_compile_definitions(tessel_build_policy INTERFACE TESSEL_SANITIZE=1)
  # Clang's check of the function type behind indirect calls (part of
  # -fsanitize=undefined) puts data in front of every function, which the
  # split parts of a C++20 coroutine cannot refer to across sections: such
  # code does not build with it. Coroutine code is what links a target
  # marked with INTERFACE_TESSEL_COROUTINES (tessel_asio), at any depth.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(tessel_build_policy INTERFACE
      $<$<BOOL:$<TARGET_PROPERTY:TESSEL_COROUTINES>>:-fno-sanitize=function>)
  endif()
endif()

# The fuzz targets live in the sanitizer tree: libFuzzer comes with clang,
# and the code they reach is the code the tests run, built once. All of it
# carries the fuzzer's coverage instrumentation (without libFuzzer linked it
# calls the sanitizer runtime's empty hooks).
if(TESSEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT TESSEL_SANITIZE)
    message(FATAL_ERROR "TESSEL_FUZZ needs clang and TESSEL_SANITIZE=ON")
  endif()
  target_compile_options(tessel_build_policy INTERFACE -fsanitize=fuzzer-no-link)
endif()
