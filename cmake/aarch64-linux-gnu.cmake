# Cross-compiling for 64-bit Arm with Debian's cross toolchain
# (crossbuild-essential-arm64) and arm64 libraries installed by multiarch.
# Tests and build-time helpers run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's wrapper looks only at the arm64 .pc files.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
find_program(MORVANE_QEMU NAMES qemu-aarch64-static qemu-aarch64)
if(MORVANE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVANE_QEMU})
endif()
