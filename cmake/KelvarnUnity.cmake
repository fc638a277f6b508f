# Unity builds: a target's sources are compiled in batches of up to KELVARN_UNITY_BATCH, so the
# heavy headers are parsed once per batch instead of once per file.
#
# Our sources keep their helpers in anonymous namespaces under short common names (log(),
# MODE_CODE, a fixture struct), which clash once two such files share a batch. Rather than rename
# them, the batches are formed so that no two files in one batch define the same name at
# namespace scope: each file's names are read from its unindented lines (clang-format indents
# everything inside a class or function), and a file joins the first batch with room and no name
# in common. A file's using-directives and the headers beside it reach the files after it in a
# batch, so only files with the same directives and such headers share one. A file added later
# finds a batch by the same rule, so adding a file does not make others clash.
# KELVARN_UNITY=OFF compiles every file on its own.

# The names a source file defines or declares at namespace scope (with the aliases and
# using-declarations that may repeat), and what it brings into scope for the files after it.
function(_kelvarn_unity_names file out_names out_aliases out_usings)
  file(STRINGS ${file} _lines REGEX "^([A-Za-z_[]|#define |#include \"[^/\"]+\")")
  set(_names)
  set(_aliases)
  set(_usings)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^#include \"([^/\"]+)\"")
      # A header beside the file (a test folder's fixture) may declare names that change what
      # the files after it mean, such as a nested namespace that hides an outer one.
      list(APPEND _usings "include:${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^using namespace ([A-Za-z0-9_:]+)")
      # Literal operators are safe to share.
      if(NOT CMAKE_MATCH_1 MATCHES "literals$")
        list(APPEND _usings ${CMAKE_MATCH_1})
      endif()
    elseif(_line MATCHES "^(namespace|extern \"C\"|template|static_assert|TEST|TYPED_TEST|INSTANTIATE|REGISTER)")
    elseif(_line MATCHES "^#define ([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND _names "#${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^(struct|class|union|enum|enum class|enum struct) +([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND _names ${CMAKE_MATCH_2})
    elseif(_line MATCHES "^using +([A-Za-z0-9_:]*::([A-Za-z_][A-Za-z0-9_]*)) *;")
      # A using-declaration reaches the files after it, like a definition of that name.
      list(APPEND _names ${CMAKE_MATCH_2})
      list(APPEND _aliases "${CMAKE_MATCH_2}=using:${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^using +([A-Za-z_][A-Za-z0-9_]*) *= *([^;]*)")
      # The same alias of the same type may be declared twice.
      list(APPEND _names ${CMAKE_MATCH_1})
      string(REPLACE " " "" _type "${CMAKE_MATCH_2}")
      list(APPEND _aliases "${CMAKE_MATCH_1}=${_type}")
    elseif(_line MATCHES "^[^(={;]*[^A-Za-z0-9_:(={;]([A-Za-z_][A-Za-z0-9_]*) *[(={;[]")
      list(APPEND _names ${CMAKE_MATCH_1})
    elseif(_line MATCHES "^([a-z_][A-Za-z0-9_]*) *\\(")
      # A function whose return type sits on the line above.
      list(APPEND _names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _names)
  list(REMOVE_DUPLICATES _usings)
  list(SORT _usings)
  set(${out_names} ${_names} PARENT_SCOPE)
  set(${out_aliases} "${_aliases}" PARENT_SCOPE)
  set(${out_usings} "${_usings}" PARENT_SCOPE)
endfunction()

function(kelvarn_unity target)
  if(NOT KELVARN_UNITY)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_files)
  foreach(_source IN LISTS _sources)
    if(_source MATCHES "\\.cpp$")
      cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND _files ${_source})
    endif()
  endforeach()
  list(LENGTH _files _count)
  if(_count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(_batches 0)
  foreach(_file IN LISTS _files)
    _kelvarn_unity_names(${_file} _names _aliases _usings)
    set(_chosen -1)
    set(_index 0)
    while(_index LESS _batches AND _chosen EQUAL -1)
      if(_size_${_index} LESS KELVARN_UNITY_BATCH AND "${_usings_${_index}}" STREQUAL "${_usings}")
        set(_clash FALSE)
        foreach(_name IN LISTS _names)
          if(_name IN_LIST _names_${_index})
            set(_alias ${_aliases})
            list(FILTER _alias INCLUDE REGEX "^${_name}=")
            if(NOT _alias OR NOT _alias IN_LIST _aliases_${_index})
              set(_clash TRUE)
              break()
            endif()
          endif()
        endforeach()
        if(NOT _clash)
          set(_chosen ${_index})
        endif()
      endif()
      math(EXPR _index "${_index} + 1")
    endwhile()
    if(_chosen EQUAL -1)
      set(_chosen ${_batches})
      math(EXPR _batches "${_batches} + 1")
      set(_size_${_chosen} 0)
      set(_names_${_chosen})
      set(_aliases_${_chosen})
      set(_usings_${_chosen} "${_usings}")
    endif()
    math(EXPR _size_${_chosen} "${_size_${_chosen}} + 1")
    list(APPEND _names_${_chosen} ${_names})
    list(APPEND _aliases_${_chosen} ${_aliases})
    set_source_files_properties(${_file} TARGET_DIRECTORY ${target} PROPERTIES
      UNITY_GROUP "${target}_${_chosen}")
  endforeach()
endfunction()
