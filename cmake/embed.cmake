# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# cmake -DINPUT=file -DOUTPUT=file.c -DNAME=symbol -P embed.cmake: the file's
# bytes as a C array ending in a NUL, so that a text file of the tree is
# built into the binary as one string.
file(READ "${INPUT}" bytes HEX)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${bytes}")
file(WRITE "${OUTPUT}" "const char ${NAME}[] = {${bytes}0x00};\n")
