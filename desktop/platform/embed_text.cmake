# cmake -DIN=<file> -DOUT=<cpp> -DNAME=<symbol> -P embed_text.cmake
# Writes one C++ function returning the file's text.
file(READ ${IN} text)
file(WRITE ${OUT} "#include <string_view>\nnamespace wxr::platform {\nstd::string_view ${NAME}() {\n  return R\"wxrembed(${text})wxrembed\";\n}\n}  // namespace wxr::platform\n")
