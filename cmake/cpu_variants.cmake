# The portable build's CPU backend: ggml's variants of it, built by cmake/cpu-variants as
# a project of its own (ggml makes them only in a build of shared libraries) into one
# archive, which stands in for ggml-cpu. ggml's registry asks it for the CPU backend
# (ggml_backend_cpu_reg, as with a built-in ggml-cpu), and it answers with the variant
# that suits the processor.
include(ExternalProject)
find_package(OpenMP REQUIRED)
set(QUILLON_CPU_ARCHIVE "${CMAKE_BINARY_DIR}/cpu-variants/libquillon-cpu.a")
string(REPLACE ";" " " _align "${QUILLON_ENGINE_ALIGN}")
ExternalProject_Add(quillon_cpu_variants_build
    SOURCE_DIR "${PROJECT_SOURCE_DIR}/cmake/cpu-variants"
    BINARY_DIR "${CMAKE_BINARY_DIR}/cpu-variants"
    CMAKE_ARGS "-DQUILLON_GGML_DIR=${QUILLON_WHISPER_DIR}/ggml"
               "-DQUILLON_CPU_ARCHIVE=${QUILLON_CPU_ARCHIVE}"
               "-DQUILLON_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
               "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
               "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS} ${_align}" "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS} ${_align}"
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${QUILLON_CPU_ARCHIVE}"
    # its own build is what notices a changed source of ggml's
    BUILD_ALWAYS ON)
add_library(quillon_cpu_variants STATIC IMPORTED GLOBAL)
set_target_properties(quillon_cpu_variants PROPERTIES IMPORTED_LOCATION "${QUILLON_CPU_ARCHIVE}")
target_link_libraries(quillon_cpu_variants INTERFACE ggml-base OpenMP::OpenMP_C OpenMP::OpenMP_CXX m)
add_dependencies(ggml quillon_cpu_variants_build)
target_link_libraries(ggml PUBLIC quillon_cpu_variants)
target_compile_definitions(ggml PRIVATE GGML_USE_CPU)
