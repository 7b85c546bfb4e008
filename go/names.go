package quillon

import (
	"errors"
	"io"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
)

// The command that pulls, checks and prints the file of a model name (the Python
// package's, pip install 'quillon[models]'), looked for on PATH: this package carries no
// programs of its own to stand beside.
const modelsCommand = "quillon-models"

// a path and its line feed, as the tool bounds what it reads
const maxCommandOutput = 4096 + 2

// isModelName says whether a model argument is a name rather than a path: a text with
// no '/', not ending in .bin, that is no existing regular file (a model file in the
// current folder keeps being read as it always was).
func isModelName(model string) bool {
	if model == "" || strings.Contains(model, "/") || strings.HasSuffix(model, ".bin") {
		return false
	}
	info, err := os.Stat(model)
	return err != nil || !info.Mode().IsRegular()
}

// namedModelPath is the file of a model name, as quillon-models prints it; its failure
// is its own message, the last line it wrote to stderr less its "quillon-models: ", else
// how it ended.
func namedModelPath(name string, download bool) (string, error) {
	fail := func(why string) error { return failure("model " + name + ": " + why) }
	args := []string{"path", "--no-download", name}
	if download {
		args = []string{"path", name}
	}
	cmd := exec.Command(modelsCommand, args...)
	out := &limited{most: maxCommandOutput}
	said := &headAndTail{}
	cmd.Stdout = out
	cmd.Stderr = said
	if download {
		// a download's progress shows as it goes
		cmd.Stderr = io.MultiWriter(os.Stderr, said)
	}
	err := cmd.Run()
	if errors.Is(err, exec.ErrNotFound) {
		return "", fail("names of models are pulled by " + modelsCommand + ", found nowhere on PATH: " +
			"pip install 'quillon[models]', or give the path of a model file")
	}
	var exit *exec.ExitError
	if errors.As(err, &exit) {
		if message, ok := strings.CutPrefix(lastLine(said.text()), modelsCommand+": "); ok {
			return "", failure(message)
		}
		return "", fail(modelsCommand + " failed (" + exitHow(err) + ")")
	}
	if err != nil {
		return "", fail("cannot run " + modelsCommand + ": " + err.Error())
	}
	if out.over {
		return "", fail(modelsCommand + " printed more than a path")
	}
	file := strings.TrimSuffix(string(out.bytes), "\n")
	switch {
	case file == "":
		return "", fail(modelsCommand + " printed no path")
	case strings.ContainsAny(file, "\n\x00") || !filepath.IsAbs(file):
		return "", fail(modelsCommand + " printed '" + quoted(file) + "', not the absolute path of a model file")
	}
	info, err := os.Stat(file)
	if err != nil {
		return "", fail(modelsCommand + " printed " + quoted(file) + ": " + errnoText(err))
	}
	if !info.Mode().IsRegular() {
		return "", fail(modelsCommand + " printed " + quoted(file) + ", which is not a regular file")
	}
	return file, nil
}

// lastLine is the last line of text, after the last redraw of a progress bar ('\r') in it.
func lastLine(text string) string {
	text = strings.TrimSpace(text)
	line := text[strings.LastIndexByte(text, '\n')+1:]
	return strings.TrimSpace(line[strings.LastIndexByte(line, '\r')+1:])
}

// quoted is what a command printed, on one line whatever it holds and cut short when
// long, for a message.
func quoted(text string) string {
	line := strings.Map(func(r rune) rune {
		if r < 0x20 || r == 0x7f {
			return '?'
		}
		return r
	}, shown(text))
	if len(line) > 200 {
		return line[:200] + "..."
	}
	return line
}

// limited keeps what is written to it up to most bytes and notes that there was more.
type limited struct {
	bytes []byte
	most  int
	over  bool
}

func (l *limited) Write(p []byte) (int, error) {
	kept := p
	if room := l.most - len(l.bytes); len(kept) > room {
		l.over = true
		kept = kept[:max(room, 0)]
	}
	l.bytes = append(l.bytes, kept...)
	return len(p), nil
}
