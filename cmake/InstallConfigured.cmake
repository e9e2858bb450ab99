# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# install_configured(TEMPLATE DESTINATION)
#
# Installs TEMPLATE, without its .in, into DESTINATION (relative to the
# prefix, or absolute), configured at install time rather than at configure
# time: the paths in it then follow the prefix given to
# "cmake --install --prefix", and DESTDIR stages it like any other file.
# The template may use @PREFIX@, @VERSION@, @FULL_BINDIR@, @FULL_SBINDIR@, @FULL_LIBEXECDIR@, @PC_LIBDIR@ and
# @PC_INCLUDEDIR@ (the last two as ${prefix}/... for pkg-config).
function(install_configured template destination)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  foreach(dir BINDIR SBINDIR LIBEXECDIR LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(full_${dir} "${CMAKE_INSTALL_${dir}}")
      set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(full_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
      set(pc_${dir} "\\\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  if(IS_ABSOLUTE "${destination}")
    set(target_dir "${destination}")
  else()
    set(target_dir "\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  install(CODE "
    set(PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(VERSION \"${PROJECT_VERSION}\")
    set(FULL_BINDIR \"${full_BINDIR}\")
    set(FULL_SBINDIR \"${full_SBINDIR}\")
    set(FULL_LIBEXECDIR \"${full_LIBEXECDIR}\")
    set(PC_LIBDIR \"${pc_LIBDIR}\")
    set(PC_INCLUDEDIR \"${pc_INCLUDEDIR}\")
    set(out \"\$ENV{DESTDIR}${target_dir}/${name}\")
    message(STATUS \"Installing: \${out}\")
    configure_file(\"${template}\" \"\${out}\" @ONLY)
  ")
endfunction()
