//! The native binding: finding and opening libquillon, and turning what its functions
//! return (texts, documents) into Rust values. The one place that holds the library's
//! pointers; the rest of the crate calls it through these helpers.

use std::ffi::{c_char, CStr, CString, OsStr};
use std::os::unix::ffi::OsStrExt;
use std::path::PathBuf;
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::OnceLock;

use quillon_sys::{Library, SONAME};

use crate::error::{Error, Result};
use crate::types::Transcription;

static LIBRARY: OnceLock<std::result::Result<Library, String>> = OnceLock::new();

// Documents handed out by the two transcribe functions, and quillon_free_string calls.
static RECEIVED: AtomicU64 = AtomicU64::new(0);
static FREED: AtomicU64 = AtomicU64::new(0);

/// The library, opened on first use and kept open for the life of the process.
///
/// `QUILLON_LIBRARY` wins, and a copy named there that fails is an error of its own rather
/// than a fall back to another copy; otherwise the system's `libquillon.so.1`.
pub(crate) fn library() -> Result<&'static Library> {
    LIBRARY
        .get_or_init(open_library)
        .as_ref()
        .map_err(|message| Error::new(message.clone()))
}

fn open_library() -> std::result::Result<Library, String> {
    match explicit_library() {
        // SAFETY: the file is the user's choice of libquillon; its functions have the
        // header's signatures.
        Some(file) => unsafe { Library::open(&file) }.map_err(|e| {
            format!(
                "cannot load the Quillon library from QUILLON_LIBRARY={}: {e}",
                text_of(file.as_os_str())
            )
        }),
        None => unsafe { Library::open(SONAME) }.map_err(|e| {
            format!(
                "cannot find the Quillon library (tried {SONAME}, the system's): {e}; \
                 install libquillon1 or set QUILLON_LIBRARY to the full path of libquillon.so.1"
            )
        }),
    }
}

/// The library file `QUILLON_LIBRARY` names, if it is set.
pub(crate) fn explicit_library() -> Option<PathBuf> {
    std::env::var_os("QUILLON_LIBRARY")
        .filter(|v| !v.is_empty())
        .map(PathBuf::from)
}

/// A text as the library or the system wrote it: UTF-8, with each byte that is not part
/// of valid UTF-8 shown as `\xNN`, as the other hosts show it (a path quoted byte for byte).
pub(crate) fn text_of_bytes(mut bytes: &[u8]) -> String {
    let mut out = String::with_capacity(bytes.len());
    loop {
        match std::str::from_utf8(bytes) {
            Ok(valid) => {
                out.push_str(valid);
                return out;
            }
            Err(e) => {
                let (valid, rest) = bytes.split_at(e.valid_up_to());
                out.push_str(std::str::from_utf8(valid).unwrap_or_default());
                let bad = e.error_len().unwrap_or(rest.len());
                for byte in &rest[..bad] {
                    out.push_str(&format!("\\x{byte:02x}"));
                }
                bytes = &rest[bad..];
            }
        }
    }
}

pub(crate) fn text_of(text: &OsStr) -> String {
    text_of_bytes(text.as_bytes())
}

/// A text the library owns (last error, version), copied.
fn library_text(ptr: *const c_char) -> String {
    if ptr.is_null() {
        return String::new();
    }
    // SAFETY: the library's texts end in NUL and stay valid until its next call.
    text_of_bytes(unsafe { CStr::from_ptr(ptr) }.to_bytes())
}

/// The message of the call that just failed. Read while the crate's lock is held, because
/// the library keeps one text for the process that the next failure overwrites.
pub(crate) fn last_error(lib: &Library) -> String {
    library_text(unsafe { (lib.quillon_last_error)() })
}

/// A text to hand to the library, refused when it holds a NUL, which C would cut it at.
pub(crate) fn c_string(bytes: &[u8], what: &str) -> Result<CString> {
    CString::new(bytes).map_err(|_| Error::new(format!("{what} contains a NUL character")))
}

/// The transcription in a document a transcribe function returned, which is copied and
/// then freed with quillon_free_string, whatever it holds. An error document, or no
/// document at all, is the library's message.
pub(crate) fn take_document(lib: &Library, ptr: *mut c_char) -> Result<Transcription> {
    if ptr.is_null() {
        return Err(Error::new(last_error(lib)));
    }
    RECEIVED.fetch_add(1, Ordering::Relaxed);
    // SAFETY: a non-NULL document is a NUL-terminated text that this call now owns.
    let raw = unsafe { CStr::from_ptr(ptr) }.to_bytes().to_vec();
    unsafe { (lib.quillon_free_string)(ptr) };
    FREED.fetch_add(1, Ordering::Relaxed);
    parse_document(&raw)
}

fn parse_document(raw: &[u8]) -> Result<Transcription> {
    let doc: serde_json::Value = serde_json::from_slice(raw)
        .map_err(|e| Error::new(format!("the library returned an unreadable document: {e}")))?;
    if let Some(message) = doc.get("error") {
        return Err(Error::new(match message {
            serde_json::Value::String(text) => text.clone(),
            other => other.to_string(),
        }));
    }
    serde_json::from_value::<Transcription>(doc)
        .map(Transcription::with_seconds)
        .map_err(|e| Error::new(format!("the library returned an unexpected document: {e}")))
}

/// The library's version, `MAJOR.MINOR.PATCH`.
pub fn version() -> Result<String> {
    let lib = library()?;
    Ok(library_text(unsafe { (lib.quillon_version)() }))
}

/// How many documents the library has handed this process and how many of them were
/// freed. The crate frees each one as soon as it is copied, so the two are equal whenever
/// no transcription is under way: a check for leaks.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub struct DocumentCounts {
    pub received: u64,
    pub freed: u64,
}

/// The counts of documents so far; see [`DocumentCounts`].
pub fn document_counts() -> DocumentCounts {
    DocumentCounts {
        received: RECEIVED.load(Ordering::Relaxed),
        freed: FREED.load(Ordering::Relaxed),
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn bytes_that_are_not_utf8_are_shown_as_escapes() {
        let cases: &[(&[u8], &str)] = &[
            (b"caf\xe9.wav", "caf\\xe9.wav"),
            ("七六一".as_bytes(), "七六一"),
            (b"\xe4\xb8", "\\xe4\\xb8"),              // cut short at the end
            (b"a\xe4\xb8b\xff", "a\\xe4\\xb8b\\xff"), // cut short before another character
            (b"", ""),
        ];
        for (bytes, shown) in cases {
            assert_eq!(text_of_bytes(bytes), *shown, "{bytes:?}");
        }
    }

    #[test]
    fn documents_become_results_or_errors() {
        let result = parse_document(br#"{"language":"english","text_full":" one","segments":[{"t0_ms":16,"t1_ms":128,"text":" one"}]}"#).unwrap();
        assert_eq!((result.segments[0].start, result.segments[0].end), (0.16, 1.28));
        assert_eq!(
            parse_document(br#"{"error":"no model"}"#)
                .unwrap_err()
                .to_string(),
            "no model"
        );
        assert!(parse_document(b"[1]")
            .unwrap_err()
            .message()
            .starts_with("the library returned an unexpected document: "));
        assert!(parse_document(b"{")
            .unwrap_err()
            .message()
            .starts_with("the library returned an unreadable document: "));
    }
}
