# wxr_embed_assets(<target> <folder>)
#
# Makes the static library <target> holding every file below <folder> (at any depth,
# found again at every build), each brotli-compressed with its content type, and the
# script hashes of its ".js"/".mjs" files. Link it and include "embedded/<target>.h":
#
#   const wxr::config::AssetTable& wxr::config::embedded::<target>();
#
# <target> must be a C identifier. A missing or empty folder gives an empty table.
function(wxr_embed_assets target folder)
  if(NOT target MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "wxr_embed_assets: ${target} is not a C identifier")
  endif()
  get_filename_component(folder ${folder} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${folder}
       ${folder}/*)
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)

  # The list file changes only when files come or go, which is what makes the
  # generator run again for a removed file: no input is newer then.
  string(JOIN "\n" listing ${files})
  set(list_file ${out}/files.txt)
  set(old "")
  if(EXISTS ${list_file})
    file(READ ${list_file} old)
  endif()
  if(NOT old STREQUAL "${listing}\n")
    file(WRITE ${list_file} "${listing}\n")
  endif()

  list(TRANSFORM files PREPEND ${folder}/ OUTPUT_VARIABLE inputs)
  add_custom_command(
    OUTPUT ${out}/${target}.cpp ${out}/${target}.bin ${out}/include/embedded/${target}.h
    COMMAND wxr_config_gen assets ${folder} ${list_file} ${target} ${out}
    DEPENDS wxr_config_gen ${list_file} ${inputs}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${target}.cpp)
  set_source_files_properties(${out}/${target}.cpp PROPERTIES OBJECT_DEPENDS ${out}/${target}.bin)
  target_include_directories(${target} PUBLIC ${out}/include)
  target_link_libraries(${target} PUBLIC wxr_config)
endfunction()
