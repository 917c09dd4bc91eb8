# Turns every file below a folder into one generated C++ source that defines
# kivo::assets::files(): the program then needs no files at run time.
function(kivo_embed_dir dir out)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${dir}/*")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${dir}")
endfunction()
