# The migrate program built around migration sets of the tests' own, so the
# end-to-end tests can run what a user gets after editing, adding or breaking
# migrations and rebuilding, without touching the sets of db/:
#
#   migrate_drift    the built-in sets with one applied file edited (a line
#                    appended to the first migration of each dialect)
#   migrate_late     the built-in sets plus a migration older than the
#                    latest one (tests/fixtures/late)
#   migrate_twenty   twenty small migrations per dialect; the eleventh
#                    fails until a table named gate exists
#   migrate_redo     the built-in sets with the last file edited (a section
#                    more, creating the table redo_marker)
#
# A test target that runs them calls tarnix_use_fixture_programs(TARGET),
# which gives it each program's path as the macro TARNIX_<NAME>_BINARY.

set(_fixture_root "${CMAKE_CURRENT_BINARY_DIR}/fixture_sets")

# Writes `content` to `path` unless it already holds exactly that, so that a
# new configure run does not make the set look changed.
function(_tarnix_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# Copies db/<dialect>/migrations/*.sql into `dest`; CMake configures again
# when one of them changes.
function(_tarnix_copy_builtin dialect dest)
  file(GLOB _files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/db/${dialect}/migrations/*.sql")
  foreach(_f IN LISTS _files)
    get_filename_component(_name "${_f}" NAME)
    configure_file("${_f}" "${dest}/${_name}" COPYONLY)
  endforeach()
endfunction()

# tarnix_fixture_program(NAME PG_DIR SQLITE_DIR): migrate_NAME, the program
# of cmd/migrate with the .sql files of the two folders embedded.
function(tarnix_fixture_program name pg_dir sqlite_dir)
  set(_sets tarnix_fixture_sets_${name})
  tarnix_library(${_sets} SOURCES ${PROJECT_SOURCE_DIR}/db/migrations.h DEPS tarnix_base)
  tarnix_embed_migrations(TARGET ${_sets} DIR "${pg_dir}" FUNCTION MigrationsPG
    HEADER db/migrations.h)
  tarnix_embed_migrations(TARGET ${_sets} DIR "${sqlite_dir}" FUNCTION MigrationsSqlite
    HEADER db/migrations.h)
  set(_program migrate_${name})
  add_executable(${_program} ${PROJECT_SOURCE_DIR}/cmd/migrate/main.cpp
    ${PROJECT_SOURCE_DIR}/cmd/migrate/version.cpp)
  add_dependencies(${_program} tarnix_version_info)
  target_include_directories(${_program} PRIVATE ${PROJECT_BINARY_DIR}/cmd/migrate)
  target_link_libraries(${_program} PRIVATE tarnix_cli ${_sets})
  tarnix_warnings(${_program})
  set_property(GLOBAL APPEND PROPERTY TARNIX_FIXTURE_PROGRAMS ${name})
endfunction()

function(tarnix_use_fixture_programs target)
  get_property(_names GLOBAL PROPERTY TARNIX_FIXTURE_PROGRAMS)
  foreach(_name IN LISTS _names)
    string(TOUPPER "${_name}" _upper)
    target_compile_definitions(${target} PRIVATE
      "TARNIX_${_upper}_BINARY=\"$<TARGET_FILE:migrate_${_name}>\"")
    add_dependencies(${target} migrate_${_name})
  endforeach()
endfunction()

# Drift: the built-in sets, the first file of each with one line more.
foreach(_dialect pg sqlite)
  set(_dir "${_fixture_root}/drift/${_dialect}")
  _tarnix_copy_builtin(${_dialect} "${_dir}")
  file(GLOB _files "${PROJECT_SOURCE_DIR}/db/${_dialect}/migrations/*.sql")
  list(SORT _files)
  list(GET _files 0 _first)
  get_filename_component(_name "${_first}" NAME)
  file(READ "${_first}" _text)
  _tarnix_write_if_changed("${_dir}/${_name}" "${_text}\n-- edited after it was applied\n")
endforeach()
tarnix_fixture_program(drift "${_fixture_root}/drift/pg" "${_fixture_root}/drift/sqlite")

# Late: the built-in sets and one older migration merged later.
foreach(_dialect pg sqlite)
  set(_dir "${_fixture_root}/late/${_dialect}")
  _tarnix_copy_builtin(${_dialect} "${_dir}")
  file(GLOB _late CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/late/${_dialect}/*.sql")
  foreach(_f IN LISTS _late)
    get_filename_component(_name "${_f}" NAME)
    configure_file("${_f}" "${_dir}/${_name}" COPYONLY)
  endforeach()
endforeach()
tarnix_fixture_program(late "${_fixture_root}/late/pg" "${_fixture_root}/late/sqlite")

# Twenty: step_01 ... step_20, each creating its table; step_11 also reads
# the table gate, which no migration creates.
foreach(_dialect pg sqlite)
  set(_dir "${_fixture_root}/twenty/${_dialect}")
  foreach(_i RANGE 1 20)
    string(LENGTH "${_i}" _len)
    if(_len EQUAL 1)
      set(_i "0${_i}")
    endif()
    set(_up "CREATE TABLE step_${_i} (id integer);\n")
    if(_i STREQUAL "11")
      string(APPEND _up "INSERT INTO step_${_i} SELECT id FROM gate;\n")
    endif()
    _tarnix_write_if_changed("${_dir}/203001010000${_i}_step_${_i}.sql"
      "-- migrate:up\n${_up}\n-- migrate:down\nDROP TABLE step_${_i};\n")
  endforeach()
endforeach()
tarnix_fixture_program(twenty "${_fixture_root}/twenty/pg" "${_fixture_root}/twenty/sqlite")

# Refused: one migration whose second section commits inside the
# migration's transaction, which the build's check would refuse; built here
# without that check, so the tests can show that a run refuses it too,
# before its first section runs.
foreach(_dialect pg sqlite)
  _tarnix_write_if_changed(
    "${_fixture_root}/refused/${_dialect}/20300101000000_two_sections.sql"
    "-- migrate:up\nCREATE TABLE first_section (id integer);\nINSERT INTO first_section VALUES (1);\n-- migrate:down\nDROP TABLE first_section;\n\n-- migrate:up\nINSERT INTO first_section VALUES (2);\nCOMMIT /* done */;\n-- migrate:down\nSELECT 1;\n")
endforeach()
tarnix_fixture_program(refused "${_fixture_root}/refused/pg" "${_fixture_root}/refused/sqlite")

# Redo: the built-in sets, the last file of each with a section more, whose
# down block holds even before its up block ran (the redo rolls back with
# the edited text).
foreach(_dialect pg sqlite)
  set(_dir "${_fixture_root}/redo/${_dialect}")
  _tarnix_copy_builtin(${_dialect} "${_dir}")
  file(GLOB _files "${PROJECT_SOURCE_DIR}/db/${_dialect}/migrations/*.sql")
  list(SORT _files)
  list(GET _files -1 _last)
  get_filename_component(_name "${_last}" NAME)
  file(READ "${_last}" _text)
  _tarnix_write_if_changed("${_dir}/${_name}" "${_text}\n-- migrate:up\nCREATE TABLE redo_marker (id integer);\n\n-- migrate:down\nDROP TABLE IF EXISTS redo_marker;\n")
endforeach()
tarnix_fixture_program(redo "${_fixture_root}/redo/pg" "${_fixture_root}/redo/sqlite")

# Verify: three small sets whose second migration's down is wrong, each in
# its own way; the first creates the table kv and drops it again.
#   migrate_verify_index    the down forgets the index its up made
#   migrate_verify_downfail the down fails (it drops a table that is not there)
#   migrate_verify_rerun    the down leaves the catalogue as it was, but the
#                           row its up inserted stays, so the up fails again
set(_verify_first "-- migrate:up\nCREATE TABLE kv (k varchar(20) PRIMARY KEY, v integer);\n\n-- migrate:down\nDROP TABLE kv;\n")
set(_verify_index "-- migrate:up\nCREATE INDEX kv_v_idx ON kv (v);\n\n-- migrate:down\nSELECT 1;\n")
set(_verify_downfail "-- migrate:up\nCREATE TABLE extra (id integer);\n\n-- migrate:down\nDROP TABLE not_there;\n")
set(_verify_rerun "-- migrate:up\nINSERT INTO kv (k, v) VALUES ('seed', 1);\n\n-- migrate:down\nSELECT 1;\n")
foreach(_case index downfail rerun)
  foreach(_dialect pg sqlite)
    set(_dir "${_fixture_root}/verify_${_case}/${_dialect}")
    _tarnix_write_if_changed("${_dir}/20300101000001_kv.sql" "${_verify_first}")
    _tarnix_write_if_changed("${_dir}/20300101000002_${_case}.sql" "${_verify_${_case}}")
  endforeach()
  tarnix_fixture_program(verify_${_case} "${_fixture_root}/verify_${_case}/pg"
    "${_fixture_root}/verify_${_case}/sqlite")
endforeach()

# Verify, slow: kv, then a migration whose up takes a second or two (a
# signal can come while it runs), then one more that a replay ended by the
# signal never reaches.
set(_verify_slow_pg "-- migrate:up\nSELECT pg_sleep(1);\n\n-- migrate:down\nSELECT 1;\n")
set(_verify_slow_sqlite "-- migrate:up\nWITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000000) SELECT count(*) FROM c;\n\n-- migrate:down\nSELECT 1;\n")
foreach(_dialect pg sqlite)
  set(_dir "${_fixture_root}/verify_slow/${_dialect}")
  _tarnix_write_if_changed("${_dir}/20300101000001_kv.sql" "${_verify_first}")
  _tarnix_write_if_changed("${_dir}/20300101000002_slow.sql" "${_verify_slow_${_dialect}}")
  _tarnix_write_if_changed("${_dir}/20300101000003_after.sql"
    "-- migrate:up\nCREATE TABLE after_slow (id integer);\n\n-- migrate:down\nDROP TABLE after_slow;\n")
endforeach()
tarnix_fixture_program(verify_slow "${_fixture_root}/verify_slow/pg"
  "${_fixture_root}/verify_slow/sqlite")
