//! Many threads transcribing with one Model at once: each gets its own recording's words,
//! and every document handed out is freed.

mod common;

use common::{digits_model, sample};
use quillon::{document_counts, Model, Options};

#[test]
fn threads_transcribing_at_once_each_get_their_own_result() {
    let model = Model::load(digits_model()).unwrap();
    let expected = [
        ("en-371.wav", "en", false, " three seven one"),
        ("de-4096.wav", "auto", false, " vier null neun sechs"),
        ("de-4096.wav", "auto", true, " four zero nine six"),
        ("zh-761.wav", "zh", false, "七六一"),
        ("en-90482.wav", "auto", false, " nine zero four eight two"),
        ("zh-2580.wav", "auto", true, " two five eight zero"),
    ];
    std::thread::scope(|threads| {
        for (file, language, translate, text) in expected {
            let model = &model;
            threads.spawn(move || {
                let options = Options::new().language(language).translate(translate);
                for _ in 0..2 {
                    let result = model.transcribe_file(sample(file), &options).unwrap();
                    assert_eq!(result.text_full, text, "{file} {language} {translate}");
                }
            });
        }
    });
    let counts = document_counts();
    assert_eq!((counts.received, counts.freed), (12, 12));
}
