package quillon

import (
	"errors"
	"math"
	"strconv"
)

// Model is the process's one loaded whisper.cpp model (see "One model per process" in
// the package text). Its methods are safe to call from many goroutines at once; the
// calls run one at a time, in the order they were made.
type Model struct {
	path string
	// why this Model can no longer transcribe; "" while it is current. Read and written
	// on the call line only, as is current.
	gone string
}

// current is the Model whose model the library holds, or nil.
var current *Model

const noModel = "no model loaded \u2014 call quillon_load first"

// The library's failures after which it holds no model, and what the Model says from
// then on. Only code outside this package unloads the model of the current Model.
var goneAfter = map[string]string{
	noModel: "this Model's model was unloaded outside this package: open a new Model",
	"whisper_full failed with code -7": "this Model's model was dropped by the library after " +
		"\"whisper_full failed with code -7\": open a new Model",
}

// Open loads a model and makes it the process's model, replacing the one loaded before.
//
// model is the path of a whisper.cpp model file, or a model name such as "tiny" or
// "base-q8_0" (a text with no '/', not ending in .bin, that is no existing file): its
// file in the models cache, which the quillon-models command pulls there first if it
// is missing unless NoDownload is given.
//
// A failed Open leaves no model loaded (the library frees the previous model before it
// reads the new file), so the Model opened before is gone too; only an empty path
// changes nothing.
func Open(model string, options ...OpenOption) (*Model, error) {
	s := openSettings{download: true}
	for _, option := range options {
		option(&s)
	}
	if err := openLibrary(); err != nil {
		return nil, err
	}
	path := model
	if isModelName(model) {
		var err error
		if path, err = namedModelPath(model, s.download); err != nil {
			return nil, err
		}
	}
	if err := withoutNUL(path, "model path"); err != nil {
		return nil, err
	}
	m := &Model{path: path}
	var err error
	onLine(func() { err = m.load() })
	if err != nil {
		return nil, err
	}
	return m, nil
}

func (m *Model) load() error {
	previous := current
	current = nil
	if previous != nil {
		previous.gone = "this Model was replaced by " + m.String() + ": the process holds one model, the last one loaded"
	}
	ok, message := libraryLoad(m.path)
	if ok {
		current = m
		return nil
	}
	if previous != nil {
		if message == "model_path is NULL or empty" {
			// the library kept the model it had
			current, previous.gone = previous, ""
		} else {
			previous.gone = "this Model was replaced by " + m.String() + ", which failed to load: no model is loaded"
		}
	}
	return failure(message)
}

// Path is the model file's path (a name's file in the models cache).
func (m *Model) Path() string {
	return m.path
}

func (m *Model) String() string {
	return "Model('" + shown(m.path) + "')"
}

// IsCurrent is false once another Model replaced this one or it was closed.
func (m *Model) IsCurrent() bool {
	var yes bool
	onLine(func() { yes = current == m })
	return yes
}

// Close unloads the model, unless a newer Model has replaced it: closing a replaced
// Model never takes the model away from its successor. Closing twice does nothing more.
// A Model is not closed when it is garbage collected; exiting with one open is fine.
func (m *Model) Close() error {
	onLine(func() {
		if current == m {
			current = nil
			libraryUnload()
		}
		m.gone = "this Model is closed"
	})
	return nil
}

func (m *Model) why() string {
	if m.gone == "" {
		return "this Model is closed"
	}
	return m.gone
}

// run is call's transcription, made on the call line while this Model is current.
func (m *Model) run(call func() (*Transcription, error)) (*Transcription, error) {
	var t *Transcription
	var err error
	onLine(func() {
		if current != m {
			err = failure(m.why())
			return
		}
		t, err = call()
		var e *Error
		if errors.As(err, &e) {
			if gone, ok := goneAfter[e.Message]; ok {
				current, m.gone = nil, gone
				if e.Message == noModel {
					err = failure(gone) // the library's words name its C function
				}
			}
		}
	})
	return t, err
}

// Transcribe transcribes 16 kHz mono samples, nominally -1.0 to 1.0: the library clips
// a sample beyond that and refuses one that is NaN or infinite. The samples are only
// read, and not kept.
func (m *Model) Transcribe(samples []float32, options ...Option) (*Transcription, error) {
	s, err := settingsOf(options)
	if err != nil {
		return nil, err
	}
	if len(samples) > math.MaxInt32 {
		return nil, failure("too many samples for one call: " + strconv.Itoa(len(samples)))
	}
	return m.run(func() (*Transcription, error) {
		return libraryTranscribePCM(samples, s.language, s.translate)
	})
}

// TranscribeFile transcribes an audio or video file.
//
// A WAV file that the library reads itself (16 kHz mono, 16-bit PCM or 32-bit float)
// goes to it as it is; any other file whose layout it refuses is decoded by the ffmpeg
// program first (see "Any media file" in the package text). A file that cannot be read
// at all fails with an *Error whose File is path.
func (m *Model) TranscribeFile(path string, options ...Option) (*Transcription, error) {
	s, err := settingsOf(options)
	if err != nil {
		return nil, err
	}
	if err := withoutNUL(path, "path"); err != nil {
		return nil, err
	}
	if problem := inputProblem(path); problem != "" {
		return nil, fileFailure(path, problem)
	}
	refusal := "it may hold more audio than one call can take"
	if !s.unlimited {
		refusal = "it may hold more than the limit of " + formatG(s.maxSeconds) + " s of audio"
	}
	if !mayBeLonger(path, s) {
		t, err := m.run(func() (*Transcription, error) {
			return libraryTranscribeFile(path, s.language, s.translate)
		})
		var e *Error
		if err == nil || !errors.As(err, &e) || !isLayoutRefusal(e.Message) {
			return t, err
		}
		refusal = e.Message
	}
	samples, err := decodeWithFFmpeg(path, refusal, s)
	if err != nil {
		return nil, err
	}
	return m.run(func() (*Transcription, error) {
		return libraryTranscribePCM(samples, s.language, s.translate)
	})
}
