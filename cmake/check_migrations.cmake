# Checks migration files with the migration parser while the build runs.
#
#   tarnix_check_migrations(TARGET <target> CHECKER <program or target>
#                           SETS <name> <folder> [<name> <folder>...])
#
# runs CHECKER (db/check_migrations.cpp) over every <folder>/*.sql before
# <target> is built: a file the parser refuses fails the build with
# FILE:LINE and the parser's message, so a broken migration never reaches a
# binary; an empty down block and a version that one set has and another
# lacks are warnings. The folders are globbed with CONFIGURE_DEPENDS and every
# file is a dependency, so the check runs again whenever a file changes.
function(tarnix_check_migrations)
  cmake_parse_arguments(ARG "" "TARGET;CHECKER" "SETS" ${ARGN})
  foreach(_req TARGET CHECKER SETS)
    if(NOT ARG_${_req})
      message(FATAL_ERROR "tarnix_check_migrations: ${_req} is required")
    endif()
  endforeach()
  list(LENGTH ARG_SETS _count)
  math(EXPR _odd "${_count} % 2")
  if(_odd)
    message(FATAL_ERROR "tarnix_check_migrations: SETS takes pairs of a name and a folder")
  endif()

  set(_args "")
  set(_all "")
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET ARG_SETS ${_i} _name)
    list(GET ARG_SETS ${_j} _dir)
    file(GLOB _files LIST_DIRECTORIES false CONFIGURE_DEPENDS "${_dir}/*.sql")
    list(SORT _files)
    list(APPEND _args --set "${_name}")
    # Named relative to the source tree in the messages, as people write them.
    foreach(_file IN LISTS _files)
      file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_file}")
      list(APPEND _args "${_rel}")
    endforeach()
    list(APPEND _all ${_files})
  endforeach()

  set(_stamp "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.migrations-checked")
  add_custom_command(
    OUTPUT "${_stamp}"
    COMMAND ${ARG_CHECKER} --stamp "${_stamp}" ${_args}
    DEPENDS ${_all} ${ARG_CHECKER}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    COMMENT "Checking the migration files of ${ARG_TARGET}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${_stamp}")
endfunction()
