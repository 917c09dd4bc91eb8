# Decides which web interface the program embeds and, when it is built from
# ui/, makes that a build step with its inputs and outputs declared, so a
# build with nothing changed runs neither Vite nor the embedding again.
#
# In order of preference:
#   KIVO_UI_PREBUILT set   that folder, taken as built (the sanitizer builds
#                          of the test run share the main build's);
#   ui/node_modules there  Vite builds ui/ into <build>/ui-dist whenever a
#                          source of the interface changes;
#   ui/dist/index.html     a folder built by `npm run build` (the source tree
#                          of the Debian package carries one, no node_modules);
#   otherwise              a small placeholder page.
#
# Sets kivo_ui_sources to the generated C++ source to compile into kivo_core.

set(KIVO_UI_PREBUILT "" CACHE PATH "Folder of a web interface built beforehand (empty: build ui/)")
# Build folders configured before the interface became a build step hold
# ui/dist here; it would be embedded however old it is.
unset(KIVO_UI_DIR CACHE)

set(kivo_ui_src "${CMAKE_SOURCE_DIR}/ui")
set(kivo_ui_generated "${CMAKE_BINARY_DIR}/generated/ui_files.cpp")
find_program(KIVO_NODE node)
set(kivo_vite "${kivo_ui_src}/node_modules/vite/bin/vite.js")

include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

if(KIVO_UI_PREBUILT)
  if(NOT EXISTS "${KIVO_UI_PREBUILT}/index.html")
    message(FATAL_ERROR "KIVO_UI_PREBUILT: no index.html in ${KIVO_UI_PREBUILT}")
  endif()
  message(STATUS "Web interface: ${KIVO_UI_PREBUILT}, built beforehand")
  kivo_embed_dir("${KIVO_UI_PREBUILT}" "${kivo_ui_generated}")
elseif(KIVO_NODE AND EXISTS "${kivo_vite}")
  set(kivo_ui_out "${CMAKE_BINARY_DIR}/ui-dist")
  message(STATUS "Web interface: built from ui/ into ${kivo_ui_out}")
  # Everything the interface's build reads. The globs are checked again at
  # each build, so a new file under ui/src is seen without a manual cmake run.
  file(GLOB_RECURSE kivo_ui_inputs CONFIGURE_DEPENDS
    "${kivo_ui_src}/src/*" "${kivo_ui_src}/public/*" "${kivo_ui_src}/build/*.js")
  list(APPEND kivo_ui_inputs
    "${kivo_ui_src}/index.html" "${kivo_ui_src}/vite.config.js" "${kivo_ui_src}/package.json")
  # `npm ci` rewrites this file: new packages rebuild the interface.
  if(EXISTS "${kivo_ui_src}/node_modules/.package-lock.json")
    list(APPEND kivo_ui_inputs "${kivo_ui_src}/node_modules/.package-lock.json")
  endif()
  # Vite names its files by their content, so the folder's list is known
  # only after the run: a stamp beside it stands for the whole folder. It is
  # touched last, so a failed run leaves it old and runs again next time.
  set(kivo_ui_stamp "${CMAKE_BINARY_DIR}/ui-dist.stamp")
  add_custom_command(
    OUTPUT "${kivo_ui_stamp}"
    COMMAND "${KIVO_NODE}" "${kivo_vite}" build --logLevel warn --outDir "${kivo_ui_out}" --emptyOutDir
    COMMAND "${KIVO_NODE}" build/precompress.js "${kivo_ui_out}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${kivo_ui_stamp}"
    WORKING_DIRECTORY "${kivo_ui_src}"
    DEPENDS ${kivo_ui_inputs}
    COMMENT "Building the web interface"
    VERBATIM)
  kivo_embed_dir("${kivo_ui_out}" "${kivo_ui_generated}" BUILT_BY "${kivo_ui_stamp}")
elseif(EXISTS "${kivo_ui_src}/dist/index.html")
  message(STATUS "Web interface: ui/dist, built beforehand")
  kivo_embed_dir("${kivo_ui_src}/dist" "${kivo_ui_generated}")
else()
  message(STATUS "Web interface: not built (no node or ui/node_modules), a placeholder page")
  kivo_embed_dir("${CMAKE_SOURCE_DIR}/src/assets/placeholder" "${kivo_ui_generated}")
endif()
set(kivo_ui_sources "${kivo_ui_generated}")
