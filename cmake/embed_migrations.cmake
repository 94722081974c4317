# Writes a C++ source that holds every migration of DIR (db/migrations) as text, so that the
# binaries know them without any file at run time. Run at build time:
#   cmake -DDIR=<migrations folder> -DOUTPUT=<source to write> -P embed_migrations.cmake
# A file is named NNNN_name.sql (four digits, then lower-case letters, digits and "_"); the
# numbers run from 0001 without a gap, so that two changes that took the same number, or a
# misnamed file, stop the build instead of being applied in a surprising order.
file(GLOB files RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT files)
set(expected 1)
set(entries "")
foreach(file IN LISTS files)
  if(NOT file MATCHES "^([0-9][0-9][0-9][0-9])_([a-z0-9_]+)\\.sql$")
    message(FATAL_ERROR "${DIR}/${file}: a migration is named NNNN_name.sql (lower-case name)")
  endif()
  set(name ${CMAKE_MATCH_2})
  math(EXPR version "${CMAKE_MATCH_1}" OUTPUT_FORMAT DECIMAL)
  if(NOT version EQUAL expected)
    message(FATAL_ERROR "${DIR}/${file}: expected migration number ${expected} here; numbers "
                        "start at 0001 and have neither gaps nor repeats")
  endif()
  math(EXPR expected "${expected} + 1")
  file(READ ${DIR}/${file} sql)
  if(sql MATCHES "\\)tarnwick_sql\"")
    message(FATAL_ERROR "${DIR}/${file} holds the text that ends the embedded string")
  endif()
  string(APPEND entries "    {${version}, \"${name}\", R\"tarnwick_sql(${sql})tarnwick_sql\"},\n")
endforeach()
if(entries STREQUAL "")
  message(FATAL_ERROR "${DIR} holds no migration")
endif()

set(source "// Made by cmake/embed_migrations.cmake from db/migrations; edits here are lost.
#include \"db/migrations.h\"

namespace tarnwick::db {
namespace {

constexpr Migration kMigrations[] = {
${entries}};

}  // namespace

std::span<const Migration> EmbeddedMigrations() noexcept { return kMigrations; }

}  // namespace tarnwick::db
")
# Written only when it changes, so that an unchanged set rebuilds nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${source}")
