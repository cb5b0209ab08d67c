# The format and format-check targets' work: clang-format over the C++ files of src/, sim/,
# tests/ and bench/ that git tracks (so that build trees and scratch files are left alone), in the
# style of the repository's .clang-format.
#
#   cmake -DCLANG_FORMAT=PATH -DSOURCE_DIR=DIR -DMODE=check|fix -P clang_format.cmake
#
# MODE=check changes nothing and fails, after clang-format's own lines naming each place, when a
# file is not formatted; MODE=fix rewrites the files in place. Outside a git checkout (a source
# tarball) every C++ file of those folders is taken.
cmake_minimum_required(VERSION 3.25)

foreach(variable CLANG_FORMAT SOURCE_DIR MODE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "clang_format.cmake: -D${variable}=... is missing")
  endif()
endforeach()
if(NOT MODE MATCHES "^(check|fix)$")
  message(FATAL_ERROR "clang_format.cmake: MODE is check or fix, not '${MODE}'")
endif()

set(folders src sim tests bench)
set(pathspecs)
foreach(folder IN LISTS folders)
  list(APPEND pathspecs "${folder}/*.cpp" "${folder}/*.h")
endforeach()

find_program(GIT_PROGRAM git)
set(files)
if(GIT_PROGRAM)
  # A pathspec's * matches across folders, so src/*.cpp takes src/base/fd.cpp too.
  execute_process(COMMAND ${GIT_PROGRAM} ls-files -- ${pathspecs}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE git_status OUTPUT_VARIABLE tracked ERROR_QUIET)
  if(git_status EQUAL 0)
    string(REPLACE "\n" ";" files "${tracked}")
    list(FILTER files EXCLUDE REGEX "^$")
  endif()
endif()
if(NOT files)
  list(TRANSFORM pathspecs PREPEND "${SOURCE_DIR}/" OUTPUT_VARIABLE globs)
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false ${globs})
endif()
if(NOT files)
  message(FATAL_ERROR "clang_format.cmake: no C++ files in ${SOURCE_DIR}/{src,sim,tests,bench}")
endif()
list(LENGTH files count)

if(MODE STREQUAL "check")
  execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE format_status)
  if(NOT format_status EQUAL 0)
    message(FATAL_ERROR "Some of the ${count} C++ files are not formatted as .clang-format says "
      "(the lines above name them): the format target rewrites them "
      "(cmake --build --preset dev --target format)")
  endif()
  message(STATUS "The ${count} C++ files of src/, sim/, tests/ and bench/ are formatted")
else()
  execute_process(COMMAND ${CLANG_FORMAT} -i ${files}
    WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE format_status)
  if(NOT format_status EQUAL 0)
    message(FATAL_ERROR "clang-format failed (status ${format_status})")
  endif()
  message(STATUS "Formatted the ${count} C++ files of src/, sim/, tests/ and bench/")
endif()
