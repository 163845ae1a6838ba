# larkspur_embedded_source(<variable> <symbol>)
# The generated source that defines <symbol>, in the current binary folder's
# embedded/. The folder is made now: Ninja makes an output's folder itself,
# Make and the other generators do not.
function(larkspur_embedded_source variable symbol)
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  set(${variable} "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp" PARENT_SCOPE)
endfunction()

# larkspur_embed(<target> SYMBOL <name> FILE <path>)
# Compiles the bytes of <path> into <target> as
#   extern const std::span<const unsigned char> <name>;
# in namespace larkspur::embedded. The file is read at build time only.
function(larkspur_embed target)
  cmake_parse_arguments(ARG "" "SYMBOL;FILE" "" ${ARGN})
  larkspur_embedded_source(out ${ARG_SYMBOL})
  add_custom_command(
    OUTPUT "${out}"
    COMMAND larkspur-embed "${out}" "${ARG_SYMBOL}" "${ARG_FILE}"
    DEPENDS larkspur-embed "${ARG_FILE}"
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# larkspur_embed_bundle(<target> SYMBOL <name> FOLDER <dir>)
# Compiles every file below <dir> into <target> as
#   extern const shell::AssetBundle <name>;
# in namespace larkspur::embedded, each file compressed, served under its path
# relative to <dir>.
function(larkspur_embed_bundle target)
  cmake_parse_arguments(ARG "" "SYMBOL;FOLDER" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_FOLDER}/*")
  list(SORT files)
  larkspur_embedded_source(out ${ARG_SYMBOL})
  add_custom_command(
    OUTPUT "${out}"
    COMMAND larkspur-embed-bundle "${out}" "${ARG_SYMBOL}" "${ARG_FOLDER}" ${files}
    DEPENDS larkspur-embed-bundle ${files}
    COMMENT "Embedding the page files of ${ARG_FOLDER}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
