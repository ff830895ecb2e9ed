# SPDX-License-Identifier: MIT
# Turns a file into a C++ source holding its bytes, so that the executable
# carries its own resources (cmake -DIN=... -DOUT=... -DNAME=... -P embed.cmake).
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}"
"// Generated from ${NAME}'s source file at build time; do not edit.\n"
"#include <cstddef>\n"
"namespace veltra::embedded {\n"
"extern const unsigned char ${NAME}_data[] = {\n${bytes}0x00};\n"
"extern const std::size_t ${NAME}_size = ${size};\n"
"}\n")
