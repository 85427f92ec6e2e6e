# The certified digests: the SHA-256 digests of the published built-in and voice files, as
# scripts/certify-models.sh prints them.
#   STILLWEND_BUILTIN_SHA256  "id=hex,id=hex,...": the built-in catalog's files
#   STILLWEND_VOICE_SHA256    "id=hex,id=hex,...": the voice profiles' files
# Entries are separated by ','. A ';' is taken as well (older settings used it), though CMake splits a
# value at ';' wherever it passes one as a list, so ',' is what the script prints. A file without an
# entry never passes the integrity check (fail closed). Each entry is checked here: a mistyped digest
# stops the configure instead of building a release that refuses the file.
#
# stillwend_published_digests(<target>): compiles published_digests.cpp into <target> with the two lists.
# Used by the catalog's library and by the certifying round-trip test's probe program, so both take
# the settings the same way.
set(STILLWEND_BUILTIN_SHA256 "" CACHE STRING "Published SHA-256 digests of the built-in catalog files (id=hex,id=hex,...)")
set(STILLWEND_VOICE_SHA256 "" CACHE STRING "Published SHA-256 digests of the voice files (id=hex,id=hex,...)")

# The value of setting <name> with ',' between its entries, each checked, in <out>.
function(_stillwend_digest_list name out)
  string(REPLACE ";" "," list "${${name}}")
  string(REPLACE "," ";" entries "${list}")
  set(checked)
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" entry)
    if(entry STREQUAL "")
      continue()
    endif()
    if(NOT entry MATCHES "^([A-Za-z0-9._-]+)=([0-9A-Fa-f]+)$")
      message(FATAL_ERROR "${name}: \"${entry}\" is not id=hex (a file id, '=', its SHA-256 in hexadecimal)")
    endif()
    string(LENGTH "${CMAKE_MATCH_2}" digits)
    if(NOT digits EQUAL 64)
      message(FATAL_ERROR "${name}: the digest of ${CMAKE_MATCH_1} has ${digits} hexadecimal digits, not 64")
    endif()
    list(APPEND checked "${entry}")
  endforeach()
  list(JOIN checked "," joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

function(stillwend_published_digests target)
  _stillwend_digest_list(STILLWEND_BUILTIN_SHA256 builtin)
  _stillwend_digest_list(STILLWEND_VOICE_SHA256 voice)
  set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/published_digests.cpp)
  target_sources(${target} PRIVATE ${source})
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_DEFINITIONS
    "STILLWEND_BUILTIN_SHA256=\"${builtin}\";STILLWEND_VOICE_SHA256=\"${voice}\"")
endfunction()
