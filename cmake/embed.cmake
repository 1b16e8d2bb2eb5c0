# quorvel_embed(<target> <folder>): a static library holding every file below <folder> as an
# entry of the sorted embedded-file table (path, times, SHA-256, bytes via .incbin).
set(QUORVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(quorvel_embed target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  list(FILTER files EXCLUDE REGEX "/(README\\.md|\\.gitkeep)$")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out} -P ${QUORVEL_EMBED_SCRIPT}
    DEPENDS ${files} ${QUORVEL_EMBED_SCRIPT}
    COMMENT "Embedding files of ${folder}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
