//! The one-model rule (a replaced, closed or failed Model) and the errors' shape.

mod common;

use std::os::unix::ffi::OsStrExt;

use common::{digits_model, one_at_a_time, sample, top};
use quillon::{Model, Options};

fn replaced_by(path: &std::path::Path) -> String {
    format!(
        "this Model was replaced by Model('{}'): the process holds one model, the last one loaded",
        path.display()
    )
}

#[test]
fn a_replaced_model_fails_and_its_drop_leaves_the_successor_loaded() {
    let _one = one_at_a_time();
    let en = Options::new().language("en");
    let first = Model::load(digits_model()).unwrap();
    let second = Model::load(digits_model()).unwrap();
    assert!(!first.is_current() && second.is_current());
    let err = first.transcribe_file(sample("en-371.wav"), &en).unwrap_err();
    assert_eq!(err.to_string(), replaced_by(&digits_model()));
    assert_eq!(err.file(), None);
    drop(first);
    assert_eq!(
        second
            .transcribe_file(sample("en-371.wav"), &en)
            .unwrap()
            .text_full,
        " three seven one"
    );

    second.close();
    second.close(); // again: nothing more happens
    assert!(!second.is_current());
    assert_eq!(
        second.transcribe(&[0.0; 1600], &en).unwrap_err().to_string(),
        "this Model is closed"
    );
    assert!(format!("{second:?}").contains("closed"));
}

#[test]
fn a_failed_load_leaves_no_model() {
    let _one = one_at_a_time();
    let first = Model::load(digits_model()).unwrap();
    let missing = top().join("models/none.bin");
    let err = Model::load(&missing).unwrap_err();
    assert_eq!(
        err.to_string(),
        format!("failed to load whisper model: {}", missing.display())
    );
    assert_eq!(
        first
            .transcribe(&[0.0; 1600], &Options::new())
            .unwrap_err()
            .to_string(),
        format!(
            "this Model was replaced by Model('{}'), which failed to load: no model is loaded",
            missing.display()
        )
    );
    // an empty path is refused before the library frees anything
    let again = Model::load(digits_model()).unwrap();
    assert_eq!(
        Model::load("").unwrap_err().to_string(),
        "model_path is NULL or empty"
    );
    assert!(again.is_current());
}

#[test]
fn a_file_that_fails_is_named_apart_from_the_reason() {
    let _one = one_at_a_time();
    let model = Model::load(digits_model()).unwrap();
    let missing = top().join("samples/missing.wav");
    let err = model.transcribe_file(&missing, &Options::new()).unwrap_err();
    assert_eq!(
        (err.file(), err.message()),
        (Some(missing.as_path()), "No such file or directory")
    );

    // 1.69 s of speech over a limit of half a second: ffmpeg is stopped as it passes it
    let short = Options::new().max_audio_seconds(Some(0.5));
    let err = model.transcribe_file(sample("en-371.wav"), &short).unwrap_err();
    assert_eq!(err.message(), "longer than the limit of 0.5 s of audio");
    assert_eq!(err.file(), Some(sample("en-371.wav").as_path()));

    // bytes that are no media at a name that is not UTF-8: ffmpeg quotes the name byte for
    // byte as it fails, and its words are still told apart from the rest of what it said
    let folder = std::env::temp_dir().join(format!("quillon-model-{}", std::process::id()));
    std::fs::create_dir_all(&folder).unwrap();
    let odd = folder.join(std::ffi::OsStr::from_bytes(b"notes-\xe9.txt"));
    std::fs::write(
        &odd,
        (0..4000u32)
            .map(|i| ((i * 73 + 41) % 256) as u8)
            .collect::<Vec<u8>>(),
    )
    .unwrap();
    let err = model.transcribe_file(&odd, &Options::new()).unwrap_err();
    std::fs::remove_dir_all(&folder).unwrap();
    assert_eq!(
        err.to_string(),
        format!(
            "{}/notes-\\xe9.txt: Invalid data found when processing input",
            folder.display()
        )
    );

    let not_texts = [
        (
            model.transcribe_file("a\0b.wav", &Options::new()).unwrap_err(),
            "path contains a NUL character",
        ),
        (
            model
                .transcribe(&[0.0], &Options::new().language("e\0n"))
                .unwrap_err(),
            "language contains a NUL character",
        ),
        (
            model
                .transcribe_file(
                    sample("en-371.wav"),
                    &Options::new().max_audio_seconds(Some(-1.0)),
                )
                .unwrap_err(),
            "max_audio_seconds must be a positive number of seconds, not -1",
        ),
    ];
    for (err, message) in not_texts {
        assert_eq!((err.message(), err.file()), (message, None));
    }
}
