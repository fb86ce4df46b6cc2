# Fails the build when a library's file includes a header of the project
# that the library may not reach: one of a library it does not build on
# (the arrows of the layers point one way), or a header another library
# keeps to itself. Run by tarnix_library for each library's sources and
# headers, before the library compiles.
#
# -DSETTINGS=file  sets FILES (the files to read, absolute paths), OWN (the
#                  library's folder, from the project root), ALLOWED (the
#                  folders of the libraries it builds on), PRIVATE (their
#                  private headers), ROOT (the project root) and STAMP
#                  (written when every include is allowed)
cmake_minimum_required(VERSION 3.25)
include("${SETTINGS}")
set(tops pkg cmd db testing tests bench fuzz)
set(faults "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  file(RELATIVE_PATH shown "${ROOT}" "${file}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" top "${header}")
    if(NOT top IN_LIST tops OR NOT header MATCHES "/")
      continue()
    endif()
    get_filename_component(folder "${header}" DIRECTORY)
    if(folder STREQUAL OWN)
      continue()
    endif()
    if(NOT folder IN_LIST ALLOWED)
      list(APPEND faults "${shown} includes ${header}, but ${OWN} does not build on ${folder}")
    elseif(header IN_LIST PRIVATE)
      list(APPEND faults "${shown} includes ${header}, which ${folder} keeps to itself")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes that cross a library's fence:\n  ${text}")
endif()
file(WRITE "${STAMP}" "")
