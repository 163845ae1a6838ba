# The launcher window's page, put together in the build tree from
#   - the files of ui/ as written (index.html, js/, css/style.css),
#   - css/framework.css: Bulma from node_modules (pinned by package-lock.json),
#     built with its settings in ui/css/framework.scss,
#   - css/font/ImpressBT.ttf: the display font from its Debian package,
#   - img/logo.png and img/background.jpg: drawn by tools/artwork,
#   - licenses/: the notices that must travel with the font and the framework.
# Nothing third-party is kept in the repository; scripts/setup.sh installs it.
#
#   LARKSPUR_PAGE_DIR     the assembled folder (the browser tests load it)
#   larkspur-page         the target that assembles it
#   larkspur_embed_page(<target> SYMBOL <name> [ICON_SYMBOL <name>])
#     compiles the assembled page into <target> as a shell::AssetBundle, and
#     the window icon (the logo's emblem, a PNG) as a byte span.

set(LARKSPUR_PAGE_DIR "${CMAKE_BINARY_DIR}/page")
set(LARKSPUR_ARTWORK_DIR "${CMAKE_BINARY_DIR}/artwork")
set(LARKSPUR_WINDOW_ICON "${LARKSPUR_ARTWORK_DIR}/icon.png")

set(_page_source "${PROJECT_SOURCE_DIR}/ui")
set(_node_modules "${PROJECT_SOURCE_DIR}/node_modules")
set(_setup_hint "run scripts/setup.sh, which installs it")

find_program(LARKSPUR_NODE node REQUIRED)
# Pillow comes as Debian's python3-pil, which belongs to the system Python.
find_program(LARKSPUR_ARTWORK_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND "${LARKSPUR_ARTWORK_PYTHON}" -c "import PIL.ImageFont"
                RESULT_VARIABLE _pillow_missing OUTPUT_QUIET ERROR_QUIET)
if(_pillow_missing)
  message(FATAL_ERROR "The artwork script needs Pillow (python3-pil): ${_setup_hint}")
endif()
foreach(_package bulma sass)
  if(NOT EXISTS "${_node_modules}/${_package}/package.json")
    message(FATAL_ERROR "The page needs the npm package ${_package}: ${_setup_hint}")
  endif()
endforeach()
find_file(LARKSPUR_DISPLAY_FONT LeckerliOne-Regular.ttf
          PATHS /usr/share/fonts/truetype/leckerli-one NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT LARKSPUR_DISPLAY_FONT)
  message(FATAL_ERROR "The page's display font (fonts-leckerli-one) is missing: ${_setup_hint}")
endif()
set(_font_license /usr/share/doc/fonts-leckerli-one/copyright)

set(LARKSPUR_PAGE_FILES "")

# _page_output(<path in the page> COMMAND <command...> DEPENDS <files...>)
macro(_page_output path)
  cmake_parse_arguments(_OUT "" "" "COMMAND;DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT "${LARKSPUR_PAGE_DIR}/${path}"
    COMMAND ${_OUT_COMMAND}
    DEPENDS ${_OUT_DEPENDS}
    COMMENT "Page: ${path}"
    VERBATIM)
  list(APPEND LARKSPUR_PAGE_FILES "${LARKSPUR_PAGE_DIR}/${path}")
endmacro()

macro(_page_copy path from)
  _page_output("${path}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${from}" "${LARKSPUR_PAGE_DIR}/${path}"
    DEPENDS "${from}")
endmacro()

# The page's own files. Style sources (.scss) are built, not served.
file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
     RELATIVE "${_page_source}" "${_page_source}/*")
list(FILTER _page_sources EXCLUDE REGEX "\\.scss$")
list(SORT _page_sources)
foreach(_file IN LISTS _page_sources)
  _page_copy("${_file}" "${_page_source}/${_file}")
endforeach()

_page_output(css/framework.css
  COMMAND "${LARKSPUR_NODE}" "${_node_modules}/sass/sass.js"
          --no-source-map --no-charset --style=compressed
          --quiet-deps --silence-deprecation=import
          "--load-path=${_node_modules}"
          "${_page_source}/css/framework.scss" "${LARKSPUR_PAGE_DIR}/css/framework.css"
  DEPENDS "${_page_source}/css/framework.scss"
          "${_node_modules}/bulma/package.json" "${_node_modules}/sass/package.json")

_page_copy(css/font/ImpressBT.ttf "${LARKSPUR_DISPLAY_FONT}")
_page_copy(licenses/ImpressBT.txt "${_font_license}")
_page_copy(licenses/framework.txt "${_node_modules}/bulma/LICENSE")

# The desktop icon in the hicolor theme's sizes, for `cmake --install`.
set(LARKSPUR_ICON_THEME_SIZES 16 24 32 48 64 128 256)
set(LARKSPUR_ICON_THEME_FILES "")
foreach(_size IN LISTS LARKSPUR_ICON_THEME_SIZES)
  list(APPEND LARKSPUR_ICON_THEME_FILES "${LARKSPUR_ARTWORK_DIR}/hicolor/${_size}x${_size}.png")
endforeach()

set(_artwork_script "${PROJECT_SOURCE_DIR}/tools/artwork/make_artwork.py")
add_custom_command(
  OUTPUT "${LARKSPUR_ARTWORK_DIR}/logo.png" "${LARKSPUR_ARTWORK_DIR}/background.jpg"
         "${LARKSPUR_WINDOW_ICON}" ${LARKSPUR_ICON_THEME_FILES}
  COMMAND "${LARKSPUR_ARTWORK_PYTHON}" "${_artwork_script}"
          "${LARKSPUR_DISPLAY_FONT}" "${LARKSPUR_ARTWORK_DIR}"
  DEPENDS "${_artwork_script}" "${LARKSPUR_DISPLAY_FONT}"
  COMMENT "Drawing the logo, the window icon and the background tile"
  VERBATIM)
_page_copy(img/logo.png "${LARKSPUR_ARTWORK_DIR}/logo.png")
_page_copy(img/background.jpg "${LARKSPUR_ARTWORK_DIR}/background.jpg")

add_custom_target(larkspur-page ALL DEPENDS ${LARKSPUR_PAGE_FILES} "${LARKSPUR_WINDOW_ICON}"
                                           ${LARKSPUR_ICON_THEME_FILES})

function(larkspur_embed_page target)
  cmake_parse_arguments(ARG "" "SYMBOL;ICON_SYMBOL" "" ${ARGN})
  larkspur_embedded_source(out ${ARG_SYMBOL})
  add_custom_command(
    OUTPUT "${out}"
    COMMAND larkspur-embed-bundle "${out}" "${ARG_SYMBOL}" "${LARKSPUR_PAGE_DIR}"
            ${LARKSPUR_PAGE_FILES}
    DEPENDS larkspur-embed-bundle larkspur-page ${LARKSPUR_PAGE_FILES}
    COMMENT "Embedding the launcher's page"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  if(ARG_ICON_SYMBOL)
    larkspur_embedded_source(icon ${ARG_ICON_SYMBOL})
    add_custom_command(
      OUTPUT "${icon}"
      COMMAND larkspur-embed "${icon}" "${ARG_ICON_SYMBOL}" "${LARKSPUR_WINDOW_ICON}"
      DEPENDS larkspur-embed larkspur-page "${LARKSPUR_WINDOW_ICON}"
      COMMENT "Embedding the window icon"
      VERBATIM)
    target_sources(${target} PRIVATE "${icon}")
  endif()
endfunction()
