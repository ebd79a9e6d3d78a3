# The recovery word lists travel inside wxr_api: a source generated at build time
# from the committed texts (the generator script make_words.py is never run here).
set(words_dir ${CMAKE_SOURCE_DIR}/engine/api/words)
set(words_cpp ${CMAKE_BINARY_DIR}/generated/rkwords_lists.cpp)
add_custom_command(
  OUTPUT ${words_cpp}
  COMMAND ${CMAKE_COMMAND} -DIN_DIR=${words_dir} -DOUT=${words_cpp} -P ${words_dir}/embed.cmake
  DEPENDS ${words_dir}/id.txt ${words_dir}/en.txt ${words_dir}/embed.cmake
  COMMENT "Embedding the recovery word lists"
  VERBATIM)
target_sources(wxr_api PRIVATE ${words_cpp})
