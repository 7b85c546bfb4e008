//! Model names resolved by the quillon-models command: the path it prints is loaded, and
//! without the command the error says where to get it. PATH is set before anything runs,
//! in a test binary of its own, so that no other thread reads it meanwhile.

mod common;

use std::os::unix::fs::PermissionsExt;

use common::digits_model;
use quillon::{LoadOptions, Model};

#[test]
fn a_name_is_the_file_the_models_command_prints() {
    let bin = std::env::temp_dir().join(format!("quillon-names-{}", std::process::id()));
    std::fs::create_dir_all(&bin).unwrap();
    let command = bin.join("quillon-models");
    let script = format!(
        "#!/bin/sh\n[ \"$*\" = 'path --no-download digits' ] || {{ echo \"quillon-models: asked $*\" >&2; exit 1; }}\necho '{}'\n",
        digits_model().display()
    );
    std::fs::write(&command, script).unwrap();
    std::fs::set_permissions(&command, std::fs::Permissions::from_mode(0o755)).unwrap();
    std::env::set_var("PATH", &bin);
    let no_download = LoadOptions::new().download(false);

    let model = Model::load_with("digits", &no_download).unwrap();
    assert_eq!(model.path(), digits_model());
    assert_eq!(
        Model::load("digits").unwrap_err().to_string(),
        "asked path digits"
    );

    std::fs::remove_dir_all(&bin).unwrap();
    assert_eq!(
        Model::load_with("tiny", &no_download).unwrap_err().to_string(),
        "model tiny: names of models are pulled by quillon-models, found nowhere on PATH: \
         pip install 'quillon[models]', or give the path of a model file"
    );
}
