# The programs make their system calls through platform/ alone: no source of
# theirs outside it includes a system interface header, and common/, which
# platform/ stands on, includes nothing of platform/. The shell's own
# platform services (manager/shell/services/*_linux.cpp) count as platform
# code; tests may reach the system directly.
#   cmake -DROOT=<source folder> -P system_calls_check.cmake

set(system_header "#[ \t]*include[ \t]*<(sys/|linux/|arpa/|netinet/|(unistd|fcntl|pthread|poll|pwd|grp|dlfcn|signal|sched|malloc|dirent|spawn|termios|netdb|errno)\\.h>|cerrno>|csignal>)")
set(platform_include "#[ \t]*include[ \t]*\"platform/")

file(GLOB_RECURSE sources RELATIVE "${ROOT}" LIST_DIRECTORIES false
  "${ROOT}/common/*.cpp" "${ROOT}/common/*.hpp" "${ROOT}/common/*.h"
  "${ROOT}/manager/src/*.cpp" "${ROOT}/manager/src/*.hpp" "${ROOT}/manager/src/*.h"
  "${ROOT}/manager/shell/*.cpp" "${ROOT}/manager/shell/*.hpp" "${ROOT}/manager/shell/*.h"
  "${ROOT}/webserver/src/*.cpp" "${ROOT}/webserver/src/*.hpp" "${ROOT}/webserver/src/*.h")
if(NOT sources)
  message(FATAL_ERROR "no sources found below ${ROOT}")
endif()

set(offences "")
foreach(source IN LISTS sources)
  if(source MATCHES "(^|/)tests/" OR source MATCHES "^manager/shell/services/.*_linux\\.cpp$")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "${system_header}")
      string(APPEND offences "\n  ${source}: ${line} (a system call belongs in platform/)")
    elseif(source MATCHES "^common/" AND line MATCHES "${platform_include}")
      string(APPEND offences "\n  ${source}: ${line} (common/ stands below platform/)")
    endif()
  endforeach()
endforeach()

if(offences)
  message(FATAL_ERROR "system interfaces outside platform/:${offences}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources checked")
