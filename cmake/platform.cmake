# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# Sets OSTLINK_PLATFORM_FILES, the suffix of the src/sys/*_<suffix>.cpp files
# to build, from OSTLINK_PLATFORM: empty for the host's own (macos on Apple,
# linux elsewhere), or macos-like, which builds the macOS files on Linux for
# the tests (OSTLINK_MACOS_LIKE is then ON).
set(OSTLINK_MACOS_LIKE OFF)
if(NOT OSTLINK_PLATFORM)
  if(APPLE)
    set(OSTLINK_PLATFORM_FILES macos)
  else()
    set(OSTLINK_PLATFORM_FILES linux)
  endif()
elseif(OSTLINK_PLATFORM STREQUAL "macos-like")
  set(OSTLINK_PLATFORM_FILES macos)
  set(OSTLINK_MACOS_LIKE ON)
else()
  message(FATAL_ERROR "OSTLINK_PLATFORM is empty or macos-like, not '${OSTLINK_PLATFORM}'")
endif()
