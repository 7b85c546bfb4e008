//! Media files: the checks of an input, the limit of its audio, and decoding by the
//! ffmpeg program, held to the demuxers of media-formats.txt. It runs before the library
//! is called and never calls it: it reads files and speaks to ffmpeg, and hands samples on.

use std::ffi::{CString, OsString};
use std::io::Read;
use std::os::unix::ffi::OsStrExt;
use std::os::unix::process::ExitStatusExt;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, ExitStatus, Stdio};
use std::thread::JoinHandle;

use crate::binding::{text_of, text_of_bytes};
use crate::c_words::{format_g, io_reason, strerror};
use crate::error::{Error, Result};
use crate::formats::media_formats;

/// The library's refusals of a file that ffmpeg may still read: WAV layouts it does not
/// take, and a file of no size (empty, or no regular file, such as a FIFO). They must
/// stay the exact starts of the library's WAV messages; any other failure of a file is final.
const WAV_LAYOUT_REFUSALS: [&str; 8] = [
    "not a RIFF/WAVE file",
    "no data chunk in wav",
    "truncated wav data chunk",
    "expected mono wav, got ",
    "expected 16000 Hz wav, got ",
    "unsupported wav format (fmt=",
    "empty wav data",
    "cannot stat file: ",
];

const SAMPLE_RATE: f64 = 16000.0;
/// One library call takes at most this many samples (its count is a C int).
pub(crate) const MAX_SAMPLES: usize = 0x7FFF_FFFF;
/// ffmpeg writes its whole stderr, however long, but a message keeps its ends.
const STDERR_KEPT: usize = 2048;

pub(crate) fn is_layout_refusal(message: &str) -> bool {
    WAV_LAYOUT_REFUSALS.iter().any(|start| message.starts_with(start))
}

/// Why the file cannot be read at all, in the tool's words (strerror), or None.
pub(crate) fn input_problem(path: &Path) -> Option<String> {
    let meta = match std::fs::metadata(path) {
        Ok(meta) => meta,
        Err(e) => return Some(io_reason(&e)),
    };
    if meta.is_dir() {
        return Some("is a directory".to_owned());
    }
    let c_path = CString::new(path.as_os_str().as_bytes()).ok()?;
    // SAFETY: a NUL-ended path
    if unsafe { libc::access(c_path.as_ptr(), libc::R_OK) } != 0 {
        return Some(strerror(libc::EACCES));
    }
    None
}

/// The most samples max_seconds allows, as the tool counts them: a limit as written, such
/// as 1.69 s, is met by audio of exactly that length.
pub(crate) fn sample_limit(max_seconds: Option<f64>) -> usize {
    match max_seconds {
        None => MAX_SAMPLES,
        Some(seconds) => {
            let n = seconds * SAMPLE_RATE + 1e-6;
            if n < MAX_SAMPLES as f64 {
                n as usize
            } else {
                MAX_SAMPLES
            }
        }
    }
}

fn too_long(max_seconds: Option<f64>) -> String {
    match max_seconds {
        Some(seconds) if sample_limit(max_seconds) < MAX_SAMPLES => {
            format!("longer than the limit of {} s of audio", format_g(seconds))
        }
        _ => format!(
            "more than {} s of audio, which is more than one call can take",
            MAX_SAMPLES / SAMPLE_RATE as usize
        ),
    }
}

/// What the library is told when a file is sent to ffmpeg for its size alone.
pub(crate) fn size_refusal(max_seconds: Option<f64>) -> String {
    match max_seconds {
        Some(seconds) => format!(
            "it may hold more than the limit of {} s of audio",
            format_g(seconds)
        ),
        None => "it may hold more audio than one call can take".to_owned(),
    }
}

pub(crate) fn check_max_seconds(max_seconds: Option<f64>) -> Result<()> {
    match max_seconds {
        Some(seconds) if !(seconds > 0.0 && seconds.is_finite()) => Err(Error::new(format!(
            "max_audio_seconds must be a positive number of seconds, not {seconds}"
        ))),
        _ => Ok(()),
    }
}

/// Whether a WAV the library reads could hold more than the limit: 16-bit samples and a
/// header of 44 bytes at the least. Such a file is decoded by ffmpeg instead, which holds
/// the limit while it decodes.
pub(crate) fn may_be_longer(path: &Path, max_seconds: Option<f64>) -> bool {
    match std::fs::metadata(path) {
        Ok(meta) => meta.len().saturating_sub(44) / 2 > sample_limit(max_seconds) as u64,
        Err(_) => false,
    }
}

/// The path joined to the current folder, not normalised, so that "link/.." means what it
/// meant to the library.
fn absolute(path: &Path) -> PathBuf {
    if path.is_absolute() {
        return path.to_path_buf();
    }
    std::env::current_dir()
        .map(|cwd| cwd.join(path))
        .unwrap_or_else(|_| path.to_path_buf())
}

/// "file:" and the whitelist keep ffmpeg to local files: "http://x" names a file in the
/// current folder, and "-i" cannot be read as an option. Only the demuxers that read one
/// file are allowed, so a playlist or a list of files is refused rather than followed.
fn ffmpeg_command(path: &Path) -> Command {
    let mut input = OsString::from("file:");
    input.push(absolute(path).as_os_str());
    let mut command = Command::new("ffmpeg");
    command
        .args([
            "-nostdin",
            "-hide_banner",
            "-loglevel",
            "error",
            "-protocol_whitelist",
            "file",
        ])
        .arg("-format_whitelist")
        .arg(media_formats().read.join(","))
        .arg("-i")
        .arg(input)
        .args(["-vn", "-ar", "16000", "-ac", "1", "-f"])
        .arg(if cfg!(target_endian = "little") {
            "f32le"
        } else {
            "f32be"
        })
        .arg("pipe:1")
        .stdin(Stdio::null())
        .stdout(Stdio::piped())
        .stderr(Stdio::piped());
    command
}

/// What ffmpeg writes to stderr, its first and last STDERR_KEPT bytes, read to the end on
/// a thread of its own, or ffmpeg would block on a full pipe.
fn drain_stderr(child: &mut Child) -> Option<JoinHandle<String>> {
    let mut stream = child.stderr.take()?;
    Some(std::thread::spawn(move || {
        let (mut head, mut tail, mut total) = (Vec::new(), Vec::new(), 0usize);
        let mut chunk = [0u8; 65536];
        while let Ok(n @ 1..) = stream.read(&mut chunk) {
            total += n;
            let room = STDERR_KEPT.saturating_sub(head.len()).min(n);
            head.extend_from_slice(&chunk[..room]);
            tail.extend_from_slice(&chunk[room..n]);
            let excess = tail.len().saturating_sub(STDERR_KEPT);
            tail.drain(..excess);
        }
        let cut: &[u8] = if total > head.len() + tail.len() {
            b"\n[...]\n"
        } else {
            b""
        };
        // shown as the file's name is, so that a name that is not UTF-8 is found in it
        text_of_bytes(&[head, cut.to_vec(), tail].concat())
            .trim()
            .to_owned()
    }))
}

/// The demuxer in "[hls @ 0x55d0c0ffee00] Format not on whitelist 'wav,...'", the format
/// FFmpeg chose, which is not read.
fn not_on_whitelist(said: &str) -> Option<&str> {
    said.lines().find_map(|line| {
        let (name, rest) = line.strip_prefix('[')?.split_once(" @ 0x")?;
        let (address, rest) = rest.split_once(']')?;
        let fits = !name.is_empty()
            && !name.contains([']', '@', ' '])
            && !address.is_empty()
            && address
                .bytes()
                .all(|b| b.is_ascii_digit() || (b'a'..=b'f').contains(&b));
        (fits && rest.starts_with(" Format not on whitelist ")).then_some(name)
    })
}

/// What ffmpeg's failure means, in the words of the tool's decoder where it has them
/// (which shares FFmpeg's libraries and its words for a file it cannot open or read).
fn ffmpeg_reason(path: &Path, said: &str, status: ExitStatus) -> String {
    if let Some(demuxer) = not_on_whitelist(said) {
        return media_formats().refusal(demuxer);
    }
    if said.ends_with("Output file #0 does not contain any stream") {
        return "no audio stream".to_owned();
    }
    let url = format!("file:{}: ", text_of(absolute(path).as_os_str()));
    let last = said.rsplit('\n').next().unwrap_or("");
    if let Some(reason) = last.strip_prefix(&url) {
        return reason.to_owned();
    }
    let how = match status.signal() {
        Some(signal) => format!("signal {signal}"),
        None => format!("exit status {}", status.code().unwrap_or(-1)),
    };
    let detail = if said.is_empty() {
        String::new()
    } else {
        format!(": {said}")
    };
    format!("ffmpeg could not decode it ({how}){detail}")
}

/// The file's audio as 16 kHz mono samples, decoded by ffmpeg and stopped (ffmpeg killed)
/// once it passes max_seconds of audio. `refusal` is what the library said of the file,
/// for the message when ffmpeg is missing.
pub(crate) fn decode_with_ffmpeg(path: &Path, refusal: &str, max_seconds: Option<f64>) -> Result<Vec<f32>> {
    let mut child = ffmpeg_command(path).spawn().map_err(|e| {
        Error::of_file(
            path,
            if e.kind() == std::io::ErrorKind::NotFound {
                format!(
                    "{refusal}; transcribe_file() needs the ffmpeg program to read this file: \
                     install ffmpeg (Debian: apt install ffmpeg)"
                )
            } else {
                format!("{refusal}, and ffmpeg cannot be started: {}", io_reason(&e))
            },
        )
    })?;
    let stderr = drain_stderr(&mut child);
    // one sample more than the limit says that there is more
    let most = 4 * (sample_limit(max_seconds) as u64 + 1);
    let mut bytes = Vec::new();
    let read = match child.stdout.take() {
        Some(stdout) => stdout.take(most).read_to_end(&mut bytes),
        None => Ok(0),
    };
    let over = bytes.len() as u64 >= most;
    if over || read.is_err() {
        // past the limit, or the pipe failed: the decoder stops too
        let _ = child.kill();
    }
    let status = child.wait();
    let said = stderr.and_then(|t| t.join().ok()).unwrap_or_default();
    if over {
        return Err(Error::of_file(path, too_long(max_seconds)));
    }
    let failed = |e: std::io::Error| {
        Error::of_file(
            path,
            format!("ffmpeg's output could not be read: {}", io_reason(&e)),
        )
    };
    read.map_err(failed)?;
    let status = status.map_err(failed)?;
    if !status.success() {
        return Err(Error::of_file(path, ffmpeg_reason(path, &said, status)));
    }
    let samples: Vec<f32> = bytes
        .chunks_exact(4)
        .map(|b| f32::from_ne_bytes([b[0], b[1], b[2], b[3]]))
        .collect();
    if samples.is_empty() {
        return Err(Error::of_file(path, "the audio stream holds no samples"));
    }
    Ok(samples)
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn limits_as_the_tool_counts_them() {
        assert_eq!(sample_limit(Some(1.69)), 27040);
        assert_eq!(sample_limit(None), MAX_SAMPLES);
        assert_eq!(sample_limit(Some(1e12)), MAX_SAMPLES);
        assert_eq!(too_long(Some(0.5)), "longer than the limit of 0.5 s of audio");
        assert_eq!(
            too_long(None),
            "more than 134217 s of audio, which is more than one call can take"
        );
        for bad in [0.0, -1.0, f64::NAN, f64::INFINITY] {
            assert!(check_max_seconds(Some(bad)).is_err(), "{bad}");
        }
    }

    #[test]
    fn the_demuxer_that_is_not_on_the_whitelist() {
        assert_eq!(
            not_on_whitelist("x\n[hls @ 0x55d0c0ffee00] Format not on whitelist 'wav,mp3'"),
            Some("hls")
        );
        assert_eq!(not_on_whitelist("[in#0 @ 0x1] Error opening input"), None);
    }
}
