# Helpers that keep the per-folder CMakeLists one line long.

set_property(GLOBAL PROPERTY R8126_LIBS "")

# r8126_library(NAME): every .cpp and .c below the current folder (but not in
# a folder of its own CMakeLists) becomes the static library r8126_NAME.
function(r8126_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # main.cpp files are program entries, not library code.
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    return()
  endif()
  add_library(r8126_${name} STATIC ${srcs})
  target_link_libraries(r8126_${name} PUBLIC r8126_options)
  set_property(GLOBAL APPEND PROPERTY R8126_LIBS r8126_${name})
endfunction()

# r8126_system: all subsystem libraries as one group, rescanned by the linker
# so that calls between them resolve in any direction.
function(r8126_system_group)
  get_property(libs GLOBAL PROPERTY R8126_LIBS)
  list(JOIN libs "," joined)
  add_library(r8126_system INTERFACE)
  target_link_libraries(r8126_system INTERFACE "$<LINK_GROUP:RESCAN,${joined}>" r8126_options)
endfunction()
