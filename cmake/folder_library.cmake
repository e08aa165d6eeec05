# One static library per folder of src/. A library's headers are reachable, as "<folder>/<file>.hpp", only from the
# library itself and from what links it: each library gets an include tree of its own holding links to its headers
# alone, so an include of a folder that a library may not use fails to compile.
#
#   bw_folder_library(<target> <folder> [SUBFOLDERS <folders>...] [USES <targets>...] [EXCLUDE <regex>])
# takes src/<folder>/*.cpp and *.hpp (and those of the subfolders named, not others); USES names what the folder
# may use: other folder libraries and outside packages.
function(bw_folder_library target folder)
  cmake_parse_arguments(ARG "" "EXCLUDE" "USES;SUBFOLDERS" ${ARGN})
  set(src ${CMAKE_SOURCE_DIR}/src)
  set(tree ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${tree})
  set(sources)
  foreach(dir ${folder} ${ARG_SUBFOLDERS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${src}/${dir}/*.cpp)
    file(GLOB headers CONFIGURE_DEPENDS ${src}/${dir}/*.hpp)
    list(APPEND sources ${dir_sources})
    file(MAKE_DIRECTORY ${tree}/${dir})
    foreach(header ${headers})
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${tree}/${dir}/${name} SYMBOLIC)
    endforeach()
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${tree})
    target_link_libraries(${target} PUBLIC ${ARG_USES})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${tree})
    target_link_libraries(${target} INTERFACE ${ARG_USES})
  endif()
endfunction()
