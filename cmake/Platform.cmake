# Compiler flags and system libraries for the two builds.

# The warnings every target of the project is built with: link tavro_warnings PRIVATE.
add_library(tavro_warnings INTERFACE)
target_compile_options(tavro_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O2 and above (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tavro_warnings INTERFACE -Wno-restrict)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")
if(TAVRO_FUZZ)
  # Everything is instrumented for coverage; only the fuzz programs get libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Clang 16 implements what libstdc++ 12's <expected> needs but does not yet announce it,
  # and libstdc++ hides std::expected unless __cpp_concepts says C++20 concepts are complete.
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
elseif(TAVRO_SANITIZE STREQUAL "thread")
  # Asio's fenced blocks use a fence ThreadSanitizer does not model; plain atomics instead.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_link_options(-fsanitize=thread)
elseif(TAVRO_SANITIZE STREQUAL "address" OR TAVRO_SANITIZE STREQUAL "ON")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++'s own checks: reading the value of a Result that holds an error (or the error
  # of one that holds a value) aborts, as does an index out of range.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()

# Release builds get the usual hardening: fortified libc calls, stack protector, a
# position-independent program with full RELRO on Linux; ASLR (64-bit) and DEP on Windows.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # Reproducible: the same commit gives the same bytes in any folder. Paths in __FILE__ and
  # debug data are relative to the source and build trees, and the Windows linker writes no
  # time stamp into the PE header.
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=src/ -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
  # Boost's error locations would carry the path its headers were found by (the build
  # folder's link to them, or a compiler cache's relative form of it): none are kept.
  add_compile_definitions(BOOST_DISABLE_CURRENT_LOCATION)
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
    add_link_options(-Wl,--dynamicbase,--nxcompat,--high-entropy-va)
  else()
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector-strong)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported()
    # The program's 22,000 relative relocations packed (DT_RELR, glibc 2.36): the loader
    # reads 7 KB of them instead of 530 KB, which every start paid in time and memory.
    add_link_options(-Wl,-z,relro,-z,now,-z,pack-relative-relocs)
  endif()
endif()

if(WIN32)
  # Beast/Asio target Windows 10; the program is linked statically and needs no DLL beyond the system's.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
  add_link_options(-static -static-libgcc -static-libstdc++)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    # -std=c++23 -static below -O2 trips over duplicate type_info::operator== definitions.
    add_link_options(-Wl,--allow-multiple-definition)
  endif()
  set(TAVRO_SYSTEM_LIBS ws2_32 mswsock crypt32 bcrypt ncrypt user32 shell32 advapi32 kernel32)
  # Boost is header-only here: a folder that holds only a link to /usr/include/boost, never /usr/include itself.
  set(TAVRO_BOOST_SHIM ${CMAKE_BINARY_DIR}/boost-shim)
  file(MAKE_DIRECTORY ${TAVRO_BOOST_SHIM})
  file(CREATE_LINK /usr/include/boost ${TAVRO_BOOST_SHIM}/boost SYMBOLIC)
  add_library(tavro_boost INTERFACE)
  target_include_directories(tavro_boost SYSTEM INTERFACE ${TAVRO_BOOST_SHIM})
  set(TAVRO_BOOST tavro_boost)
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  # p11-kit finds the PKCS#11 modules (token drivers) registered on the system.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(P11KIT REQUIRED IMPORTED_TARGET p11-kit-1)
  set(TAVRO_SYSTEM_LIBS OpenSSL::Crypto Threads::Threads PkgConfig::P11KIT)
  # Header-only use of Boost (Asio, Beast, JSON with its sources included once).
  find_package(Boost 1.81 CONFIG REQUIRED)
  set(TAVRO_BOOST Boost::headers)
endif()

# Source selection by file name: *_windows.cpp, *_windows_test.cpp and cng/ only on Windows;
# *_posix.cpp, *_posix_test.cpp and openssl/ only elsewhere. The patterns look at the path
# inside the source tree only, so the folders above a checkout do not count.
function(tavro_platform_filter out_var)
  set(kept)
  foreach(f IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
    if(rel MATCHES "_windows(_test)?\\.cpp$" OR rel MATCHES "(^|/)cng/")
      if(WIN32)
        list(APPEND kept ${f})
      endif()
    elseif(rel MATCHES "_posix(_test)?\\.cpp$" OR rel MATCHES "(^|/)openssl/")
      if(NOT WIN32)
        list(APPEND kept ${f})
      endif()
    else()
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()
