# Lays the bundle's resources out under share/NuvraZiro in the build tree, the way an install
# would, and writes Info.json with the bundle's information keys.
set(NZ_GITHUB_CLIENT_ID "" CACHE STRING "GitHub OAuth app client id written to Info.json")
set(NZ_BUNDLE_VERSION "1" CACHE STRING "Build number (CFBundleVersion)")

file(GLOB_RECURSE NZ_RESOURCE_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/*")
list(FILTER NZ_RESOURCE_FILES EXCLUDE REGEX ".*\\.in$")

set(NZ_RESOURCE_OUTPUTS "")
foreach(src IN LISTS NZ_RESOURCE_FILES)
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}/resources" "${src}")
  # The runtime build context is copied as one tree (below), so that a file removed from it
  # does not linger in the bundle and fail the context's own integrity check.
  if(rel MATCHES "^ContainerRuntime/")
    continue()
  endif()
  set(dst "${NZ_SHARE_DIR}/${rel}")
  add_custom_command(OUTPUT "${dst}"
    COMMAND ${CMAKE_COMMAND} -E copy "${src}" "${dst}"
    DEPENDS "${src}" VERBATIM)
  list(APPEND NZ_RESOURCE_OUTPUTS "${dst}")
endforeach()

# Runtime build context: copied whole; its digest, taken from its integrity manifest (which
# scripts/support/write-runtime-manifest writes), names the runtime image the app installs.
set(NZ_RUNTIME_CONTEXT_SOURCE "${CMAKE_SOURCE_DIR}/resources/ContainerRuntime")
set(NZ_RUNTIME_CONTEXT_MANIFEST "${NZ_RUNTIME_CONTEXT_SOURCE}/ContainerRuntime.MANIFEST.sha256")
file(GLOB_RECURSE NZ_RUNTIME_CONTEXT_FILES CONFIGURE_DEPENDS "${NZ_RUNTIME_CONTEXT_SOURCE}/*")
file(SHA256 "${NZ_RUNTIME_CONTEXT_MANIFEST}" NZ_RUNTIME_CONTEXT_SHA256)
set(NZ_RUNTIME_CONTEXT_DIGEST "sha256:${NZ_RUNTIME_CONTEXT_SHA256}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NZ_RUNTIME_CONTEXT_MANIFEST}")
set(NZ_RUNTIME_CONTEXT_STAMP "${CMAKE_BINARY_DIR}/CMakeFiles/nz_runtime_context.stamp")
add_custom_command(OUTPUT "${NZ_RUNTIME_CONTEXT_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${NZ_SHARE_DIR}/ContainerRuntime"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${NZ_RUNTIME_CONTEXT_SOURCE}" "${NZ_SHARE_DIR}/ContainerRuntime"
  COMMAND ${CMAKE_COMMAND} -E touch "${NZ_RUNTIME_CONTEXT_STAMP}"
  DEPENDS ${NZ_RUNTIME_CONTEXT_FILES}
  COMMENT "Copying the runtime build context" VERBATIM)
list(APPEND NZ_RESOURCE_OUTPUTS "${NZ_RUNTIME_CONTEXT_STAMP}")

# Info.json keys other pieces add are appended through this list of
# "key": value JSON members.
set(NZ_INFO_EXTRA_MEMBERS "" CACHE INTERNAL "")
configure_file("${CMAKE_SOURCE_DIR}/resources/Info.json.in" "${NZ_SHARE_DIR}/Info.json" @ONLY)

add_custom_target(nz_resources ALL DEPENDS ${NZ_RESOURCE_OUTPUTS})
