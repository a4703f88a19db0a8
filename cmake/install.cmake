# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` (and the .deb) puts on a machine: the binary, its
# man page and the bash and zsh completions, each where the shell or `man`
# looks for it without any setup.
include(GNUInstallDirs)

# Modes never depend on the umask of whoever installs or packages: files are
# 0644 and the program 0755 by the install rules themselves, and every
# directory the installation creates is made 0755 at its end (CMake asks for
# that mode when it creates one, but the umask still takes bits away).
# Directories that were there before are left as they are.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ostlink_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR}
    ${CMAKE_INSTALL_DATADIR}/bash-completion/completions share/zsh/vendor-completions share/zsh/site-functions)
install(CODE "set(ostlink_install_dirs \"${ostlink_install_dirs}\")")
install(CODE [[
  set(ostlink_new_dirs "")
  foreach(rel IN LISTS ostlink_install_dirs)
    if(IS_ABSOLUTE "${rel}")
      set(dir "$ENV{DESTDIR}${rel}")
    else()
      set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${rel}")
    endif()
    while(NOT EXISTS "${dir}")
      list(APPEND ostlink_new_dirs "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
  endforeach()
]])

install(TARGETS ostlink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The release's date: the newest changelog entry's, or SOURCE_DATE_EPOCH as
# Debian's reproducible builds set it. The man page and the package carry it
# instead of the build's time, so two builds of one commit are the same bytes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(OSTLINK_RELEASE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  file(STRINGS doc/changelog trailers REGEX "^ -- .*  ")
  list(GET trailers 0 trailer)
  string(REGEX REPLACE "^ -- .*>  " "" release_date "${trailer}")
  execute_process(COMMAND date -u -d "${release_date}" +%s OUTPUT_VARIABLE OSTLINK_RELEASE_EPOCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE date_status)
  if(NOT date_status EQUAL 0)
    message(FATAL_ERROR "cannot read the release date of doc/changelog: ${trailer}")
  endif()
endif()

# The man page is written for scdoc and turned into roff here, with the
# version filled in, so the page cannot drift from the release it ships with.
option(OSTLINK_MAN_PAGE "Build and install the ostlink(1) man page (needs scdoc)" ON)
if(OSTLINK_MAN_PAGE)
  find_program(SCDOC scdoc)
  if(NOT SCDOC)
    message(FATAL_ERROR "scdoc is needed for the man page: install it (Debian package scdoc) "
                        "or configure with -DOSTLINK_MAN_PAGE=OFF")
  endif()
  set(OSTLINK_MAN_SOURCE ${PROJECT_BINARY_DIR}/doc/ostlink.1.scd)
  set(OSTLINK_MAN ${PROJECT_BINARY_DIR}/doc/ostlink.1)
  configure_file(doc/ostlink.1.scd ${OSTLINK_MAN_SOURCE} @ONLY)
  # scdoc dates the page by OSTLINK_RELEASE_EPOCH (the release's date, not
  # the build's), so two builds of one release give the same page.
  add_custom_command(OUTPUT ${OSTLINK_MAN}
    COMMAND sh -c "SOURCE_DATE_EPOCH=\"$4\" \"$0\" < \"$1\" > \"$2.scdoc\" && awk -f \"$3\" \"$2.scdoc\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\""
            ${SCDOC} ${OSTLINK_MAN_SOURCE} ${OSTLINK_MAN} ${PROJECT_SOURCE_DIR}/doc/man_fixups.awk
            ${OSTLINK_RELEASE_EPOCH}
    DEPENDS ${OSTLINK_MAN_SOURCE} ${PROJECT_SOURCE_DIR}/doc/man_fixups.awk ${PROJECT_SOURCE_DIR}/doc/changelog
    COMMENT "Building the man page ostlink.1"
    VERBATIM)
  # Installed compressed, as Debian ships man pages; -n keeps the name and time
  # out, so the same page compresses to the same bytes.
  set(OSTLINK_MAN_GZ ${OSTLINK_MAN}.gz)
  add_custom_command(OUTPUT ${OSTLINK_MAN_GZ}
    COMMAND sh -c "gzip -9 -n -c < \"$0\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"" ${OSTLINK_MAN} ${OSTLINK_MAN_GZ}
    DEPENDS ${OSTLINK_MAN}
    VERBATIM)
  add_custom_target(ostlink_man ALL DEPENDS ${OSTLINK_MAN} ${OSTLINK_MAN_GZ})
  install(FILES ${OSTLINK_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The licence and the history, where Debian keeps them for every package:
# doc/copyright names the licences of everything compiled into the binary.
set(OSTLINK_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${OSTLINK_CHANGELOG_GZ}
  COMMAND sh -c "mkdir -p \"$(dirname \"$1\")\" && gzip -9 -n -c < \"$0\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\""
          ${PROJECT_SOURCE_DIR}/doc/changelog ${OSTLINK_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog
  VERBATIM)
add_custom_target(ostlink_changelog ALL DEPENDS ${OSTLINK_CHANGELOG_GZ})
install(FILES doc/copyright ${OSTLINK_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES completions/ostlink.bash RENAME ostlink
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# zsh looks in different places by prefix: Debian's zsh reads vendor-completions
# under /usr and site-functions under /usr/local; Homebrew and other prefixes
# use site-functions. The prefix is only known for sure at install time
# (`cmake --install --prefix`, CPack's staging), so the choice is made there.
set(OSTLINK_ZSH_COMPLETION_DIR "" CACHE STRING
    "Where to install the zsh completion, relative to the prefix (empty: chosen by prefix)")
install(CODE "set(ostlink_zsh_dir \"${OSTLINK_ZSH_COMPLETION_DIR}\")")
install(CODE [[
  if(NOT ostlink_zsh_dir)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(ostlink_zsh_dir "share/zsh/vendor-completions")
    else()
      set(ostlink_zsh_dir "share/zsh/site-functions")
    endif()
  endif()
]])
install(FILES completions/_ostlink DESTINATION "\${ostlink_zsh_dir}")

install(CODE [[
  list(REMOVE_DUPLICATES ostlink_new_dirs)
  foreach(dir IN LISTS ostlink_new_dirs)
    if(IS_DIRECTORY "${dir}")
      file(CHMOD "${dir}" DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
    endif()
  endforeach()
]])
