# ternil_add_tool_bundle(<target> <name> <file-name> <path> [<file-name> <path> ...])
#
# Compiles the given program files into <target> as ":/resource/<file-name>", stored
# uncompressed. Paths may be generator expressions such as $<TARGET_FILE:tgt>, which
# also makes the bundle rebuild when that target changes.
function(ternil_add_tool_bundle target name)
    set(entries "")
    set(depends "")
    set(arguments ${ARGN})
    while(arguments)
        list(POP_FRONT arguments file_name path)
        string(APPEND entries "    <file alias=\"resource/${file_name}\">${path}</file>\n")
        list(APPEND depends "${path}")
    endwhile()

    set(qrc "${CMAKE_CURRENT_BINARY_DIR}/${name}.qrc")
    set(source "${CMAKE_CURRENT_BINARY_DIR}/qrc_${name}.cpp")
    file(GENERATE OUTPUT "${qrc}"
        CONTENT "<RCC>\n  <qresource prefix=\"/\">\n${entries}  </qresource>\n</RCC>\n")
    add_custom_command(OUTPUT "${source}"
        COMMAND Qt5::rcc --name "${name}" --no-compress --output "${source}" "${qrc}"
        DEPENDS "${qrc}" ${depends}
        COMMENT "Bundling tools into ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE "${source}")
endfunction()
