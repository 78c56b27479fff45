# Warnings and sanitizers for every target of the project, in one place.
# Targets link `tessel_build_policy` privately.

option(TESSEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TESSEL_WERROR "Treat warnings as errors" OFF)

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
endif()
