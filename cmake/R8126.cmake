# Helpers that keep the per-folder CMakeLists one line long.

# r8126_library(NAME [SOURCES file...] [EXCLUDE file...]): every .cpp and .c
# below the current folder (but not in a folder of its own CMakeLists), or
# the SOURCES given, less the EXCLUDE ones, becomes the static library
# r8126_NAME.
function(r8126_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;EXCLUDE" ${ARGN})
  if(arg_SOURCES)
    set(srcs ${arg_SOURCES})
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(arg_EXCLUDE)
    list(REMOVE_ITEM srcs ${arg_EXCLUDE})
  endif()
  # main.cpp files are program entries, not library code.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_library(r8126_${name} STATIC ${srcs})
  target_link_libraries(r8126_${name} PUBLIC r8126_options)
  # A function other files call is declared in its module's header, which
  # its own file includes: a changed signature then fails to compile instead
  # of linking against a stale prototype.  File-local helpers are static.
  target_compile_options(r8126_${name} PRIVATE -Werror=missing-declarations)
endfunction()

# r8126_layers(LIB...): the libraries, lowest first; each links PUBLIC only
# the one below it, and so all those below, once and in order.  A call up the
# order then fails to link, unless something else pulled the object in:
# scripts/layer_check.py (the layer_check test) reads every archive member.
# A lower folder reaches a higher one only through an interface it owns,
# which the higher one registers (its connect.cpp).
# r8126_system is the top one with all below it, for the programs, tests and
# benchmarks.
function(r8126_layers)
  set(below "")
  foreach(name ${ARGN})
    if(below)
      target_link_libraries(r8126_${name} PUBLIC ${below})
    endif()
    set(below r8126_${name})
  endforeach()
  add_library(r8126_system INTERFACE)
  target_link_libraries(r8126_system INTERFACE ${below} r8126_options)
endfunction()
