//! A QUILLON_LIBRARY that cannot be opened fails every call with a message naming it,
//! never falling back to another copy. Its own test binary, because the library is opened
//! once per process.

#[test]
fn a_library_named_that_fails_is_an_error_naming_it() {
    std::env::set_var("QUILLON_LIBRARY", "/nonexistent/libquillon.so.1");
    let err = quillon::version().unwrap_err().to_string();
    assert!(
        err.starts_with(
            "cannot load the Quillon library from QUILLON_LIBRARY=/nonexistent/libquillon.so.1: "
        ),
        "{err}"
    );
    // the same answer again, and for a load
    assert_eq!(quillon::Model::load("x.bin").unwrap_err().to_string(), err);
}
