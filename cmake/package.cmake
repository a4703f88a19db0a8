# `cpack -G DEB` (or `make package`) turns the install rules into
# ostlink_VERSION_ARCH.deb. The libraries' packages come from
# dpkg-shlibdeps, so Depends follows whatever the binary really links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostlink)
set(CPACK_PACKAGE_VENDOR "ostlink")
set(CPACK_PACKAGE_CONTACT "ostlink maintainers <ostlink@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "enroll a phone's SSH key into authorized_keys through a QR code")
set(CPACK_PACKAGE_DESCRIPTION
    "ostlink serve shows a one-shot pairing code as a QR code. The phone running
Ostrel logs in to the host's own sshd with a temporary key that may only run
the forced command 'ostlink exchange', sends its public key, and the host user
approves it; the key is then added to ~/.ssh/authorized_keys.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package carries no debug info; debugging builds come from source.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ssh-keyscan finds the host key; sshd and curl (the public address) are
# usually there but not needed on every host.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-server, curl")

include(CPack)
