# orvelle_library(<name> [SOURCES files...] [DEPS targets...])
# One library per folder: without SOURCES every .cpp and .hpp in the calling folder is taken;
# with SOURCES, each .cpp brings the header of the same name. A folder with no sources yet
# becomes an INTERFACE target so dependants still link.
#
# DEPS are the targets whose headers the library's files include, and nothing else: the
# include check (tests/tools/check_includes.py) fails on an include of an undeclared
# target's header and on a declared product target that nothing includes.
function(orvelle_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES OR "SOURCES" IN_LIST ARG_KEYWORDS_MISSING_VALUES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  endif()
  orvelle_with_headers(sources)
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_include_directories(${name} PUBLIC ${ORVELLE_SOURCE_ROOT})
  else()
    add_library(${name} INTERFACE ${sources})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${ORVELLE_SOURCE_ROOT})
  endif()
  orvelle_layer(${name})
endfunction()

# Adds to the list variable <var> the header beside each of its .cpp files.
function(orvelle_with_headers var)
  set(out ${${var}})
  foreach(source ${${var}})
    if(source MATCHES "^(.*)\\.cpp$")
      if(EXISTS ${CMAKE_MATCH_1}.hpp)
        list(APPEND out ${CMAKE_MATCH_1}.hpp)
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES out)
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# Registers a product target with the include check.
function(orvelle_layer name)
  set_property(GLOBAL APPEND PROPERTY ORVELLE_LAYER_TARGETS ${name})
endfunction()

# Writes <build>/layers.txt: each registered target, its files and the targets it links.
function(orvelle_write_layer_manifest)
  get_property(targets GLOBAL PROPERTY ORVELLE_LAYER_TARGETS)
  set(content "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(links INTERFACE_LINK_LIBRARIES)
    else()
      set(links LINK_LIBRARIES)
    endif()
    string(APPEND content "target\t${t}\t$<TARGET_PROPERTY:${t},SOURCE_DIR>\n"
      "sources\t$<JOIN:$<TARGET_PROPERTY:${t},SOURCES>,\t>\n"
      "deps\t$<JOIN:$<TARGET_PROPERTY:${t},${links}>,\t>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt CONTENT "${content}")
endfunction()
