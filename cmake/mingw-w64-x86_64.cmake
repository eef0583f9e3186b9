# Cross-builds for 64-bit Windows with Debian's mingw-w64 toolchain (the
# posix thread model, whose runtime links statically like the rest).
#   cmake -S . -B build-windows -G Ninja \
#     --toolchain cmake/mingw-w64-x86_64.cmake -DJSONBATCH_DEPS_PREFIX=...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(jsonbatch_mingw_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${jsonbatch_mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${jsonbatch_mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${jsonbatch_mingw_triplet}-windres)
set(CMAKE_AR ${jsonbatch_mingw_triplet}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${jsonbatch_mingw_triplet}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries and headers come only from the mingw sysroot and the folder the
# dependencies were built into, never from the Linux system.
set(CMAKE_FIND_ROOT_PATH /usr/${jsonbatch_mingw_triplet})
if(JSONBATCH_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${JSONBATCH_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Seen by try_compile projects too, which a toolchain file also configures.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES JSONBATCH_DEPS_PREFIX)
