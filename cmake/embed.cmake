# Writes OUT: a C++ source defining NAME() as a string_view over the bytes of IN.
# Run as: cmake -DIN=... -DOUT=... -DNAME=... -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n#include \"web/pages.h\"\n\n"
  "namespace veltrane::web {\nnamespace {\nconstexpr char kBytes[] = {${bytes} 0};\n}  // namespace\n"
  "std::string_view ${NAME}() { return {kBytes, ${size}}; }\n}  // namespace veltrane::web\n")
file(RENAME "${OUT}.tmp" "${OUT}")
