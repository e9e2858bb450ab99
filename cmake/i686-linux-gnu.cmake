# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# Building for 32-bit x86 on a 64-bit x86 host with Debian's i686 cross
# compiler (crossbuild-essential-i386) and i386 libraries installed through
# multiarch. The kernel runs the results itself, so no emulator is needed and
# the sanitizers work.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
