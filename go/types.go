package quillon

import "math"

// Transcription is the library's result document.
type Transcription struct {
	// Language is the spoken language's full name ("english"), detected or as given;
	// a translation keeps the spoken one here.
	Language string `json:"language"`
	// Text is the whole transcription, the library's text_full.
	Text     string    `json:"text_full"`
	Segments []Segment `json:"segments"`
}

// Segment is a stretch of speech and its text.
type Segment struct {
	// T0 and T1 are the start and end as whisper.cpp counts them, in 10-millisecond
	// units despite the library's names t0_ms and t1_ms: 250 is 2.5 s.
	T0   int64  `json:"t0_ms"`
	T1   int64  `json:"t1_ms"`
	Text string `json:"text"`
	// Start and End are T0 and T1 in seconds (T0 / 100).
	Start float64 `json:"start"`
	End   float64 `json:"end"`
}

// DefaultMaxAudioSeconds is TranscribeFile's limit unless told otherwise: an hour, as
// quillon-server's.
const DefaultMaxAudioSeconds = 3600.0

// Option sets how a transcription is made.
type Option func(*settings)

type settings struct {
	language   string
	translate  bool
	maxSeconds float64
	unlimited  bool // no limit but the library's
}

// Language is the spoken language: a code such as "en" or "zh", a lower-case name such
// as "english", or "auto" (as without this option) to detect it.
func Language(code string) Option {
	return func(s *settings) { s.language = code }
}

// Translate renders the speech in English.
func Translate() Option {
	return func(s *settings) { s.translate = true }
}

// MaxAudioSeconds limits the audio a file may hold (TranscribeFile only; default
// DefaultMaxAudioSeconds). It holds while ffmpeg decodes: past it ffmpeg is stopped and
// the call fails with "longer than the limit of N s of audio".
func MaxAudioSeconds(seconds float64) Option {
	return func(s *settings) { s.maxSeconds, s.unlimited = seconds, false }
}

// NoAudioLimit lifts MaxAudioSeconds: no limit but the library's 2**31 - 1 samples (37
// hours) in one call.
func NoAudioLimit() Option {
	return func(s *settings) { s.unlimited = true }
}

func settingsOf(options []Option) (settings, error) {
	s := settings{maxSeconds: DefaultMaxAudioSeconds}
	for _, option := range options {
		option(&s)
	}
	if err := withoutNUL(s.language, "language"); err != nil {
		return s, err
	}
	if !s.unlimited && !(s.maxSeconds > 0 && !math.IsInf(s.maxSeconds, 1)) {
		return s, failure("max audio seconds must be a positive number of seconds, not " + formatG(s.maxSeconds))
	}
	return s, nil
}

// OpenOption sets how Open finds its model.
type OpenOption func(*openSettings)

type openSettings struct {
	download bool
}

// NoDownload makes a model name that is not in the models cache fail rather than be
// pulled.
func NoDownload() OpenOption {
	return func(s *openSettings) { s.download = false }
}
