#!/bin/sh
# A fresh module, as a user starts one: its go.mod requires this package through a
# replace to the source folder, and its main transcribes a sample.
#     fresh_project.sh [PARENT]     (the project is made in a new folder under PARENT)
set -eu
package=$(cd "$(dirname "$0")/.." && pwd)
top=$(dirname "$package")
parent=${1:-${TMPDIR:-/tmp}}
mkdir -p "$parent"
project=$(mktemp -d "$parent/go-fresh-project.XXXXXX")
trap 'rm -rf "$project"' EXIT

cat >"$project/go.mod" <<EOF
module example/transcribe

go 1.22

require quillon v0.0.0

replace quillon => "$package"
EOF
cat >"$project/main.go" <<'EOF'
package main

import (
	"fmt"
	"log"
	"os"

	"quillon"
)

func main() {
	model, err := quillon.Open(os.Args[1]) // a model file, or a name such as "base.en"
	if err != nil {
		log.Fatal(err)
	}
	defer model.Close()
	t, err := model.TranscribeFile(os.Args[2], quillon.Language("en"))
	if err != nil {
		log.Fatal(err)
	}
	for _, s := range t.Segments {
		fmt.Printf("%.2f %.2f%s\n", s.Start, s.End, s.Text)
	}
}
EOF

cd "$project"
# no network: the package has no dependencies of its own
out=$(GOFLAGS=-mod=mod go run . "$top/models/ggml-quillon-digits.bin" "$top/samples/en-371.wav" 2>"$project/stderr") || {
    cat "$project/stderr" >&2
    exit 1
}
case "$out" in
"0.1"?" 1.2"?" three seven one") echo "fresh project: $out" ;;
*) echo "fresh project printed: $out" >&2; exit 1 ;;
esac
