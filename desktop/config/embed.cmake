# wxr_embed_assets(<target> <folder>)
#
# Makes the static library <target> holding every file below <folder> (at any depth),
# each brotli-compressed with its content type, and the script hashes of its
# ".js"/".mjs" files. Link it and include "embedded/<target>.h":
#
#   const wxr::config::AssetTable& wxr::config::embedded::<target>();
#
# <target> must be a C identifier. A missing or empty folder gives an empty table.
#
# The generator runs at every build and reads the folder itself: a file that came, went
# or changed (whatever its date) is in the next build. It rewrites its outputs only when
# their bytes change, so an unchanged folder recompiles nothing.
function(wxr_embed_assets target folder)
  if(NOT target MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "wxr_embed_assets: ${target} is not a C identifier")
  endif()
  get_filename_component(folder ${folder} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)
  set(outputs ${out}/${target}.cpp ${out}/${target}.bin ${out}/include/embedded/${target}.h)
  add_custom_target(${target}_generate
    COMMAND wxr_config_gen assets ${folder} ${target} ${out}
    BYPRODUCTS ${outputs}
    DEPENDS wxr_config_gen
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${target}.cpp)
  add_dependencies(${target} ${target}_generate)
  set_source_files_properties(${out}/${target}.cpp PROPERTIES OBJECT_DEPENDS ${out}/${target}.bin)
  target_include_directories(${target} PUBLIC ${out}/include)
  target_link_libraries(${target} PUBLIC wxr_config)
endfunction()
