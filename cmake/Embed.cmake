# tavro_embed(<target> <symbol> <base-dir> <file>...): carries files inside <target> as a
# sorted table of base::EmbeddedFile {path relative to <base-dir> with "/" separators, bytes},
# reachable as `extern const base::EmbeddedFiles <symbol>;` (see src/base/embedded.h).
set(TAVRO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_files.cmake)

function(tavro_embed target symbol base_dir)
  set(files ${ARGN})
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} -DBASE=${base_dir} "-DFILES=${files_arg}" -DOUT=${out}
            -P ${TAVRO_EMBED_SCRIPT}
    DEPENDS ${files} ${TAVRO_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
