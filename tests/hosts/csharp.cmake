# The C# host (csharp/): its test runner (the table of cases, the package's idioms, the
# count of documents freed) and a fresh program that references Quillon.dll, each built
# with Mono's mcs (scripts/setup.sh installs mono-devel) into the build folder.
find_program(MCS mcs)
find_program(MONO mono)
if (MCS AND MONO AND NOT QUILLON_SANITIZE)
    set(_csharp_out "${CMAKE_BINARY_DIR}/csharp")
    add_test(NAME CSharp.Package
             COMMAND sh -c "sh \"$0/csharp/build.sh\" \"$1\" && \"$2\" \"$1/Quillon.Tests.exe\" \"$0\""
                     ${PROJECT_SOURCE_DIR} ${_csharp_out} ${MONO})
    add_test(NAME CSharp.FreshProject
             COMMAND sh ${PROJECT_SOURCE_DIR}/csharp/tests/fresh-project.sh ${PROJECT_SOURCE_DIR})
    set_tests_properties(CSharp.Package CSharp.FreshProject PROPERTIES
        FIXTURES_REQUIRED quillon_cases
        ENVIRONMENT "QUILLON_LIBRARY=$<TARGET_SONAME_FILE:quillon>;QUILLON_CASES_DIR=${QUILLON_CASES_DIR};QUILLON_THREADS=2"
        ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/models-command"
        TIMEOUT 180 PROCESSORS 2)
endif()
