//! What a transcription gives.

use serde::{Deserialize, Serialize};

/// The result of a transcription, the library's document as it is, with seconds added to
/// each segment.
#[derive(Debug, Clone, PartialEq, Serialize, Deserialize)]
pub struct Transcription {
    /// The spoken language, in full and in lower case (`"english"`), also when translated.
    pub language: String,
    /// The whole text, the segments' texts joined (mostly with a leading space).
    pub text_full: String,
    pub segments: Vec<Segment>,
}

/// One stretch of speech.
#[derive(Debug, Clone, PartialEq, Serialize, Deserialize)]
pub struct Segment {
    /// The start in 10-millisecond units, as whisper.cpp counts it despite the name
    /// (250: 2.5 s).
    pub t0_ms: i64,
    /// The end in 10-millisecond units.
    pub t1_ms: i64,
    pub text: String,
    /// The start in seconds: `t0_ms / 100`.
    #[serde(default)]
    pub start: f64,
    /// The end in seconds: `t1_ms / 100`.
    #[serde(default)]
    pub end: f64,
}

impl Transcription {
    /// Sets each segment's seconds from its 10 ms units, which the library's document lacks.
    pub(crate) fn with_seconds(mut self) -> Transcription {
        for segment in &mut self.segments {
            segment.start = segment.t0_ms as f64 / 100.0;
            segment.end = segment.t1_ms as f64 / 100.0;
        }
        self
    }
}
