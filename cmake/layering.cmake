# The include layering: cmake/layering.txt says which code may include which. Every build checks
# it (the check is part of ALL and the core library waits for it), and each core folder's object
# library links the folders its row names.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORBELINE_LAYERING_TABLE ${PROJECT_SOURCE_DIR}/cmake/layering.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORBELINE_LAYERING_TABLE})

set(ORBELINE_LAYERING_STAMP ${PROJECT_BINARY_DIR}/layering.stamp)
add_custom_command(
  OUTPUT ${ORBELINE_LAYERING_STAMP}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layering.py
          ${PROJECT_SOURCE_DIR} ${ORBELINE_LAYERING_TABLE} ${ORBELINE_LAYERING_STAMP}
  DEPFILE ${ORBELINE_LAYERING_STAMP}.d
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/check_layering.py ${ORBELINE_LAYERING_TABLE}
  COMMENT "Checking includes against cmake/layering.txt"
  VERBATIM)
add_custom_target(orbeline_layering_check ALL DEPENDS ${ORBELINE_LAYERING_STAMP})

# The folders below core/src that core/src/<folder>/ may include, from its row of the table.
function(orbeline_core_folder_deps folder out)
  file(STRINGS ${ORBELINE_LAYERING_TABLE} rows REGEX "^core/src/${folder}/[ \t]+may[ \t]+include")
  if(NOT rows)
    message(FATAL_ERROR "core/src/${folder}/ has no 'may include' row in cmake/layering.txt")
  endif()
  string(REGEX REPLACE "#.*" "" rows "${rows}")
  string(REGEX MATCHALL "core/src/[^/ \t]+/" prefixes "${rows}")
  set(deps)
  foreach(prefix IN LISTS prefixes)
    string(REGEX REPLACE "^core/src/([^/]+)/$" "\\1" dep "${prefix}")
    if(NOT dep STREQUAL folder)
      list(APPEND deps ${dep})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()
