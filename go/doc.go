// Package quillon is offline speech-to-text on the CPU (whisper.cpp) for Go, through the
// Quillon shared library, libquillon.so.1, which it opens at run time.
//
//	m, err := quillon.Open("ggml-base.bin") // or a model name: quillon.Open("base.en")
//	if err != nil {
//		log.Fatal(err)
//	}
//	defer m.Close()
//	t, err := m.TranscribeFile("talk.mp3", quillon.Language("en"))
//	if err != nil {
//		log.Fatal(err)
//	}
//	for _, s := range t.Segments {
//		fmt.Printf("%.2f-%.2f %s\n", s.Start, s.End, s.Text)
//	}
//
// # The library
//
// The package takes the library from QUILLON_LIBRARY (the full path of a libquillon.so.1;
// if it cannot be loaded, nothing else is tried), else the system's libquillon.so.1 as
// the dynamic loader finds it (Debian's libquillon1, or LD_LIBRARY_PATH). It is opened
// with dlopen on the first Open or Version, so building needs cgo and a C compiler but
// not the library. QUILLON_THREADS, read by the library, is the number of speech threads.
//
// # Times
//
// Each Segment has Start and End in seconds beside T0 and T1, which are the library's
// t0_ms and t1_ms and, despite those names, count 10-millisecond units (whisper.cpp's):
// a T0 of 250 is a Start of 2.5.
//
// # One model per process
//
// The library holds a single model for the whole process, so one Model is current at a
// time. Opening a second Model replaces the first: the older one's calls then fail with
// "this Model was replaced by Model('...'): the process holds one model, the last one
// loaded", and after Close with "this Model is closed"; a Model never transcribes with
// another one's model. Close unloads only while the Model is the current one, so closing
// a replaced Model never takes the model away from its successor.
//
// # Any media file
//
// TranscribeFile hands a WAV file that the library reads itself to it as it is. Any
// other file whose layout the library refuses (MP3, M4A, FLAC, Ogg, MP4 and other video,
// WAV at another rate or in stereo, ...) is decoded by the ffmpeg program, mixed down to
// mono and resampled to 16 kHz, and its samples transcribed. Only local files are read,
// and a file only from its own bytes: ffmpeg may use only the demuxers that the
// package's media-formats.txt lists, so a playlist or a list of files fails with "hls
// playlists are refused: ..." rather than being followed. MaxAudioSeconds (default an
// hour) holds while ffmpeg decodes.
//
// # Goroutines
//
// Everything here is safe to call from many goroutines at once. The calls run one at a
// time, in the order they were made, on one thread of the package's own: the library
// serialises its calls, and inside each one whisper.cpp computes on its own threads.
// Opening a model waits for a transcription that is running.
//
// # Errors
//
// Every failure is an *Error carrying the library's message as it is, or for a file
// that cannot be read at all its File and the reason; see Error.
package quillon
