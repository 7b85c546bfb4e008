//! Offline speech-to-text on the CPU with whisper.cpp, through the Quillon library
//! (`libquillon.so.1`).
//!
//! ```no_run
//! use quillon::{Model, Options};
//!
//! let model = Model::load("ggml-base.bin")?; // a model file, or a name such as "base.en"
//! let result = model.transcribe_file("talk.mp3", &Options::new().language("en"))?;
//! println!("{} {}", result.language, result.text_full);
//! for segment in &result.segments {
//!     println!("{:.2}-{:.2}{}", segment.start, segment.end, segment.text);
//! }
//! # Ok::<(), quillon::Error>(())
//! ```
//!
//! Each [`Segment`] has `start` and `end` in seconds beside `t0_ms` and `t1_ms` as the
//! library gives them, which despite their names count 10-millisecond units
//! (whisper.cpp's): `t0_ms` 250 is `start` 2.5.
//!
//! **The library** is opened at run time on first use: the file that `QUILLON_LIBRARY`
//! names (and no other, if that fails), else the system's `libquillon.so.1` (Debian's
//! `libquillon1`). Failing that, every call returns an [`Error`] saying what was tried.
//!
//! **One model per process**, and **threads**: see [`Model`]. Every call may be made from
//! any thread; they run one at a time.
//!
//! **Errors** are [`Error`]s with the library's message as it is, for a file with the
//! file apart ([`Error::file`]). Texts that are not UTF-8 (a path quoted byte for byte)
//! show each such byte as `\xNN`.
//!
//! **Documents**: every document the library hands out is copied and then freed with
//! its own `quillon_free_string`; [`document_counts`] shows it.

mod binding;
mod c_words;
mod calls;
mod error;
mod formats;
mod media;
mod model;
mod names;
mod types;

pub use binding::{document_counts, version, DocumentCounts};
pub use error::{Error, Result};
pub use model::{LoadOptions, Model, Options, DEFAULT_MAX_AUDIO_SECONDS};
pub use types::{Segment, Transcription};
