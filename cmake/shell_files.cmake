# The completion scripts and manual pages, written by the built program
# itself (`orvane completion <shell>`, `orvane man-pages <dir>`) so they can
# never drift from `orvane help`, and installed where bash-completion, zsh,
# fish and man look for them: under <prefix>/share, bash-completion/completions,
# zsh/vendor-completions (zsh/site-functions outside /usr),
# fish/vendor_completions.d and man/man1.
#
#   orvane_shell_files(TARGET <executable>)
#
# adds the target orvane_shell_files (part of `all`), which lays the files out
# under ${CMAKE_BINARY_DIR}/share as they are installed (so
# `man -l build/release/share/man/man1/orvane.1` works), and the install rules.
# Manual pages are installed gzipped, as Debian ships them.
#
# This file is also the generator: the build runs it with `cmake -P`.

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ORVANE_PROGRAM)
  # Start empty: a page of a command that no longer exists must not linger.
  file(REMOVE_RECURSE "${ORVANE_OUT}")
  set(completions
      "bash|bash-completion/completions/orvane"
      "zsh|zsh/vendor-completions/_orvane"
      "fish|fish/vendor_completions.d/orvane.fish")
  foreach(entry IN LISTS completions)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 shell)
    list(GET entry 1 file)
    get_filename_component(dir "${ORVANE_OUT}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${dir}")
    execute_process(COMMAND "${ORVANE_PROGRAM}" completion ${shell}
                    OUTPUT_FILE "${ORVANE_OUT}/${file}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(man "${ORVANE_OUT}/man/man1")
  execute_process(COMMAND "${ORVANE_PROGRAM}" man-pages "${man}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB pages "${man}/*.1")
  # -n: no name or time stamp inside, so the same pages give the same bytes.
  execute_process(COMMAND gzip -9nkf ${pages} COMMAND_ERROR_IS_FATAL ANY)
  file(TOUCH "${ORVANE_STAMP}")
  return()
endif()

include(GNUInstallDirs)
set(ORVANE_SHELL_FILES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(orvane_shell_files)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  set(out "${CMAKE_BINARY_DIR}/share")
  set(stamp "${CMAKE_BINARY_DIR}/shell_files.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DORVANE_PROGRAM=$<TARGET_FILE:${ARG_TARGET}>"
            "-DORVANE_OUT=${out}" "-DORVANE_STAMP=${stamp}" -P "${ORVANE_SHELL_FILES_SCRIPT}"
    DEPENDS ${ARG_TARGET} "${ORVANE_SHELL_FILES_SCRIPT}"
    COMMENT "Writing completion scripts and manual pages"
    VERBATIM)
  add_custom_target(orvane_shell_files ALL DEPENDS "${stamp}")

  set(data "${CMAKE_INSTALL_DATADIR}")
  install(FILES "${out}/bash-completion/completions/orvane"
          DESTINATION "${data}/bash-completion/completions")
  # zsh reads a package's completions from /usr/share/zsh/vendor-completions
  # but a local install's only from <prefix>/share/zsh/site-functions, so the
  # directory follows the prefix given at install time.
  install(CODE "
    set(zsh_dir site-functions)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(zsh_dir vendor-completions)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${data}/zsh/\${zsh_dir}\" TYPE FILE
         FILES \"${out}/zsh/vendor-completions/_orvane\")")
  install(FILES "${out}/fish/vendor_completions.d/orvane.fish"
          DESTINATION "${data}/fish/vendor_completions.d")
  install(DIRECTORY "${out}/man/man1/" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
          FILES_MATCHING PATTERN "*.1.gz")
endfunction()
