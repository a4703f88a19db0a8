# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
# Run by CPack on its staging directory before it packs (CPACK_PRE_BUILD_SCRIPTS):
# every directory there is the package's own and is packed with its mode, so
# each is made 0755, including those CPack made itself under the packager's
# umask. Files already carry 0644 or 0755 from the install rules.
file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
