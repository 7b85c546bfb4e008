//! Model: the process's one loaded model, and transcriptions with it. Holds the one-model
//! rule (which Model is current, and what a replaced or closed one says) and joins the
//! other parts: the binding, the call line, names and media.

use std::ffi::{c_char, CString};
use std::fmt;
use std::os::unix::ffi::OsStrExt;
use std::path::{Path, PathBuf};
use std::sync::{Arc, Mutex, PoisonError};

use quillon_sys::Library;

use crate::binding::{c_string, last_error, library, take_document, text_of};
use crate::calls::wait_for_turn;
use crate::error::{Error, Result};
use crate::media::{
    check_max_seconds, decode_with_ffmpeg, input_problem, is_layout_refusal, may_be_longer, size_refusal,
};
use crate::names;
use crate::types::Transcription;

/// `transcribe_file`'s limit of audio unless told otherwise: an hour, as quillon-server's.
pub const DEFAULT_MAX_AUDIO_SECONDS: f64 = 3600.0;

const NO_MODEL: &str = "no model loaded \u{2014} call quillon_load first";
const DROPPED: &str = "whisper_full failed with code -7";
const CLOSED: &str = "this Model is closed";

/// One loaded model's place in the process: whether it is still the current one is
/// whether the process's current slot is this one.
struct Slot {
    path: PathBuf,
    /// why calls fail once it is no longer current
    gone: Mutex<Option<String>>,
}

impl Slot {
    fn set_gone(&self, why: Option<String>) {
        *self.gone.lock().unwrap_or_else(PoisonError::into_inner) = why;
    }

    fn gone(&self) -> String {
        self.gone
            .lock()
            .unwrap_or_else(PoisonError::into_inner)
            .clone()
            .unwrap_or_else(|| CLOSED.to_owned())
    }
}

/// The Model whose model the library holds; read and changed only during a turn of the
/// call line, so that no call runs on a model another thread loaded in between.
static CURRENT: Mutex<Option<Arc<Slot>>> = Mutex::new(None);

fn is_current(slot: &Arc<Slot>) -> bool {
    CURRENT
        .lock()
        .unwrap_or_else(PoisonError::into_inner)
        .as_ref()
        .is_some_and(|c| Arc::ptr_eq(c, slot))
}

fn set_current(slot: Option<Arc<Slot>>) -> Option<Arc<Slot>> {
    std::mem::replace(&mut *CURRENT.lock().unwrap_or_else(PoisonError::into_inner), slot)
}

/// How a model is loaded.
#[derive(Debug, Clone)]
pub struct LoadOptions {
    download: bool,
}

impl Default for LoadOptions {
    fn default() -> Self {
        LoadOptions { download: true }
    }
}

impl LoadOptions {
    pub fn new() -> Self {
        Self::default()
    }

    /// Whether a model name that is not in the models cache yet is pulled there (the
    /// default) or fails with the command's message naming `quillon-models pull NAME`.
    pub fn download(mut self, download: bool) -> Self {
        self.download = download;
        self
    }
}

/// How a transcription is made.
#[derive(Debug, Clone)]
pub struct Options {
    language: Option<String>,
    translate: bool,
    max_audio_seconds: Option<f64>,
}

impl Default for Options {
    fn default() -> Self {
        Options {
            language: None,
            translate: false,
            max_audio_seconds: Some(DEFAULT_MAX_AUDIO_SECONDS),
        }
    }
}

impl Options {
    pub fn new() -> Self {
        Self::default()
    }

    /// The spoken language: a code such as `"en"` or a lower-case name such as
    /// `"english"`; `"auto"` (or none given, or `""`) detects it.
    pub fn language(mut self, language: impl Into<String>) -> Self {
        self.language = Some(language.into());
        self
    }

    /// Renders the speech in English; the result's `language` stays the spoken one.
    pub fn translate(mut self, translate: bool) -> Self {
        self.translate = translate;
        self
    }

    /// For [`Model::transcribe_file`]: a file that holds more audio fails with "longer
    /// than the limit of N s of audio", found while it is decoded, before its memory is
    /// taken (default [`DEFAULT_MAX_AUDIO_SECONDS`]). `None`: no limit but the library's,
    /// 2^31 - 1 samples (37 hours).
    pub fn max_audio_seconds(mut self, seconds: Option<f64>) -> Self {
        self.max_audio_seconds = seconds;
        self
    }

    fn c_language(&self) -> Result<Option<CString>> {
        self.language
            .as_deref()
            .map(|l| c_string(l.as_bytes(), "language"))
            .transpose()
    }
}

fn c_ptr(text: &Option<CString>) -> *const c_char {
    text.as_ref().map_or(std::ptr::null(), |t| t.as_ptr())
}

/// The process's whisper.cpp model.
///
/// The library holds a single model for the whole process, so one Model is current at a
/// time. Loading another replaces it: the older Model's calls then fail with `this Model
/// was replaced by Model('PATH'): the process holds one model, the last one loaded`, and
/// after [`close`](Model::close) with `this Model is closed`; a Model never transcribes
/// with another one's model. A failed load leaves no model loaded either (the library
/// frees the old model before it reads the new file), except that an empty path changes
/// nothing. Closing or dropping a Model unloads its model only while it is the current
/// one, so dropping a replaced Model never takes the model away from its successor.
///
/// A Model is `Send` and `Sync`: share it between threads (`&Model`, an `Arc`). The
/// loads, unloads and transcriptions of all threads run one at a time, in the order they
/// were called, each on up to 16 of the library's own threads (`QUILLON_THREADS`);
/// decoding a media file with ffmpeg runs beside them.
pub struct Model {
    slot: Arc<Slot>,
}

impl Model {
    /// Loads a whisper.cpp model file, or a model name (see [`LoadOptions::download`]).
    pub fn load(path: impl AsRef<Path>) -> Result<Model> {
        Model::load_with(path, &LoadOptions::default())
    }

    /// Loads a model file, or a name: a text with no `/`, not ending in `.bin`, that is no
    /// existing file, such as `"tiny"` or `"base-q8_0"`, whose file in the models cache
    /// `quillon-models path NAME` prints (pulled there first unless
    /// `download(false)`). The command is looked for beside the library that
    /// `QUILLON_LIBRARY` names, then on `PATH`.
    pub fn load_with(path: impl AsRef<Path>, options: &LoadOptions) -> Result<Model> {
        let lib = library()?;
        let given = path.as_ref();
        let file = match given.to_str() {
            Some(name) if names::is_name(given) => names::resolve(name, options.download)?,
            _ => given.to_path_buf(),
        };
        let encoded = c_string(file.as_os_str().as_bytes(), "model path")?;
        let slot = Arc::new(Slot {
            path: file,
            gone: Mutex::new(None),
        });
        let shown = text_of(slot.path.as_os_str());
        let _turn = wait_for_turn();
        let previous = set_current(None);
        if let Some(previous) = &previous {
            previous.set_gone(Some(format!(
                "this Model was replaced by Model('{shown}'): the process holds one model, the last one loaded"
            )));
        }
        // SAFETY: a NUL-ended path; the library keeps no reference to it
        if unsafe { (lib.quillon_load)(encoded.as_ptr()) } != 0 {
            let message = last_error(lib);
            if let Some(previous) = previous {
                if message == "model_path is NULL or empty" {
                    // the library kept the model it had
                    previous.set_gone(None);
                    set_current(Some(previous));
                } else {
                    previous.set_gone(Some(format!(
                        "this Model was replaced by Model('{shown}'), which failed to load: no model is loaded"
                    )));
                }
            }
            return Err(Error::new(message));
        }
        set_current(Some(Arc::clone(&slot)));
        Ok(Model { slot })
    }

    /// The model file that was loaded (for a name, the file it stands for).
    pub fn path(&self) -> &Path {
        &self.slot.path
    }

    /// False once another Model replaced this one, or it was closed.
    pub fn is_current(&self) -> bool {
        is_current(&self.slot)
    }

    /// Unloads the model, unless a newer Model has replaced it; its calls fail from then
    /// on. Waits for a transcription under way. Idempotent; dropping the Model does the same.
    pub fn close(&self) {
        let _turn = wait_for_turn();
        if is_current(&self.slot) {
            set_current(None);
            if let Ok(lib) = library() {
                // SAFETY: no arguments; frees the library's own model
                unsafe { (lib.quillon_unload)() };
            }
        }
        self.slot.set_gone(Some(CLOSED.to_owned()));
    }

    /// The document of `call` (one of the library's transcribe functions), run in this
    /// call's turn while this Model is current.
    fn run(&self, call: impl FnOnce(&Library) -> *mut c_char) -> Result<Transcription> {
        let lib = library()?;
        let _turn = wait_for_turn();
        if !is_current(&self.slot) {
            return Err(Error::new(self.slot.gone()));
        }
        let result = take_document(lib, call(lib));
        match &result {
            Err(e) if e.message() == NO_MODEL => {
                // only code outside this crate unloads the model of the current Model
                let gone = "this Model's model was unloaded outside this crate: load a new Model";
                set_current(None);
                self.slot.set_gone(Some(gone.to_owned()));
                Err(Error::new(gone))
            }
            Err(e) if e.message() == DROPPED => {
                set_current(None);
                self.slot.set_gone(Some(format!(
                    "this Model's model was dropped by the library after \"{DROPPED}\": load a new Model"
                )));
                result
            }
            _ => result,
        }
    }

    /// Transcribes an audio or video file.
    ///
    /// A WAV file the library reads itself (16 kHz mono, 16-bit PCM or 32-bit float) goes
    /// to it as it is; any other file whose layout it refuses (MP3, FLAC, Ogg, MP4, WAV
    /// at another rate or in stereo, ...) is decoded by the `ffmpeg` program into 16 kHz
    /// mono samples first, from its own bytes only: a playlist or a list of files fails
    /// with "hls playlists are refused: ...". The path is passed on byte for byte.
    /// A failure of the file itself carries it as [`Error::file`].
    pub fn transcribe_file(&self, path: impl AsRef<Path>, options: &Options) -> Result<Transcription> {
        let path = path.as_ref();
        library()?;
        let encoded = c_string(path.as_os_str().as_bytes(), "path")?;
        let language = options.c_language()?;
        let translate = i32::from(options.translate);
        let limit = options.max_audio_seconds;
        check_max_seconds(limit)?;
        if let Some(problem) = input_problem(path) {
            return Err(Error::of_file(path, problem));
        }
        let mut refusal = size_refusal(limit);
        if !may_be_longer(path, limit) {
            // SAFETY: NUL-ended texts (or NULL for the language) that outlive the call
            match self.run(|lib| unsafe {
                (lib.quillon_transcribe_file)(encoded.as_ptr(), c_ptr(&language), translate)
            }) {
                Err(e) if is_layout_refusal(e.message()) => refusal = e.message().to_owned(),
                done => return done,
            }
        }
        let samples = decode_with_ffmpeg(path, &refusal, limit)?;
        self.transcribe_c(&samples, &language, translate)
    }

    /// Transcribes 16 kHz mono samples, nominally -1.0 to 1.0 (the library clips a sample
    /// beyond that and refuses one that is NaN or infinite). The samples are read, never kept.
    pub fn transcribe(&self, samples: &[f32], options: &Options) -> Result<Transcription> {
        self.transcribe_c(samples, &options.c_language()?, i32::from(options.translate))
    }

    fn transcribe_c(
        &self,
        samples: &[f32],
        language: &Option<CString>,
        translate: i32,
    ) -> Result<Transcription> {
        let count = i32::try_from(samples.len())
            .map_err(|_| Error::new(format!("too many samples for one call: {}", samples.len())))?;
        let pcm = if samples.is_empty() {
            std::ptr::null()
        } else {
            samples.as_ptr()
        };
        // SAFETY: count samples at pcm (or NULL and 0), read during the call only
        self.run(|lib| unsafe { (lib.quillon_transcribe_pcm)(pcm, count, c_ptr(language), translate) })
    }
}

impl Drop for Model {
    fn drop(&mut self) {
        self.close();
    }
}

impl fmt::Debug for Model {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let state = if self.is_current() {
            "current"
        } else if self.slot.gone() == CLOSED {
            "closed"
        } else {
            "replaced"
        };
        f.debug_struct("Model")
            .field("path", &self.slot.path)
            .field("state", &state)
            .finish()
    }
}
