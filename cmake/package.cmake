# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# `cpack -G DEB` (or `make package`) turns the install rules into
# ostlink_VERSION_ARCH.deb. The libraries' packages come from
# dpkg-shlibdeps, so Depends follows whatever the binary really links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostlink)
set(CPACK_PACKAGE_VENDOR "ostlink")
# The Maintainer field: whoever builds the package answers for it. Debian's
# tools take the packager from DEBFULLNAME and DEBEMAIL, and so does this
# default; -DOSTLINK_MAINTAINER="Name <address>" sets it outright.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(ostlink_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(ostlink_default_maintainer "The ostlink authors <ostlink-maintainers@example.org>")
endif()
set(OSTLINK_MAINTAINER "${ostlink_default_maintainer}" CACHE STRING
    "The package's Maintainer field, as \"Name <address>\"")
if(NOT OSTLINK_MAINTAINER MATCHES "^[^<>]*[^ <>] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "OSTLINK_MAINTAINER must read \"Name <address>\", not \"${OSTLINK_MAINTAINER}\"")
endif()
set(CPACK_PACKAGE_CONTACT "${OSTLINK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "enroll a phone's SSH key into authorized_keys through a QR code")
set(CPACK_PACKAGE_DESCRIPTION
    "ostlink serve shows a one-shot pairing code as a QR code. The phone running
Ostrel logs in to the host's own sshd with a temporary key that may only run
the forced command 'ostlink exchange', sends its public key, and the host user
approves it; the key is then added to ~/.ssh/authorized_keys.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package carries no debug info; debugging builds come from source.
set(CPACK_STRIP_FILES ON)
# Modes in the package never depend on the packager's umask: directories
# 0755 (files and the program take theirs from the install rules), and the
# control files as Debian policy has them.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_modes.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ssh-keyscan finds the host key; sshd and curl (the public address) are
# usually there but not needed on every host.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-server, curl")

# cpack runs this for each package it makes: the files in it are dated by the
# release, not by when cpack ran (a date set from outside is left as it is).
set(OSTLINK_CPACK_PROJECT_CONFIG ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
file(WRITE ${OSTLINK_CPACK_PROJECT_CONFIG}
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} \"${OSTLINK_RELEASE_EPOCH}\")\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${OSTLINK_CPACK_PROJECT_CONFIG})
include(CPack)
