# libFuzzer targets for the parsers of outside input, under ASan and UBSan. Needs clang:
# scripts/support/test-extras configures a separate tree (build-fuzz) with clang-14 and
# -DNZ_BUILD_FUZZERS=ON and builds only the target nz_fuzzers.
if(NOT NZ_BUILD_FUZZERS)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "NZ_BUILD_FUZZERS needs clang (e.g. CC=clang-14 CXX=clang++-14)")
endif()

set(NZ_FUZZ_SANITIZERS "-fsanitize=address,undefined" "-fno-sanitize-recover=all" "-fno-omit-frame-pointer")

# Only what the targets reach, compiled by clang with coverage into a library of its own.
set(NZ_FUZZ_SOURCES_DIR "${CMAKE_SOURCE_DIR}/Sources/NuvraZiro")
add_library(NuvraZiroFuzzCore STATIC
  "${NZ_FUZZ_SOURCES_DIR}/Runtime/Embedded/EmbeddedRuntimeError.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Runtime/Embedded/EmbeddedRuntimeMaterials.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Runtime/VirtualMachineImage/OCIImageDocuments.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Support/DescribedError.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Support/FileDescriptor.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Support/PlatformFileError.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Support/SHA256Digest.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Support/SecureFile.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Support/Text.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Support/URL.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/Ed25519PublicKey.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/JSONDecoding.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/ManualUpdateDescriptor.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/SignedUpdateClaimRules.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/SignedUpdateClaims.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/SignedUpdateEnvelope.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/SignedUpdateError.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/SignedUpdateVerifier.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/StrictBase64URL.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/StrictBase64URLError.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/StrictHTTPSURL.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/StrictJSONValidationError.cpp"
  "${NZ_FUZZ_SOURCES_DIR}/Updates/StrictJSONValidator.cpp"
  ${NZ_GUEST_PROTOCOL_SOURCES})
target_include_directories(NuvraZiroFuzzCore PUBLIC "${NZ_FUZZ_SOURCES_DIR}" "${NZ_GUEST_PROTOCOL_INCLUDE_DIR}")
target_compile_options(NuvraZiroFuzzCore PUBLIC ${NZ_FUZZ_SANITIZERS} PRIVATE "-fsanitize=fuzzer-no-link")
target_link_options(NuvraZiroFuzzCore PUBLIC ${NZ_FUZZ_SANITIZERS})
target_link_libraries(NuvraZiroFuzzCore PUBLIC OpenSSL::Crypto nlohmann_json::nlohmann_json PkgConfig::ICU)
set_target_properties(NuvraZiroFuzzCore PROPERTIES EXCLUDE_FROM_ALL TRUE)

# One target per Tests/Fuzz/<Name>Fuzzer.cpp; scripts/support/test-extras runs every one built.
file(GLOB NZ_FUZZER_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/Tests/Fuzz/*Fuzzer.cpp")
set(NZ_FUZZERS "")
foreach(fuzzer_source IN LISTS NZ_FUZZER_SOURCES)
  get_filename_component(fuzzer "${fuzzer_source}" NAME_WE)
  list(APPEND NZ_FUZZERS ${fuzzer})
  add_executable(${fuzzer} "${fuzzer_source}")
  target_compile_options(${fuzzer} PRIVATE "-fsanitize=fuzzer")
  target_link_options(${fuzzer} PRIVATE "-fsanitize=fuzzer")
  target_link_libraries(${fuzzer} PRIVATE NuvraZiroFuzzCore)
  set_target_properties(${fuzzer} PROPERTIES EXCLUDE_FROM_ALL TRUE RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
endforeach()
add_custom_target(nz_fuzzers DEPENDS ${NZ_FUZZERS})
