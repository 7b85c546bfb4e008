# The Go host (go/): its own tests with the whole shared table (go vet, gofmt, go test),
# and a fresh module that requires it as a user's would. go test builds in Go's own cache,
# never into the source tree.
find_program(QUILLON_GO go HINTS /usr/local/go/bin)
if (QUILLON_GO AND NOT QUILLON_SANITIZE)
    get_filename_component(_go_bin "${QUILLON_GO}" DIRECTORY)
    set(_go_env
        "QUILLON_LIBRARY=$<TARGET_SONAME_FILE:quillon>;QUILLON_CASES_DIR=${QUILLON_CASES_DIR};QUILLON_THREADS=2;CGO_ENABLED=1")
    set(_go_path "PATH=path_list_prepend:${_go_bin};PATH=path_list_prepend:${CMAKE_BINARY_DIR}/models-command")
    add_test(NAME Go.Package
             COMMAND sh -c "test -z \"$(gofmt -l .)\" || { echo 'not gofmt-ed:' >&2; gofmt -l . >&2; exit 1; }; go vet ./... && go test -count=1 ./..."
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/go)
    add_test(NAME Go.FreshProject
             COMMAND sh ${PROJECT_SOURCE_DIR}/go/testdata/fresh_project.sh ${CMAKE_BINARY_DIR}/go)
    foreach (_go_test Go.Package Go.FreshProject)
        set_tests_properties(${_go_test} PROPERTIES FIXTURES_REQUIRED quillon_cases
            ENVIRONMENT "${_go_env}" ENVIRONMENT_MODIFICATION "${_go_path}" TIMEOUT 300)
    endforeach()
endif()
