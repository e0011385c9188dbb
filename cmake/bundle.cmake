# Installing the application as a bundle that can update itself: the executable as
# <prefix>/bin/vesk-zarn and, beside it, the bundle marker "vesk-zarn.bundle" and the bundle
# manifest "vesk-zarn.manifest", which lists every entry the installation wrote (the updater
# replaces only a directory that holds nothing else). Both are written only into a directory
# of the application's own: one that is new or empty before the install, or that already
# carries the marker; never into a shared prefix (/, /usr, /usr/local, /opt, the home
# directory, a directory that holds it, or its .local), compared with links and trailing
# slashes resolved. Installed anywhere else the application runs but never updates itself.
# bundle_install.cmake holds the half that runs at install time.

# vz_install_bundle(TARGET <target> | PROGRAM <file>): the install rules of the executable
# and of the bundle files, in this order.
function(vz_install_bundle kind executable)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bundle_install.cmake")
  install(CODE "include(\"${script}\")\nvz_bundle_before_install()")
  if(kind STREQUAL "TARGET")
    install(TARGETS ${executable} RUNTIME DESTINATION bin)
  elseif(kind STREQUAL "PROGRAM")
    install(PROGRAMS ${executable} DESTINATION bin RENAME vesk-zarn)
  else()
    message(FATAL_ERROR "vz_install_bundle: TARGET or PROGRAM, not ${kind}")
  endif()
  install(CODE "vz_bundle_after_install()")
endfunction()
