# Dependencies of the Windows build: Boost's headers, zlib from mingw-w64, and the static OpenSSL,
# libcurl and libzip that scripts/build-windows-deps.sh builds. Everything links statically, so the
# program imports only Windows' own DLLs. Included from CMakeLists.txt when WIN32.

if(NOT TOLVANE_WIN_DEPS OR NOT EXISTS "${TOLVANE_WIN_DEPS}/include/openssl/ssl.h")
  message(FATAL_ERROR
    "The Windows build needs its static libraries: run scripts/build-windows-deps.sh and pass the "
    "prefix it prints as -DTOLVANE_WIN_DEPS=<prefix> together with "
    "-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake (TOLVANE_WIN_DEPS='${TOLVANE_WIN_DEPS}').")
endif()
list(FIND CMAKE_FIND_ROOT_PATH "${TOLVANE_WIN_DEPS}" _tolvane_deps_root)
if(_tolvane_deps_root EQUAL -1)
  # A toolchain file other than ours: still look in the prefix.
  list(APPEND CMAKE_FIND_ROOT_PATH "${TOLVANE_WIN_DEPS}")
endif()
unset(_tolvane_deps_root)
# A changed build script makes a new prefix: forget what an earlier configure found elsewhere.
foreach(_tolvane_var OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY LIB_EAY SSL_EAY
                     CURL_DIR libzip_DIR GTest_DIR)
  if(${_tolvane_var})
    cmake_path(IS_PREFIX TOLVANE_WIN_DEPS "${${_tolvane_var}}" NORMALIZE _tolvane_inside)
    if(NOT _tolvane_inside)
      unset(${_tolvane_var} CACHE)
    endif()
  endif()
endforeach()
unset(_tolvane_var)
unset(_tolvane_inside)

# Only static archives: mingw-w64 ships zlib both ways, and a DLL would have to travel with the .exe.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)

# ---- Boost (headers only) -------------------------------------------------------------------------
set(Boost_NO_BOOST_CMAKE ON)
find_package(Boost 1.81 EXACT QUIET)
if(NOT TARGET Boost::headers)
  if(NOT TOLVANE_BOOST_ROOT)
    set(TOLVANE_BOOST_ROOT "${CMAKE_BINARY_DIR}/mingw-boost")
  endif()
  if(NOT EXISTS "${TOLVANE_BOOST_ROOT}/include/boost/version.hpp")
    file(MAKE_DIRECTORY "${TOLVANE_BOOST_ROOT}/include")
    file(CREATE_LINK /usr/include/boost "${TOLVANE_BOOST_ROOT}/include/boost" SYMBOLIC)
  endif()
  add_library(Boost::headers INTERFACE IMPORTED)
  # Imported include folders are passed with -isystem.
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TOLVANE_BOOST_ROOT}/include")
endif()
get_target_property(_tolvane_boost_include Boost::headers INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "Boost headers for Windows: ${_tolvane_boost_include}")
unset(_tolvane_boost_include)

# ---- zlib (libzip's CMake package names ZLIB::ZLIB without finding it) ----------------------------
find_package(ZLIB REQUIRED)

# ---- OpenSSL --------------------------------------------------------------------------------------
find_package(OpenSSL 3 REQUIRED)
# FindOpenSSL names ws2_32 and crypt32 for a static Windows libcrypto; it also calls into user32
# (its message box and window-station checks) and advapi32 (CryptoAPI random, event log).
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ws2_32 crypt32 user32 advapi32)

# ---- libcurl (Schannel) ---------------------------------------------------------------------------
find_package(CURL CONFIG REQUIRED)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "CURL::libcurl missing from ${CURL_DIR}")
endif()
# curl's package already carries CURL_STATICLIB and its system libraries; make sure of both.
get_target_property(_tolvane_curl_defs CURL::libcurl INTERFACE_COMPILE_DEFINITIONS)
if(NOT "CURL_STATICLIB" IN_LIST _tolvane_curl_defs)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
endif()
unset(_tolvane_curl_defs)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
             ws2_32 crypt32 bcrypt advapi32)

# ---- libzip ---------------------------------------------------------------------------------------
find_package(libzip CONFIG REQUIRED)
add_library(tolvane_zip INTERFACE)
target_link_libraries(tolvane_zip INTERFACE libzip::zip ZLIB::ZLIB bcrypt advapi32)
# Without ZIP_STATIC, zip.h declares its functions dllimport. The static zipconf.h defines it too, as
# empty: the same empty value here avoids a redefinition warning.
target_compile_definitions(tolvane_zip INTERFACE ZIP_STATIC=)

message(STATUS "Windows libraries from ${TOLVANE_WIN_DEPS}: OpenSSL ${OPENSSL_VERSION}, "
               "libcurl ${CURL_VERSION}, libzip ${libzip_VERSION}, zlib ${ZLIB_VERSION_STRING}")
