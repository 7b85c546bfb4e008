//! A model given by name (tiny, base.en, small-q5_1) rather than by path: which arguments
//! are names, and the file a name stands for, as the `quillon-models` command (Python's
//! `pip install 'quillon[models]'`) pulls, checks and prints it. The same rule and the
//! same words as the quillon tool's and the other hosts'.

use std::io::Read;
use std::path::{Path, PathBuf};
use std::process::{Command, Stdio};

use crate::binding::{explicit_library, text_of, text_of_bytes};
use crate::c_words::io_reason;
use crate::error::{Error, Result};

const COMMAND: &str = "quillon-models";
/// a path and its line feed, as the tool bounds what it reads
const MAX_OUTPUT: u64 = 4096 + 2;

/// A name has no '/', does not end in .bin, and is no file: a model file in the current
/// folder keeps being read as it always was.
pub(crate) fn is_name(model: &Path) -> bool {
    match model.to_str() {
        Some(text) => !text.is_empty() && !text.contains('/') && !text.ends_with(".bin") && !model.is_file(),
        None => false,
    }
}

/// The command beside the library named by QUILLON_LIBRARY (a build tree, a bundle),
/// else the one on PATH.
fn command_file() -> PathBuf {
    explicit_library()
        .and_then(|lib| lib.parent().map(|dir| dir.join(COMMAND)))
        .filter(|beside| beside.is_file())
        .unwrap_or_else(|| PathBuf::from(COMMAND))
}

/// The model file a name stands for: `quillon-models path [--no-download] NAME`'s one line.
/// A download's progress goes to this process's standard error as the command writes it.
pub(crate) fn resolve(name: &str, download: bool) -> Result<PathBuf> {
    let fail = |why: String| Error::new(format!("model {name}: {why}"));
    let mut command = Command::new(command_file());
    command.arg("path");
    if !download {
        command.arg("--no-download");
    }
    let mut child = command
        .arg(name)
        .stdin(Stdio::null())
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        .spawn()
        .map_err(|e| {
            fail(if e.kind() == std::io::ErrorKind::NotFound {
                format!(
                    "names of models are pulled by {COMMAND}, found nowhere on PATH: \
                     pip install 'quillon[models]', or give the path of a model file"
                )
            } else {
                format!("cannot run {COMMAND}: {}", io_reason(&e))
            })
        })?;
    let stderr = child
        .stderr
        .take()
        .map(|stream| std::thread::spawn(move || last_line_passed_on(stream, download)));
    let mut out = Vec::new();
    if let Some(stdout) = child.stdout.take() {
        let _ = stdout.take(MAX_OUTPUT).read_to_end(&mut out);
    }
    if out.len() as u64 >= MAX_OUTPUT {
        let _ = child.kill();
    }
    let status = child
        .wait()
        .map_err(|e| fail(format!("cannot run {COMMAND}: {}", io_reason(&e))))?;
    let said = stderr.and_then(|t| t.join().ok()).unwrap_or_default();
    if out.len() as u64 >= MAX_OUTPUT {
        return Err(fail(format!("{COMMAND} printed more than a path")));
    }
    if !status.success() {
        // its own words, e.g. "model tiny is not pulled: quillon-models pull tiny"
        let prefix = format!("{COMMAND}: ");
        return Err(match said.strip_prefix(&prefix) {
            Some(message) => Error::new(message),
            None if !said.is_empty() => Error::new(said),
            None => fail(format!("{COMMAND} failed ({status})")),
        });
    }
    printed_path(&out).map_err(fail)
}

/// stderr read to its end, passed on to this process's while a download may show progress;
/// its last line, as the last redraw of a progress bar leaves it.
fn last_line_passed_on(mut stream: impl Read, pass_on: bool) -> String {
    let mut all = Vec::new();
    let mut chunk = [0u8; 4096];
    while let Ok(n @ 1..) = stream.read(&mut chunk) {
        if pass_on {
            use std::io::Write;
            let _ = std::io::stderr().write_all(&chunk[..n]);
        }
        all.extend_from_slice(&chunk[..n]);
        // only the last line is kept: what comes before a line feed is passed over
        if let Some(at) = all[..all.len().saturating_sub(1)]
            .iter()
            .rposition(|&b| b == b'\n')
        {
            all.drain(..=at);
        }
    }
    // a progress bar redraws its line after a carriage return
    let line = text_of_bytes(&all);
    line.trim().rsplit('\r').next().unwrap_or("").trim().to_owned()
}

/// The path it printed: one line, absolute, a regular file.
fn printed_path(out: &[u8]) -> std::result::Result<PathBuf, String> {
    use std::os::unix::ffi::OsStrExt;
    let line = out.strip_suffix(b"\n").unwrap_or(out);
    let file = Path::new(std::ffi::OsStr::from_bytes(line));
    let shown = text_of(file.as_os_str());
    if line.is_empty() {
        return Err(format!("{COMMAND} printed no path"));
    }
    if line.contains(&b'\n') || line.contains(&0) || !file.is_absolute() {
        return Err(format!(
            "{COMMAND} printed '{}', not the absolute path of a model file",
            shown.escape_debug()
        ));
    }
    match std::fs::metadata(file) {
        Err(e) => Err(format!("{COMMAND} printed {shown}: {}", io_reason(&e))),
        Ok(meta) if !meta.is_file() => Err(format!("{COMMAND} printed {shown}, which is not a regular file")),
        Ok(_) => Ok(file.to_path_buf()),
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn which_arguments_are_names() {
        for (argument, name) in [
            ("tiny", true),
            ("base.en", true),
            ("small-q5_1", true),
            ("ggml-base.bin", false),
            ("./tiny", false),
            ("models/tiny", false),
            ("", false),
            ("Cargo.toml", false), // a file in the current folder
        ] {
            assert_eq!(is_name(Path::new(argument)), name, "{argument}");
        }
    }

    #[test]
    fn the_commands_last_words() {
        for (said, last) in [
            (
                &b"quillon-models: model tiny is not pulled\n"[..],
                "quillon-models: model tiny is not pulled",
            ),
            (
                b"fetching\n 10%\r 55%\r100%\nquillon-models: no space\n",
                "quillon-models: no space",
            ),
            (b" 10%\r 55%\rquillon-models: cut off", "quillon-models: cut off"),
            (b"", ""),
        ] {
            assert_eq!(last_line_passed_on(said, false), last);
        }
    }

    #[test]
    fn what_the_command_printed() {
        let here = env!("CARGO_MANIFEST_DIR");
        assert_eq!(
            printed_path(format!("{here}/Cargo.toml\n").as_bytes()),
            Ok(PathBuf::from(format!("{here}/Cargo.toml")))
        );
        assert_eq!(
            printed_path(b"\n"),
            Err("quillon-models printed no path".to_owned())
        );
        assert_eq!(
            printed_path(b"tiny.bin\n"),
            Err("quillon-models printed 'tiny.bin', not the absolute path of a model file".to_owned())
        );
        assert_eq!(
            printed_path(format!("{here}\n").as_bytes()),
            Err(format!(
                "quillon-models printed {here}, which is not a regular file"
            ))
        );
    }
}
