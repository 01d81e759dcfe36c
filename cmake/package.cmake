# The Debian package (`make package`, or the `package` target of a release
# tree): the program, its completion scripts and its manual pages, installed
# under /usr. dpkg-shlibdeps adds the shared libraries the binary links to
# Depends.

set(ORVANE_PACKAGE_MAINTAINER "orvane developers <maintainers@orvane.dev>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hand coding tasks to AI agents from a Markdown backlog")
# CPack indents the lines for the control file; keep them under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "orvane keeps a developer's backlog in TODO.md at the root of a git
repository, dispatches a task to an AI coding agent in its own git worktree
and terminal pane, and brings the result back for review, squash-merge or
discard. A per-user daemon serves a live board in the browser and in the
terminal.")
set(CPACK_PACKAGE_CONTACT "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS git)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS tmux)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)
