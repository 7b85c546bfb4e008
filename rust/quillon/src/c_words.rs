//! The C library's words, which the quillon tool prints and the other hosts repeat: an
//! errno's text, and a number as `%g` writes it.

use std::ffi::{c_char, CStr};

/// strerror's text for an errno: `No such file or directory`.
pub(crate) fn strerror(errno: i32) -> String {
    let mut buf = [0 as c_char; 256];
    // SAFETY: the buffer is as long as told; the XSI strerror_r fills it with a NUL-ended text.
    if unsafe { libc::strerror_r(errno, buf.as_mut_ptr(), buf.len()) } != 0 {
        return format!("error {errno}");
    }
    unsafe { CStr::from_ptr(buf.as_ptr()) }
        .to_string_lossy()
        .into_owned()
}

/// The text of an I/O error as the tool words it: strerror's for an errno.
pub(crate) fn io_reason(err: &std::io::Error) -> String {
    match err.raw_os_error() {
        Some(errno) => strerror(errno),
        None => err.to_string(),
    }
}

/// A number as C's `%g` writes it: six significant digits, no trailing zeros.
pub(crate) fn format_g(x: f64) -> String {
    let mut buf = [0 as c_char; 64];
    // SAFETY: the format takes one double, and the buffer's length is passed.
    unsafe { libc::snprintf(buf.as_mut_ptr(), buf.len(), c"%g".as_ptr(), x) };
    unsafe { CStr::from_ptr(buf.as_ptr()) }
        .to_string_lossy()
        .into_owned()
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn numbers_as_the_tool_writes_them() {
        for (x, shown) in [
            (3600.0, "3600"),
            (1.69, "1.69"),
            (0.5, "0.5"),
            (1e7, "1e+07"),
            (1.0 / 3.0, "0.333333"),
        ] {
            assert_eq!(format_g(x), shown);
        }
    }

    #[test]
    fn errno_texts_are_strerror() {
        assert_eq!(strerror(libc::ENOENT), "No such file or directory");
    }
}
