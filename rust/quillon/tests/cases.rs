//! The table of cases every host runs (tests/cases/README.md): each case's calls, and the
//! documents or messages they must answer. Skipped without QUILLON_CASES_DIR, the folder
//! of its fixtures (ctest's Cases.Fixtures makes it). QUILLON_CASES_ONLY, a list of words
//! separated by commas, runs only the cases whose names hold one of them (valgrind's part).

use std::ffi::OsString;
use std::os::unix::ffi::OsStringExt;
use std::path::{Path, PathBuf};

use quillon::{document_counts, LoadOptions, Model, Options, Transcription};
use serde_json::Value;

struct Table {
    top: PathBuf,
    cases: PathBuf,
    tolerance: i64,
}

impl Table {
    /// A path of the table: {top} and {cases} put in, then each %XX made the byte it stands for.
    fn path(&self, template: &str) -> PathBuf {
        let expanded = template
            .replace("{top}", &self.top.to_string_lossy())
            .replace("{cases}", &self.cases.to_string_lossy());
        let (bytes, mut out) = (expanded.as_bytes(), Vec::new());
        let mut i = 0;
        while i < bytes.len() {
            let hex = bytes
                .get(i + 1..i + 3)
                .and_then(|h| u8::from_str_radix(std::str::from_utf8(h).ok()?, 16).ok());
            match (bytes[i], hex) {
                (b'%', Some(byte)) => {
                    out.push(byte);
                    i += 3;
                }
                (byte, _) => {
                    out.push(byte);
                    i += 1;
                }
            }
        }
        PathBuf::from(OsString::from_vec(out))
    }

    fn text(&self, template: &str) -> String {
        template
            .replace("{top}", &self.top.to_string_lossy())
            .replace("{cases}", &self.cases.to_string_lossy())
    }

    fn samples(&self, spec: &Value) -> Vec<f32> {
        if let Some(file) = spec["f32"].as_str() {
            let bytes = std::fs::read(self.path(file)).expect("the samples' file");
            return bytes
                .chunks_exact(4)
                .map(|b| f32::from_ne_bytes([b[0], b[1], b[2], b[3]]))
                .collect();
        }
        let values = |key: &str| -> Vec<f32> {
            spec[key]
                .as_array()
                .map_or(Vec::new(), |vs| vs.iter().map(sample).collect())
        };
        let repeat = spec["repeat"].as_u64().unwrap_or(1) as usize;
        let mut samples = values("values").repeat(repeat);
        samples.extend(values("then"));
        samples
    }

    /// What differs between the result and the table's document, member by member.
    fn compare(&self, expected: &Value, got: &Transcription) -> Vec<String> {
        let got = serde_json::to_value(got).expect("a result serialises");
        let mut problems = Vec::new();
        for member in ["language", "text_full"] {
            if let Some(want) = expected.get(member) {
                if want != &got[member] {
                    problems.push(format!("{member}: expected {want}, got {}", got[member]));
                }
            }
        }
        let Some(want) = expected.get("segments").and_then(Value::as_array) else {
            return problems;
        };
        let have = got["segments"].as_array().cloned().unwrap_or_default();
        if want.len() != have.len() {
            problems.push(format!(
                "segments: expected {}, got {}",
                Value::from(want.clone()),
                Value::from(have)
            ));
            return problems;
        }
        for (i, (w, h)) in want.iter().zip(&have).enumerate() {
            if w["text"] != h["text"] {
                problems.push(format!(
                    "segment {i} text: expected {}, got {}",
                    w["text"], h["text"]
                ));
            }
            for (units, seconds) in [("t0_ms", "start"), ("t1_ms", "end")] {
                let (want, have) = (
                    w[units].as_i64().unwrap_or(0),
                    h[units].as_i64().unwrap_or(i64::MIN),
                );
                if (want - have).abs() > self.tolerance {
                    problems.push(format!("segment {i} {units}: expected {want}, got {have}"));
                }
                if h[seconds].as_f64() != Some(have as f64 / 100.0) {
                    problems.push(format!(
                        "segment {i} {seconds}: {} beside {units} {have}",
                        h[seconds]
                    ));
                }
            }
        }
        problems
    }
}

fn sample(v: &Value) -> f32 {
    match v.as_str() {
        Some("nan") => f32::NAN,
        Some("inf") => f32::INFINITY,
        Some("-inf") => f32::NEG_INFINITY,
        _ => v.as_f64().expect("a sample is a number or nan, inf, -inf") as f32,
    }
}

fn options(step: &Value) -> Options {
    let mut options = Options::new().translate(step["translate"].as_bool().unwrap_or(false));
    if let Some(language) = step["language"].as_str() {
        options = options.language(language);
    }
    options
}

enum Outcome {
    Done,
    Transcribed(Transcription),
    Failed(String),
}

/// One step's call, with the Model the case holds.
fn call(table: &Table, model: &mut Option<Model>, step: &Value) -> Outcome {
    let outcome = |result: quillon::Result<Transcription>| match result {
        Ok(doc) => Outcome::Transcribed(doc),
        Err(e) => Outcome::Failed(e.to_string()),
    };
    if let Some(path) = step["load"].as_str() {
        return match Model::load_with(table.path(path), &LoadOptions::new().download(false)) {
            Ok(loaded) => {
                *model = Some(loaded);
                Outcome::Done
            }
            Err(e) => Outcome::Failed(e.to_string()),
        };
    }
    if step.get("unload").is_some() {
        *model = None;
        return Outcome::Done;
    }
    let Some(current) = model.as_ref() else {
        return Outcome::Failed("the case loaded no model".into());
    };
    if let Some(path) = step["file"].as_str() {
        return outcome(current.transcribe_file(table.path(path), &options(step)));
    }
    outcome(current.transcribe(&table.samples(&step["samples"]), &options(step)))
}

fn check(table: &Table, step: &Value, outcome: Outcome) -> Option<String> {
    let (want_doc, want_error) = (step.get("result"), step["error"].as_str().map(|m| table.text(m)));
    match (outcome, want_doc, want_error) {
        (Outcome::Failed(message), _, Some(want)) if message == want => None,
        (Outcome::Failed(message), _, want) => Some(format!("expected {want:?}, got the error {message:?}")),
        (_, _, Some(want)) => Some(format!("expected the error {want:?}, but the call succeeded")),
        (Outcome::Transcribed(doc), Some(want), None) => {
            let problems = table.compare(want, &doc);
            (!problems.is_empty()).then(|| problems.join("; "))
        }
        (Outcome::Done, Some(_), None) => Some("expected a result, got none".into()),
        _ => None,
    }
}

#[test]
fn every_case_of_the_table() {
    let Some(cases) = std::env::var_os("QUILLON_CASES_DIR") else {
        eprintln!("QUILLON_CASES_DIR is not set: the table of cases is skipped");
        return;
    };
    let top = Path::new(env!("CARGO_MANIFEST_DIR"))
        .join("../..")
        .canonicalize()
        .unwrap();
    let cases = PathBuf::from(cases);
    // a name is looked up in the fixtures' empty cache, never downloaded
    std::env::set_var("QUILLON_MODELS_DIR", cases.join("models-cache"));
    let doc: Value = serde_json::from_slice(&std::fs::read(top.join("tests/cases/cases.json")).unwrap())
        .expect("cases.json");
    let table = Table {
        top,
        cases,
        tolerance: doc["time_tolerance"].as_i64().unwrap_or(0),
    };
    let only: Vec<String> = std::env::var("QUILLON_CASES_ONLY")
        .map(|words| words.split(',').map(str::to_owned).collect())
        .unwrap_or_default();

    let (mut failures, mut ran) = (Vec::new(), 0);
    for case in doc["cases"].as_array().expect("cases") {
        let name = case["name"].as_str().unwrap_or("?");
        if !only.is_empty() && !only.iter().any(|w| name.contains(w.as_str())) {
            continue;
        }
        ran += 1;
        let mut model: Option<Model> = None; // every case starts from no model loaded
        for (i, step) in case["steps"].as_array().expect("steps").iter().enumerate() {
            if let Some(problem) = check(&table, step, call(&table, &mut model, step)) {
                failures.push(format!("{name}, step {i} {step}: {problem}"));
            }
        }
    }
    let counts = document_counts();
    eprintln!(
        "{ran} cases, {} documents received, {} freed",
        counts.received, counts.freed
    );
    assert!(ran > 0, "no case of the table ran");
    assert!(
        counts.received > 0 && counts.received == counts.freed,
        "documents received and freed: {counts:?}"
    );
    assert!(
        failures.is_empty(),
        "{} failed:\n{}",
        failures.len(),
        failures.join("\n")
    );
}
