# The Rust host (rust/): the crates' own tests through cargo (the whole table of cases among
# them), a fresh Cargo project that depends on the quillon crate by path, and the table under
# valgrind. cargo is rustup's, on PATH or in ~/.cargo/bin; every run shares one target folder
# in the build, so that each reuses what the one before compiled (cargo locks it meanwhile).
find_program(CARGO cargo HINTS "$ENV{HOME}/.cargo/bin")
if (CARGO AND NOT QUILLON_SANITIZE)
    set(_rust_manifest "${PROJECT_SOURCE_DIR}/rust/Cargo.toml")
    set(_rust_env "QUILLON_LIBRARY=$<TARGET_SONAME_FILE:quillon>;QUILLON_CASES_DIR=${QUILLON_CASES_DIR};CARGO_TARGET_DIR=${CMAKE_BINARY_DIR}/rust-target")
    set(_rust_path "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/models-command")

    add_test(NAME Rust.Package COMMAND ${CARGO} test --locked --manifest-path ${_rust_manifest})
    set_tests_properties(Rust.Package PROPERTIES
        ENVIRONMENT "${_rust_env};QUILLON_THREADS=2" ENVIRONMENT_MODIFICATION "${_rust_path}"
        FIXTURES_REQUIRED quillon_cases RESOURCE_LOCK quillon_rust_target TIMEOUT 600)

    add_test(NAME Rust.FreshProject
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/hosts/rust_fresh_project.sh ${PROJECT_SOURCE_DIR} ${CARGO})
    set_tests_properties(Rust.FreshProject PROPERTIES
        ENVIRONMENT "${_rust_env};QUILLON_THREADS=2" ENVIRONMENT_MODIFICATION "${_rust_path}"
        FIXTURES_REQUIRED quillon_cases RESOURCE_LOCK quillon_rust_target TIMEOUT 600)

    # Part of the table in the Rust test binary under valgrind, which runs it through cargo's
    # runner: a file's result and samples' result (each transcription takes some 40 s under
    # valgrind), every error document, and the failed loads; some 100 s on one processor, so
    # a cost starts it among the first. Valgrind 3.19 cannot execute AVX-512: the portable
    # build's library takes the CPU variant for the processor valgrind presents, and the
    # binary is built for the plain target. The Debian packages' build makes no fixtures.
    if (VALGRIND AND NOT QUILLON_NATIVE AND NOT QUILLON_DEB)
        add_test(NAME Rust.Valgrind
                 COMMAND ${CARGO} test --locked --manifest-path ${_rust_manifest} --test cases
                         --config "target.'cfg(all())'.runner='${VALGRIND} --quiet --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --error-exitcode=9'")
        set_tests_properties(Rust.Valgrind PROPERTIES
            ENVIRONMENT "${_rust_env};QUILLON_THREADS=1;QUILLON_CASES_ONLY=in a named language,silence,unknown language,no samples,not a number,infinite,missing model,cut short,recording as the model"
            ENVIRONMENT_MODIFICATION "${_rust_path}"
            FIXTURES_REQUIRED quillon_cases RESOURCE_LOCK quillon_rust_target LABELS valgrind TIMEOUT 1200
            COST 100)
    endif()
endif()
