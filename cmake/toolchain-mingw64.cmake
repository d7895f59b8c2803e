# CMake toolchain for cross-compiling to 64-bit Windows with Debian's mingw-w64 (POSIX threads).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DTOLVANE_WIN_DEPS="$(scripts/build-windows-deps.sh | tail -n 1)"
#
# TOLVANE_WIN_DEPS is the prefix holding the static OpenSSL, libcurl and libzip (it may also come
# from the environment variable of the same name). Libraries, headers and CMake packages are looked
# up only in the mingw-w64 root and that prefix, never in the Linux system folders; programs come
# from the host.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLVANE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVANE_MINGW_TRIPLET}-windres)

if(NOT TOLVANE_WIN_DEPS AND DEFINED ENV{TOLVANE_WIN_DEPS})
  set(TOLVANE_WIN_DEPS "$ENV{TOLVANE_WIN_DEPS}")
endif()
set(TOLVANE_WIN_DEPS "${TOLVANE_WIN_DEPS}" CACHE PATH
    "Prefix with the static Windows libraries (printed by scripts/build-windows-deps.sh)")
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WIN_DEPS)

# Boost is header-only here and comes from the host's /usr/include/boost. Adding /usr/include itself
# would let glibc's headers shadow mingw-w64's, so a folder of our own holds only a link named
# boost; it is a find root, so FindBoost sees a Boost installation with just its headers.
set(TOLVANE_BOOST_ROOT "${CMAKE_BINARY_DIR}/mingw-boost")
get_property(_tolvane_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _tolvane_in_try_compile AND NOT EXISTS "${TOLVANE_BOOST_ROOT}/include/boost/version.hpp")
  file(MAKE_DIRECTORY "${TOLVANE_BOOST_ROOT}/include")
  file(CREATE_LINK /usr/include/boost "${TOLVANE_BOOST_ROOT}/include/boost" SYMBOLIC)
endif()
unset(_tolvane_in_try_compile)

set(CMAKE_FIND_ROOT_PATH /usr/${TOLVANE_MINGW_TRIPLET} "${TOLVANE_BOOST_ROOT}")
if(TOLVANE_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${TOLVANE_WIN_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (which FindOpenSSL consults for hints) must not report the Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${TOLVANE_WIN_DEPS}/lib/pkgconfig:/usr/${TOLVANE_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 API level (Asio needs it stated), for C and C++ alike.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")

# GCC 12's <typeinfo> on mingw (GCC bug 110572): in C++23 type_info::operator== is an inline
# function that calls __equal, whose object file in the static libstdc++ also defines operator==;
# wherever our code keeps an out-of-line copy (always at -O0) the static link fails with a
# "multiple definition". Newer GCC marks the operator always_inline; a copy of the header with that
# one change, found before the compiler's own, does the same here.
get_property(_tolvane_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
set(_tolvane_overlay "${CMAKE_BINARY_DIR}/mingw-overlay")
if(NOT _tolvane_in_try_compile AND NOT EXISTS "${_tolvane_overlay}/typeinfo")
  file(WRITE "${_tolvane_overlay}/probe.cpp" "#include <typeinfo>\n")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -M "${_tolvane_overlay}/probe.cpp"
                  OUTPUT_VARIABLE _tolvane_deps ERROR_QUIET RESULT_VARIABLE _tolvane_rc)
  string(REGEX MATCH "[^ \t\r\n\\\\]+/c\\+\\+/[^ \t\r\n\\\\]*typeinfo" _tolvane_typeinfo "${_tolvane_deps}")
  if(_tolvane_rc EQUAL 0 AND EXISTS "${_tolvane_typeinfo}")
    file(READ "${_tolvane_typeinfo}" _tolvane_text)
    set(_tolvane_before "#if __GXX_TYPEINFO_EQUALITY_INLINE || __cplusplus > 202002L\n  _GLIBCXX23_CONSTEXPR inline bool\n  type_info::operator==")
    set(_tolvane_after "#if __GXX_TYPEINFO_EQUALITY_INLINE || __cplusplus > 202002L\n# if !__GXX_TYPEINFO_EQUALITY_INLINE\n  [[__gnu__::__always_inline__]]\n# endif\n  _GLIBCXX23_CONSTEXPR inline bool\n  type_info::operator==")
    string(FIND "${_tolvane_text}" "${_tolvane_before}" _tolvane_at)
    if(NOT _tolvane_at EQUAL -1)
      string(REPLACE "${_tolvane_before}" "${_tolvane_after}" _tolvane_text "${_tolvane_text}")
      file(WRITE "${_tolvane_overlay}/typeinfo"
           "// Copy of ${_tolvane_typeinfo} with operator== always_inline (GCC bug 110572).\n${_tolvane_text}")
    endif()
  endif()
endif()
if(EXISTS "${_tolvane_overlay}/typeinfo")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${_tolvane_overlay}")
endif()
unset(_tolvane_in_try_compile)
unset(_tolvane_overlay)

# Lets ctest and gtest_discover_tests run the Windows test programs. Unless WINEDEBUG is set when
# configuring, wine's fixme chatter (and Debian's hint about the missing 32-bit wine) is turned off;
# crashes are still reported.
find_program(TOLVANE_WINE NAMES wine wine64)
if(TOLVANE_WINE)
  if(DEFINED ENV{WINEDEBUG})
    set(CMAKE_CROSSCOMPILING_EMULATOR "${TOLVANE_WINE}")
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEDEBUG=-all "${TOLVANE_WINE}")
  endif()
endif()
