//! The seven C functions of `libquillon.so.1`, as `include/quillon.h` declares them.
//!
//! Nothing is linked at build time: [`Library::open`] opens the shared library at run time
//! (dlopen), so that a program can be pointed at any build of it (`QUILLON_LIBRARY` in the
//! `quillon` crate). The functions are raw: who frees what, and which texts are the
//! library's own, is the header's word. The safe API is the `quillon` crate.

use std::ffi::{c_char, c_float, c_int, OsStr};
use std::fmt;

/// The name the system's dynamic loader knows the library by.
pub const SONAME: &str = "libquillon.so.1";

/// `int quillon_load(const char *model_path)`
pub type LoadFn = unsafe extern "C" fn(model_path: *const c_char) -> c_int;
/// `void quillon_unload(void)`
pub type UnloadFn = unsafe extern "C" fn();
/// `const char *quillon_last_error(void)`: the library's text, never freed
pub type LastErrorFn = unsafe extern "C" fn() -> *const c_char;
/// `const char *quillon_version(void)`: static text, never freed
pub type VersionFn = unsafe extern "C" fn() -> *const c_char;
/// `void quillon_free_string(char *s)`: frees a text from the two transcribe functions only
pub type FreeStringFn = unsafe extern "C" fn(s: *mut c_char);
/// `char *quillon_transcribe_pcm(const float *pcm, int n_samples, const char *language, int translate)`
pub type TranscribePcmFn = unsafe extern "C" fn(
    pcm: *const c_float,
    n_samples: c_int,
    language: *const c_char,
    translate: c_int,
) -> *mut c_char;
/// `char *quillon_transcribe_file(const char *wav_path, const char *language, int translate)`
pub type TranscribeFileFn =
    unsafe extern "C" fn(wav_path: *const c_char, language: *const c_char, translate: c_int) -> *mut c_char;

/// An opened libquillon and its functions, valid while this value lives.
pub struct Library {
    pub quillon_load: LoadFn,
    pub quillon_unload: UnloadFn,
    pub quillon_last_error: LastErrorFn,
    pub quillon_version: VersionFn,
    pub quillon_free_string: FreeStringFn,
    pub quillon_transcribe_pcm: TranscribePcmFn,
    pub quillon_transcribe_file: TranscribeFileFn,
    // open for as long as this value lives, and with it the functions above
    _library: libloading::Library,
}

/// Why a library could not be opened.
#[derive(Debug)]
pub enum OpenError {
    /// the dynamic loader refused the file (its dlerror text)
    Load(libloading::Error),
    /// the file opened but lacks one of the seven functions: no libquillon
    Symbol(&'static str, libloading::Error),
}

impl fmt::Display for OpenError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            OpenError::Load(e) => write!(f, "{e}"),
            OpenError::Symbol(name, e) => write!(f, "not a Quillon library (no {name}): {e}"),
        }
    }
}

impl std::error::Error for OpenError {}

impl Library {
    /// Opens the library: a path (with a `/`), or a name the dynamic loader looks up, such
    /// as [`SONAME`].
    ///
    /// # Safety
    /// Opening a shared library runs its initialisers; the file must be a libquillon whose
    /// functions have the signatures above.
    pub unsafe fn open(file: impl AsRef<OsStr>) -> Result<Library, OpenError> {
        let library = libloading::Library::new(file.as_ref()).map_err(OpenError::Load)?;
        Ok(Library {
            quillon_load: symbol(&library, "quillon_load")?,
            quillon_unload: symbol(&library, "quillon_unload")?,
            quillon_last_error: symbol(&library, "quillon_last_error")?,
            quillon_version: symbol(&library, "quillon_version")?,
            quillon_free_string: symbol(&library, "quillon_free_string")?,
            quillon_transcribe_pcm: symbol(&library, "quillon_transcribe_pcm")?,
            quillon_transcribe_file: symbol(&library, "quillon_transcribe_file")?,
            _library: library,
        })
    }
}

unsafe fn symbol<T: Copy>(library: &libloading::Library, name: &'static str) -> Result<T, OpenError> {
    library
        .get::<T>(name.as_bytes())
        .map(|s| *s)
        .map_err(|e| OpenError::Symbol(name, e))
}
