# Lays the bundle's resources out under share/NuvraZiro in the build tree, the way an install
# would, and writes Info.json with the bundle's information keys.
set(NZ_GITHUB_CLIENT_ID "" CACHE STRING "GitHub OAuth app client id written to Info.json")
set(NZ_BUNDLE_VERSION "1" CACHE STRING "Build number (CFBundleVersion)")

file(GLOB_RECURSE NZ_RESOURCE_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/*")
list(FILTER NZ_RESOURCE_FILES EXCLUDE REGEX ".*\\.in$")

set(NZ_RESOURCE_OUTPUTS "")
foreach(src IN LISTS NZ_RESOURCE_FILES)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/resources" "${src}")
  set(dst "${NZ_SHARE_DIR}/${rel}")
  add_custom_command(OUTPUT "${dst}"
    COMMAND ${CMAKE_COMMAND} -E copy "${src}" "${dst}"
    DEPENDS "${src}" VERBATIM)
  list(APPEND NZ_RESOURCE_OUTPUTS "${dst}")
endforeach()

# Info.json keys other pieces add (context digest, ...) are appended through this list of
# "key": value JSON members.
set(NZ_INFO_EXTRA_MEMBERS "" CACHE INTERNAL "")
configure_file("${CMAKE_SOURCE_DIR}/resources/Info.json.in" "${NZ_SHARE_DIR}/Info.json" @ONLY)

add_custom_target(nz_resources ALL DEPENDS ${NZ_RESOURCE_OUTPUTS})
