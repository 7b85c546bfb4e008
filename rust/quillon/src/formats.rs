//! hostlib/media-formats.txt, built into the crate: the demuxers whose files ffmpeg
//! decodes for transcribe_file, and the words for the others. The file is read at
//! compile time from the source tree, so the crate keeps no copy of it.

use std::sync::OnceLock;

const MEDIA_FORMATS: &str = include_str!("../../../hostlib/media-formats.txt");

pub(crate) struct MediaFormats {
    /// the demuxers that read one file, handed to ffmpeg as -format_whitelist
    pub(crate) read: Vec<&'static str>,
    /// (demuxer, what its files are called) for those that open other files
    refused: Vec<(&'static str, &'static str)>,
    say_refused: &'static str,
    say_other: &'static str,
}

impl MediaFormats {
    fn parse(text: &'static str) -> MediaFormats {
        let mut formats = MediaFormats {
            read: Vec::new(),
            refused: Vec::new(),
            say_refused: "",
            say_other: "",
        };
        for line in text.lines() {
            let (word, rest) = line.split_once(' ').unwrap_or((line, ""));
            match word {
                "read" => formats.read.push(rest),
                "refuse" => formats.refused.push(rest.split_once(' ').unwrap_or((rest, ""))),
                "say" => match rest.split_once(' ') {
                    Some(("refused", text)) => formats.say_refused = text,
                    Some(("other", text)) => formats.say_other = text,
                    _ => {}
                },
                _ => {}
            }
        }
        formats
    }

    /// The message for a demuxer that is not read; names as FFmpeg gives them ("mov,mp4,...").
    pub(crate) fn refusal(&self, names: &str) -> String {
        let given: Vec<&str> = names.split(',').collect();
        match self.refused.iter().find(|(name, _)| given.contains(name)) {
            Some((_, kind)) => self.say_refused.replacen("%s", kind, 1),
            None => self.say_other.replacen("%s", names, 1),
        }
    }
}

pub(crate) fn media_formats() -> &'static MediaFormats {
    static FORMATS: OnceLock<MediaFormats> = OnceLock::new();
    FORMATS.get_or_init(|| MediaFormats::parse(MEDIA_FORMATS))
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn refusals_name_what_the_demuxer_opens() {
        let formats = media_formats();
        assert!(formats.read.contains(&"wav") && formats.read.contains(&"mov"));
        assert!(!formats.read.contains(&"hls"));
        assert_eq!(
            formats.refusal("concat"),
            "concat lists are refused: a file is decoded from its own bytes only, not from the files it names"
        );
        assert_eq!(
            formats.refusal("png_pipe"),
            "the format png_pipe is not among the audio and video formats decoded here"
        );
    }
}
