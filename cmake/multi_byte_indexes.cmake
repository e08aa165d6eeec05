# Turns the multi-byte index files (src/workspace/encodings/multi-byte/index-NAME.txt) into C++ initialiser
# lists at configure time: generated/workspace/index_NAME.inc holds one {pointer, code point} pair a line.
file(GLOB BW_MB_INDEXES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/workspace/encodings/multi-byte/index-*.txt)
foreach(_file ${BW_MB_INDEXES})
  get_filename_component(_name ${_file} NAME)
  string(REGEX REPLACE "^index-(.*)\\.txt$" "\\1" _index "${_name}")
  string(REPLACE "-" "_" _index "${_index}")
  file(READ ${_file} _text)
  string(REGEX REPLACE "#[^\n]*\n" "" _text "${_text}")
  string(REGEX REPLACE " *([0-9]+)\t(0x[0-9A-Fa-f]+)[^\n]*\n" "{\\1, \\2},\n" _text "${_text}")
  set(_inc ${CMAKE_BINARY_DIR}/generated/workspace/index_${_index}.inc)
  file(WRITE ${_inc}.new "// Generated from src/workspace/encodings/multi-byte/${_name}; do not edit.\n${_text}")
  file(COPY_FILE ${_inc}.new ${_inc} ONLY_IF_DIFFERENT)
endforeach()
