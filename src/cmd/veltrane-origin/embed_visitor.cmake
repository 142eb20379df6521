# Writes OUT: a C++ source with the visitor page's files (FILES, "|"-separated names
# below DIR) as a table of VisitorFile records.
# Run as: cmake -DDIR=... -DFILES=a|b -DOUT=... -P embed_visitor.cmake
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(table "")
set(n 0)
foreach(name IN LISTS files)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND arrays "constexpr char k${n}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", \"${type}\", {k${n}, ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
  "// Generated from ${DIR}; do not edit.\n#include \"cmd/veltrane-origin/pages.h\"\n\n"
  "namespace veltrane::origin {\nnamespace {\n${arrays}constexpr VisitorFile kFiles[] = {\n${table}};\n}  // namespace\n"
  "std::span<const VisitorFile> VisitorFiles() { return kFiles; }\n}  // namespace veltrane::origin\n")
file(RENAME "${OUT}.tmp" "${OUT}")
