# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# Cross-compiling with one of Debian's cross toolchains (crossbuild-essential-
# ARCH) against the target's libraries unpacked into a directory of their own
# (scripts/cross-build.sh does both). Included by a small toolchain file that
# first sets:
#   MORVANE_TARGET_GNU_TYPE   the compiler prefix, e.g. arm-linux-gnueabihf
#   MORVANE_TARGET_MULTIARCH  the library directory name, e.g. arm-linux-gnueabihf
#   MORVANE_TARGET_PROCESSOR  e.g. arm
#   MORVANE_TARGET_ROOT       where the target's packages are unpacked
#   MORVANE_TARGET_QEMU       the qemu-user binary that runs target programs
# Tests and build-time helpers run under qemu-user, which finds the target's
# libraries below MORVANE_TARGET_ROOT.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${MORVANE_TARGET_PROCESSOR})
set(CMAKE_C_COMPILER ${MORVANE_TARGET_GNU_TYPE}-gcc)
set(CMAKE_CXX_COMPILER ${MORVANE_TARGET_GNU_TYPE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${MORVANE_TARGET_MULTIARCH})

# libc and libstdc++ come with the cross compiler; GLib and GoogleTest from
# the unpacked packages.
set(CMAKE_FIND_ROOT_PATH ${MORVANE_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# BOTH: a staged install given in CMAKE_PREFIX_PATH is found too.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MORVANE_TARGET_ROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${MORVANE_TARGET_ROOT}/usr/lib/${MORVANE_TARGET_MULTIARCH}/pkgconfig:${MORVANE_TARGET_ROOT}/usr/share/pkgconfig")
# The libraries GLib itself needs are found there too when linking.
set(_morvane_libs
  "${MORVANE_TARGET_ROOT}/lib/${MORVANE_TARGET_MULTIARCH}:${MORVANE_TARGET_ROOT}/usr/lib/${MORVANE_TARGET_MULTIARCH}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_morvane_libs}")
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVANE_TARGET_QEMU} -L ${MORVANE_TARGET_ROOT})
