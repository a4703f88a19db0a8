# What `cmake --install` (and the .deb) puts on a machine: the binary, its
# man page and the bash and zsh completions, each where the shell or `man`
# looks for it without any setup.
include(GNUInstallDirs)

install(TARGETS ostlink RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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
  add_custom_command(OUTPUT ${OSTLINK_MAN}
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"" ${SCDOC} ${OSTLINK_MAN_SOURCE} ${OSTLINK_MAN}
    DEPENDS ${OSTLINK_MAN_SOURCE}
    COMMENT "Building the man page ostlink.1"
    VERBATIM)
  add_custom_target(ostlink_man ALL DEPENDS ${OSTLINK_MAN})
  install(FILES ${OSTLINK_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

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
