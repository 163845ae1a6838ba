# larkspur_embed(<target> SYMBOL <name> FILE <path>)
# Compiles the bytes of <path> into <target> as
#   extern const std::span<const unsigned char> <name>;
# in namespace larkspur::embedded. The file is read at build time only.
function(larkspur_embed target)
  cmake_parse_arguments(ARG "" "SYMBOL;FILE" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND larkspur-embed "${out}" "${ARG_SYMBOL}" "${ARG_FILE}"
    DEPENDS larkspur-embed "${ARG_FILE}"
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
