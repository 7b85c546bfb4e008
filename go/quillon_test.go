package quillon

import (
	"errors"
	"math"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"testing"
)

// The package's own idioms beside the shared table: its error type, the one-model rule,
// goroutines at once, the media limits, and finding the library.

func digitsModel(t *testing.T) string {
	return filepath.Join(repositoryTop(t), "models", "ggml-quillon-digits.bin")
}

func sample(t *testing.T, name string) string {
	return filepath.Join(repositoryTop(t), "samples", name)
}

// openDigits is the shipped digits model, closed when the test ends. Without
// QUILLON_LIBRARY and without the system's library there is nothing to test against.
func openDigits(t *testing.T) *Model {
	t.Helper()
	if err := openLibrary(); err != nil && os.Getenv("QUILLON_LIBRARY") == "" {
		t.Skip(err)
	}
	m, err := Open(digitsModel(t))
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { m.Close() })
	return m
}

func wantError(t *testing.T, err error, message, file string) {
	t.Helper()
	var e *Error
	if !errors.As(err, &e) {
		t.Fatalf("want *Error %q, got %v", message, err)
	}
	if e.Message != message || e.File != file {
		t.Errorf("want Message %q File %q, got Message %q File %q", message, file, e.Message, e.File)
	}
}

func TestErrorsCarryTheMessageAndTheFileApart(t *testing.T) {
	m := openDigits(t)
	missing := filepath.Join(t.TempDir(), "missing.wav")
	_, err := m.TranscribeFile(missing)
	wantError(t, err, "No such file or directory", missing)
	if err.Error() != missing+": No such file or directory" {
		t.Errorf("joined text %q", err.Error())
	}
	_, err = m.TranscribeFile(sample(t, "en-371.wav"), Language("xx"))
	wantError(t, err, `unknown language code: xx (use "auto" or e.g. "en","zh")`, "")
	_, err = m.TranscribeFile("a\x00b.wav")
	wantError(t, err, "path contains a NUL character", "")
}

func TestOneModelPerProcess(t *testing.T) {
	wav := sample(t, "en-371.wav")
	first := openDigits(t)
	second := openDigits(t)
	_, err := first.TranscribeFile(wav)
	wantError(t, err, "this Model was replaced by Model('"+digitsModel(t)+"'): the process holds one model, the last one loaded", "")
	first.Close() // must not unload its successor
	if got, err := second.TranscribeFile(wav, Language("en")); err != nil || got.Text != " three seven one" {
		t.Fatalf("the successor after closing the replaced Model: %v %v", got, err)
	}
	second.Close()
	_, err = second.TranscribeFile(wav)
	wantError(t, err, "this Model is closed", "")

	third := openDigits(t)
	missing := filepath.Join(t.TempDir(), "none.bin")
	if _, err := Open(missing); err == nil {
		t.Fatal("a missing model loaded")
	}
	_, err = third.Transcribe(make([]float32, 1600))
	wantError(t, err, "this Model was replaced by Model('"+missing+"'), which failed to load: no model is loaded", "")

	fourth := openDigits(t)
	_, err = Open("")
	wantError(t, err, "model_path is NULL or empty", "")
	if !fourth.IsCurrent() {
		t.Error("an empty path took the current Model away")
	}
	onLine(libraryUnload) // as a host that calls the library beside the package
	_, err = fourth.Transcribe(make([]float32, 1600))
	wantError(t, err, "this Model's model was unloaded outside this package: open a new Model", "")
}

func TestGoroutinesAtOnce(t *testing.T) {
	m := openDigits(t)
	want := map[string]string{"en-371.wav": " three seven one", "de-4096.wav": " vier null neun sechs", "zh-761.wav": "七六一"}
	receivedBefore, freedBefore := documentsReceived.Load(), documentsFreed.Load()
	var wg sync.WaitGroup
	for range 2 {
		for name, text := range want {
			wg.Add(1)
			go func() {
				defer wg.Done()
				got, err := m.TranscribeFile(sample(t, name))
				if err != nil || got.Text != text {
					t.Errorf("%s: want %q, got %v %v", name, text, got, err)
				}
			}()
		}
	}
	wg.Wait()
	received, freed := documentsReceived.Load()-receivedBefore, documentsFreed.Load()-freedBefore
	if received != 6 || freed != 6 {
		t.Errorf("documents received %d, quillon_free_string calls %d", received, freed)
	}
}

func TestAudioLimitAndFFmpeg(t *testing.T) {
	m := openDigits(t)
	wav := sample(t, "en-371.wav")
	noWAV := filepath.Join(t.TempDir(), "words.wav")
	if err := os.WriteFile(noWAV, []byte("not audio"), 0o644); err != nil {
		t.Fatal(err)
	}
	// a WAV header and no data chunk, at a name that is not UTF-8: ffmpeg's words for it
	// are found however its name is spelled
	noData := filepath.Join(t.TempDir(), "caf\xe9-no-data.wav")
	header := "RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00"
	if err := os.WriteFile(noData, []byte(header), 0o644); err != nil {
		t.Fatal(err)
	}
	for _, c := range []struct {
		name, file, path string
		options          []Option
		message, inFile  string
	}{
		{"limit passed while ffmpeg decodes", wav, "", []Option{MaxAudioSeconds(0.5)},
			"longer than the limit of 0.5 s of audio", wav},
		{"no limit reads it whole", wav, "", []Option{NoAudioLimit(), Language("en")}, "", ""},
		{"a limit that is no number of seconds", wav, "", []Option{MaxAudioSeconds(-1)},
			"max audio seconds must be a positive number of seconds, not -1", ""},
		{"an infinite limit", wav, "", []Option{MaxAudioSeconds(math.Inf(1))},
			"max audio seconds must be a positive number of seconds, not +Inf", ""},
		{"ffmpeg's words at a name that is not UTF-8", noData, "", nil,
			"Invalid data found when processing input", noData},
		{"no ffmpeg on PATH", noWAV, t.TempDir(), nil,
			"not a RIFF/WAVE file; TranscribeFile needs the ffmpeg program to read this file: " +
				"install ffmpeg (Debian: apt install ffmpeg)", noWAV},
	} {
		t.Run(c.name, func(t *testing.T) {
			if c.path != "" {
				t.Setenv("PATH", c.path)
			}
			got, err := m.TranscribeFile(c.file, c.options...)
			if c.message == "" {
				if err != nil || got.Text != " three seven one" {
					t.Errorf("want the words, got %v %v", got, err)
				}
				return
			}
			wantError(t, err, c.message, c.inFile)
		})
	}
}

func TestShownAndFormatG(t *testing.T) {
	for raw, want := range map[string]string{
		"caf\xe9.wav":  `caf\xe9.wav`,
		"七六一":          "七六一",
		"\xed\xa0\x80": `\xed\xa0\x80`, // a surrogate is no UTF-8
		"\xe4\xb8":     `\xe4\xb8`,
		"\uFFFD":       "\uFFFD",
	} {
		if got := shown(raw); got != want {
			t.Errorf("shown(%q) = %q, want %q", raw, got, want)
		}
	}
	for x, want := range map[float64]string{3600: "3600", 0.5: "0.5", 1.69: "1.69", 1e6: "1e+06", 1234567: "1.23457e+06", 1e-5: "1e-05", 0.1 + 0.2: "0.3"} {
		if got := formatG(x); got != want {
			t.Errorf("formatG(%v) = %q, want %q", x, got, want)
		}
	}
}

// The models command's message is its stderr's last line, after any progress bar's redraws.
func TestModelsCommandMessageIsItsLastLine(t *testing.T) {
	for said, want := range map[string]string{
		"quillon-models: model tiny is not pulled: quillon-models pull tiny\n": "quillon-models: model tiny is not pulled: quillon-models pull tiny",
		"fetching\n 10%\r 55%\r100%\nquillon-models: no space\n":               "quillon-models: no space",
		" 10%\r 55%\rquillon-models: cut off":                                  "quillon-models: cut off",
		"":                                                                     "",
	} {
		if got := lastLine(said); got != want {
			t.Errorf("lastLine(%q) = %q, want %q", said, got, want)
		}
	}
}

// The package's copy must be the file that the tool, the server and the other packages read.
func TestMediaFormatsIsHostlibs(t *testing.T) {
	shared, err := os.ReadFile(filepath.Join(repositoryTop(t), "hostlib", "media-formats.txt"))
	if err != nil {
		t.Fatal(err)
	}
	if string(shared) != mediaFormatsText {
		t.Error("go/media-formats.txt differs from hostlib/media-formats.txt: run go generate")
	}
}

// Finding the library happens once a process, so each row runs in a child process.
func TestFindingTheLibrary(t *testing.T) {
	if os.Getenv("QUILLON_GO_LIBRARY_CHILD") != "" {
		_, err := Version()
		os.Stdout.WriteString("error: " + errString(err) + "\n")
		os.Exit(0)
	}
	for _, c := range []struct{ library, want string }{
		{"/nonexistent/libquillon.so.1", "cannot load the Quillon library from QUILLON_LIBRARY=/nonexistent/libquillon.so.1: " +
			"/nonexistent/libquillon.so.1: cannot open shared object file: No such file or directory"},
		{"libm.so.6", "not a Quillon library: "},
		{"", "cannot find the Quillon library (tried libquillon.so.1 through the system's loader: " +
			"libquillon.so.1: cannot open shared object file: No such file or directory); " +
			"install libquillon1 or set QUILLON_LIBRARY to the full path of libquillon.so.1"},
	} {
		cmd := exec.Command(os.Args[0], "-test.run=^TestFindingTheLibrary$")
		cmd.Env = append(os.Environ(), "QUILLON_GO_LIBRARY_CHILD=1", "QUILLON_LIBRARY="+c.library)
		out, err := cmd.Output()
		if err != nil {
			t.Fatal(err)
		}
		got := strings.TrimSpace(string(out))
		if c.library == "" && got == "error: none" {
			t.Log("the system's loader finds a libquillon.so.1")
			continue
		}
		if !strings.HasPrefix(got, "error: "+c.want) {
			t.Errorf("QUILLON_LIBRARY=%s: want %q, got %q", c.library, c.want, got)
		}
	}
}

func errString(err error) string {
	if err == nil {
		return "none"
	}
	return err.Error()
}

func TestModelNameWithoutTheModelsCommand(t *testing.T) {
	openDigits(t)
	t.Setenv("PATH", t.TempDir())
	_, err := Open("tiny", NoDownload())
	wantError(t, err, "model tiny: names of models are pulled by quillon-models, found nowhere on PATH: "+
		"pip install 'quillon[models]', or give the path of a model file", "")
}
