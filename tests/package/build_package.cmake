# Builds the Debian package of the release tree TREE of the sources SOURCE
# into TREE/package, configuring the tree as `make build` does when it has
# never been configured. Older packages are removed first, so the tests find
# exactly the one just built.
if(NOT EXISTS "${TREE}/CMakeCache.txt")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${TREE}" -G Ninja
                          -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF COMMAND_ERROR_IS_FATAL ANY)
endif()
file(GLOB old "${TREE}/package/*.deb")
if(old)
  file(REMOVE ${old})
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${TREE}" --target package
                COMMAND_ERROR_IS_FATAL ANY)
