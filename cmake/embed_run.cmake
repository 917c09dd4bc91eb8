# Script mode: writes OUT, which pulls every file below DIR into the program
# with the assembler's .incbin. Each file's digest is written beside it so a
# compiler cache sees a changed file as a changed source.
#
# A file "X.gz" or "X.br" next to a file "X" is X compressed ahead of time
# (ui/build/precompress.js): it is embedded as X's encoded form rather than
# as a file of its own. Each file's entity tag is taken from its digest here,
# so serving never hashes anything.
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(body "// Generated from ${DIR}; do not edit.\n#include \"assets/assets.hpp\"\n\n")
set(table "")
set(i 0)

# Appends the .incbin of DIR/f to body; sets `${var}` to the view expression.
function(kivo_embed_one f var)
  file(SHA256 "${DIR}/${f}" digest)
  file(SIZE "${DIR}/${f}" size)
  string(APPEND body "// ${f} sha256 ${digest}\n")
  string(APPEND body "__asm__(\".section .rodata\\n.balign 16\\n.type kivo_ui_${i}, @object\\nkivo_ui_${i}:\\n.incbin \\\"${DIR}/${f}\\\"\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND body "extern \"C\" const char kivo_ui_${i}[];\n\n")
  set(${var} "std::string_view(kivo_ui_${i}, ${size})" PARENT_SCOPE)
  set(last_digest "${digest}" PARENT_SCOPE)
  math(EXPR next "${i} + 1")
  set(i ${next} PARENT_SCOPE)
  set(body "${body}" PARENT_SCOPE)
endfunction()

foreach(f IN LISTS files)
  if(f MATCHES "\\.(gz|br)$")
    string(REGEX REPLACE "\\.(gz|br)$" "" plain "${f}")
    if(EXISTS "${DIR}/${plain}")
      continue()
    endif()
  endif()
  kivo_embed_one("${f}" data)
  # 128 bits of the digest name the content well enough for caching.
  string(SUBSTRING "${last_digest}" 0 32 tag)
  set(gzip "{}")
  set(brotli "{}")
  if(EXISTS "${DIR}/${f}.gz")
    kivo_embed_one("${f}.gz" gzip)
  endif()
  if(EXISTS "${DIR}/${f}.br")
    kivo_embed_one("${f}.br" brotli)
  endif()
  string(APPEND table "      {\"${f}\", ${data}, \"\\\"${tag}\\\"\", ${gzip}, ${brotli}},\n")
endforeach()
string(APPEND body "namespace kivo::assets {\n\nconst std::vector<File>& files() {\n  static const std::vector<File> all{\n${table}  };\n  return all;\n}\n\n}  // namespace kivo::assets\n")
# An unchanged interface leaves the source as it was (the build system takes
# the output's time into account), so nothing is compiled or linked again.
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
