# A cross build runs the embedding tools under its emulator (Wine), to which
# the build's files are on the drive Z:.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(LARKSPUR_EMBED_PATH_PREFIX "Z:")
else()
  set(LARKSPUR_EMBED_PATH_PREFIX "")
endif()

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
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:larkspur-embed>
            "${LARKSPUR_EMBED_PATH_PREFIX}${out}" "${ARG_SYMBOL}"
            "${LARKSPUR_EMBED_PATH_PREFIX}${ARG_FILE}"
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
    COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:larkspur-embed-bundle>
            "${LARKSPUR_EMBED_PATH_PREFIX}${out}" "${ARG_SYMBOL}"
            "${LARKSPUR_EMBED_PATH_PREFIX}${ARG_FOLDER}" ${files}
    DEPENDS larkspur-embed-bundle ${files}
    COMMENT "Embedding the page files of ${ARG_FOLDER}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
