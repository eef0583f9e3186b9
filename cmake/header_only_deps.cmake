# Boost.JSON and fmt as headers only, taken from the build machine's headers
# (which are the same for every target), for builds that cannot link the
# machine's compiled libraries: a cross build for Windows, say. Only the
# libraries' own folders and files are exposed, never the machine's whole
# include folder, whose C library headers belong to another system. xxHash
# is one header, used as headers only by every build.
set(JSONBATCH_HOST_HEADERS /usr/include CACHE PATH
    "Folder holding the boost/ and fmt/ headers and xxhash.h")

set(jsonbatch_header_dir ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${jsonbatch_header_dir})
foreach(library boost fmt)
  if(NOT EXISTS ${JSONBATCH_HOST_HEADERS}/${library})
    message(FATAL_ERROR "${JSONBATCH_HOST_HEADERS}/${library} is missing")
  endif()
  file(CREATE_LINK ${JSONBATCH_HOST_HEADERS}/${library}
       ${jsonbatch_header_dir}/${library} SYMBOLIC)
endforeach()

if(NOT EXISTS ${JSONBATCH_HOST_HEADERS}/xxhash.h)
  message(FATAL_ERROR "${JSONBATCH_HOST_HEADERS}/xxhash.h is missing")
endif()
file(CREATE_LINK ${JSONBATCH_HOST_HEADERS}/xxhash.h
     ${jsonbatch_header_dir}/xxhash.h SYMBOLIC)

# Boost.JSON's header-only form wants its sources in exactly one unit of the
# program; Boost.System is header-only in every form.
# Written only when it changes, so that a new configure compiles nothing.
file(CONFIGURE OUTPUT ${jsonbatch_header_dir}/boost_json_src.cpp
     CONTENT "#include <boost/json/src.hpp>\n")
add_library(jsonbatch_boost_json STATIC
            ${jsonbatch_header_dir}/boost_json_src.cpp)
target_include_directories(jsonbatch_boost_json SYSTEM PUBLIC
                           ${jsonbatch_header_dir})
add_library(Boost::json ALIAS jsonbatch_boost_json)

add_library(jsonbatch_fmt INTERFACE)
target_include_directories(jsonbatch_fmt SYSTEM INTERFACE
                           ${jsonbatch_header_dir})
target_compile_definitions(jsonbatch_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS jsonbatch_fmt)
