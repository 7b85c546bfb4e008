//! What the crate's tests share: the repository's files, and one test at a time where
//! they change the process's one model. Not every test binary uses all of it.
#![allow(dead_code)]

use std::path::PathBuf;
use std::sync::{Mutex, MutexGuard, PoisonError};

pub fn top() -> PathBuf {
    PathBuf::from(concat!(env!("CARGO_MANIFEST_DIR"), "/../.."))
}

/// The shipped digits model, which hears zero to nine in English, German and Chinese.
pub fn digits_model() -> PathBuf {
    top().join("models/ggml-quillon-digits.bin")
}

pub fn sample(name: &str) -> PathBuf {
    top().join("samples").join(name)
}

/// Held by each test of a binary that loads models: the process holds one.
pub fn one_at_a_time() -> MutexGuard<'static, ()> {
    static MODEL: Mutex<()> = Mutex::new(());
    MODEL.lock().unwrap_or_else(PoisonError::into_inner)
}
