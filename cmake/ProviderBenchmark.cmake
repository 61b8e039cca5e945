# The container runtime provider's start benchmark: built with the tests, never run by ctest.
# Run it by hand: build/benchmarks/ProviderStartBenchmark [iterations] [runtime delay] [poll interval]
add_executable(NuvraZiroProviderStartBenchmark "${CMAKE_SOURCE_DIR}/Tests/Benchmarks/ProviderStartBenchmark.cpp")
target_link_libraries(NuvraZiroProviderStartBenchmark PRIVATE NuvraZiroCore NuvraZiroTestSupport)
add_dependencies(NuvraZiroProviderStartBenchmark nz_test_standins)
set_target_properties(NuvraZiroProviderStartBenchmark PROPERTIES
  OUTPUT_NAME ProviderStartBenchmark RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/benchmarks")
