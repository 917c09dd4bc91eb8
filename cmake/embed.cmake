# Turns every file below a folder into one generated C++ source that defines
# kivo::assets::files(): the program then needs no files at run time.
#
#   kivo_embed_dir(<dir> <out> [BUILT_BY <output of the step that fills dir>])
#
# Without BUILT_BY the folder's files are listed when CMake runs (and checked
# again at each build); with it, the folder is filled during the build and its
# files are known only then, so the step that fills it is the dependency.
function(kivo_embed_dir dir out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "BUILT_BY" "")
  if(arg_BUILT_BY)
    set(inputs "${arg_BUILT_BY}")
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${dir}/*")
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    COMMENT "Embedding ${dir}")
endfunction()
