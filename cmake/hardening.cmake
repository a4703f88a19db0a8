# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# The hardening Debian builds its packages with (dpkg-buildflags with
# hardening=+all): fortified libc calls, stack protector and stack-clash
# probes, a position-independent executable, and relocations made read-only
# before main runs. Sanitized builds
# go without it: ASan replaces the same libc calls and checks more.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

option(OSTLINK_HARDEN "Build with the hardening flags Debian uses for its packages" ON)

if(OSTLINK_HARDEN AND NOT OSTLINK_SANITIZE)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(OUTPUT_VARIABLE ostlink_pie_message LANGUAGES CXX)

  # _FORTIFY_SOURCE only works with optimisation; a toolchain may already set
  # it, hence the -U first.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  foreach(flag -fstack-protector-strong -fstack-clash-protection)
    string(MAKE_C_IDENTIFIER "OSTLINK_HAVE${flag}" have)
    check_cxx_compiler_flag(${flag} ${have})
    if(${have})
      add_compile_options(${flag})
    endif()
  endforeach()
  if(NOT APPLE)
    check_linker_flag(CXX "-Wl,-z,relro,-z,now" OSTLINK_HAVE_RELRO_NOW)
    if(OSTLINK_HAVE_RELRO_NOW)
      add_link_options("-Wl,-z,relro,-z,now")
    endif()
  endif()
endif()

