# Read by cpack before it packs anything. A Debian package installs to /usr
# (its policy leaves /usr/local to the machine's administrator), and the
# install's paths come from the configured prefix: a build for /usr/local
# cannot be packed into /usr after the fact.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR
    "this build installs to ${CPACK_PACKAGING_INSTALL_PREFIX}, and a Debian package installs to "
    "/usr. Make the package with the package preset: 'cmake --workflow --preset package', or "
    "'cmake --preset package', 'cmake --build --preset package' and 'cpack --preset package'.")
endif()
