# One static library per folder of src/. A library's headers are reachable, as "<folder>/<file>.hpp", only from the
# library itself and from what links it: each library gets an include tree of its own holding links to its headers
# alone, so an include of a folder that a library may not use fails to compile.
#
#   bw_folder_library(<target> <folder> [SUBFOLDERS <folders>...] [USES <targets>...] [PACKAGES <targets>...]
#                     [EXCLUDE <regex>])
# takes src/<folder>/*.cpp and *.hpp (and those of the subfolders named, not others). USES names the folder
# libraries whose headers the folder compiles with: those it includes and those their headers include in turn. They
# are linked PRIVATE, so what a folder uses does not reach the folders above it: each of those lists its own.
# PACKAGES names outside packages, whose headers go with the library's own to its users.
function(bw_folder_library target folder)
  cmake_parse_arguments(ARG "" "EXCLUDE" "USES;PACKAGES;SUBFOLDERS" ${ARGN})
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
    if(BW_SANITIZE)
      # The program's code a little optimised under the sanitisers, the tests' not: tests that read and write many
      # MiB run in a quarter of the time, and the build takes hardly longer.
      target_compile_options(${target} PRIVATE -O1)
    endif()
    target_include_directories(${target} PUBLIC ${tree})
    target_link_libraries(${target} PRIVATE ${ARG_USES} PUBLIC ${ARG_PACKAGES})
  else()
    # Nothing to compile here: the folder's entry points link it and compile with what it uses.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${tree})
    target_link_libraries(${target} INTERFACE ${ARG_USES} ${ARG_PACKAGES})
  endif()
  set_property(TARGET ${target} PROPERTY BW_USES ${ARG_USES})
endfunction()

#   bw_entry_point(<executable> <folder target> <source>)
# An entry point of a folder (its main) compiles with what the folder uses.
function(bw_entry_point exe target source)
  add_executable(${exe} ${source})
  get_target_property(uses ${target} BW_USES)
  target_link_libraries(${exe} PRIVATE ${target} ${uses})
endfunction()
