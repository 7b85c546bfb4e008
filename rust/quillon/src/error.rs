//! The crate's one error type.

use std::fmt;
use std::path::{Path, PathBuf};

use crate::binding::text_of;

/// What every fallible call returns.
pub type Result<T, E = Error> = std::result::Result<T, E>;

/// A failure reported by the library, or by the crate around it.
///
/// [`message`](Error::message) is the library's text unchanged, e.g.
/// `unknown language code: xx (use "auto" or e.g. "en","zh")`, or the crate's own (a
/// replaced or closed [`Model`](crate::Model), the library not found). For a file that
/// cannot be transcribed, [`file`](Error::file) is its path and the message says why in
/// the words of the quillon tool and the other hosts (`No such file or directory`,
/// `is a directory`, `hls playlists are refused: ...`, `longer than the limit of 3600 s of
/// audio`); the error then shows as `FILE: MESSAGE`, as the tool writes it, with each byte
/// of the path that is not UTF-8 as `\xNN`.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct Error {
    message: String,
    file: Option<PathBuf>,
}

impl Error {
    pub(crate) fn new(message: impl Into<String>) -> Error {
        Error {
            message: message.into(),
            file: None,
        }
    }

    pub(crate) fn of_file(file: &Path, message: impl Into<String>) -> Error {
        Error {
            message: message.into(),
            file: Some(file.to_path_buf()),
        }
    }

    /// The message without the file's name.
    pub fn message(&self) -> &str {
        &self.message
    }

    /// The file that could not be transcribed, if the failure was the file's.
    pub fn file(&self) -> Option<&Path> {
        self.file.as_deref()
    }
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match &self.file {
            Some(file) => write!(f, "{}: {}", text_of(file.as_os_str()), self.message),
            None => f.write_str(&self.message),
        }
    }
}

impl std::error::Error for Error {}
