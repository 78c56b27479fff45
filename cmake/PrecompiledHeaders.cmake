# Precompiled library headers: the programs and tests spend much of their
# build parsing Asio, Beast, fmt, nlohmann-json and GoogleTest again and
# again.
#   tessel_precompile(<target> [NETWORK] [TESTS] [GTK])
# NETWORK adds Asio and Beast: only for targets that link tessel_asio, whose
# compile definitions the headers must be read with. TESTS adds GoogleTest.
# GTK adds GTK and WebKitGTK: only for targets that link them.
# Targets asking for the same set share the first one's precompiled header
# (REUSE_FROM) rather than each writing its own: one is a quarter of a
# gigabyte in the sanitizer build. All of them build with the same policy
# target, and -Winvalid-pch with -Werror stops a build whose flags drift.

option(TESSEL_PCH "Precompile the heavy library headers" ON)

set(TESSEL_PCH_BASE
  <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <unordered_map> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(TESSEL_PCH_NETWORK
  <boost/asio/awaitable.hpp> <boost/asio/as_tuple.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)

function(tessel_precompile target)
  if(NOT TESSEL_PCH)
    return()
  endif()
  cmake_parse_arguments(PCH "NETWORK;TESTS;GTK" "" "" ${ARGN})
  set(headers ${TESSEL_PCH_BASE})
  if(PCH_NETWORK)
    list(APPEND headers ${TESSEL_PCH_NETWORK})
  endif()
  if(PCH_TESTS)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(PCH_GTK)
    list(APPEND headers <gtk/gtk.h> <webkit2/webkit2.h>)
  endif()
  string(JOIN "_" set_key pch ${PCH_NETWORK} ${PCH_TESTS} ${PCH_GTK})
  get_property(donor GLOBAL PROPERTY TESSEL_PCH_DONOR_${set_key})
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    set_property(GLOBAL PROPERTY TESSEL_PCH_DONOR_${set_key} ${target})
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()
