# Builds text resources into the program: each file becomes a function returning
# its bytes as a std::string_view, regenerated whenever the file changes.
set(QVX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(qvx_embed_file target file function)
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${function}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DFUNCTION=${function}
            -P ${QVX_EMBED_SCRIPT}
    DEPENDS ${file} ${QVX_EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

qvx_embed_file(qvx_client ${PROJECT_SOURCE_DIR}/resources/locales/ru.ftl qvx_embedded_ru_ftl)
