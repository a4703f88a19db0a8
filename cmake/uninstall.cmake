# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# `make uninstall`: removes what `cmake --install` of the build OSTLINK_BUILD
# puts under OSTLINK_PREFIX (and DESTDIR, as at install time), and nothing
# else. What that is comes from installing the same build into a scratch
# directory, so the list is right even after `make package` or a second
# install has replaced install_manifest.txt. Of the directories, only the
# package's own (share/doc/ostlink) goes, once empty: bin/, man1/ and the
# completion directories are shared with other programs.
#   cmake -DOSTLINK_BUILD=build-release -DOSTLINK_PREFIX=/usr/local -P cmake/uninstall.cmake
if(NOT OSTLINK_BUILD OR NOT OSTLINK_PREFIX)
  message(FATAL_ERROR "usage: cmake -DOSTLINK_BUILD=DIR -DOSTLINK_PREFIX=PREFIX -P cmake/uninstall.cmake")
endif()
if(NOT EXISTS "${OSTLINK_BUILD}/cmake_install.cmake")
  message(FATAL_ERROR "${OSTLINK_BUILD} is no configured build: nothing to uninstall from it")
endif()
get_filename_component(prefix "${OSTLINK_PREFIX}" ABSOLUTE)
get_filename_component(build "${OSTLINK_BUILD}" ABSOLUTE)
set(destdir "$ENV{DESTDIR}")

string(RANDOM LENGTH 12 tag)
set(scratch "${build}/uninstall-${tag}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${scratch}
                        ${CMAKE_COMMAND} --install ${build} --prefix ${prefix}
                OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "cannot list what the build in ${OSTLINK_BUILD} installs")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${scratch}" "${scratch}/*")
file(GLOB_RECURSE dirs LIST_DIRECTORIES true RELATIVE "${scratch}" "${scratch}/*")
file(REMOVE_RECURSE "${scratch}")
foreach(rel IN LISTS files)
  set(path "${destdir}/${rel}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()
foreach(rel IN LISTS dirs)
  get_filename_component(name "${rel}" NAME)
  set(path "${destdir}/${rel}")
  if(name STREQUAL "ostlink" AND IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(GLOB left "${path}/*" "${path}/.*")
    if(NOT left)
      message(STATUS "Removing: ${path}/")
      file(REMOVE_RECURSE "${path}")
    endif()
  endif()
endforeach()
