package quillon

import (
	_ "embed"
	"encoding/binary"
	"errors"
	"io"
	"os"
	"os/exec"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"unsafe"
)

// The library's refusals of a file that ffmpeg may still read: WAV layouts it does not
// take, and a file of no size (empty, or no regular file, such as a FIFO). They are the
// exact starts of the library's WAV messages; any other failure of a file is final.
var wavLayoutRefusals = []string{
	"not a RIFF/WAVE file",
	"no data chunk in wav",
	"truncated wav data chunk",
	"expected mono wav, got ",
	"expected 16000 Hz wav, got ",
	"unsupported wav format (fmt=",
	"empty wav data",
	"cannot stat file: ",
}

func isLayoutRefusal(message string) bool {
	for _, start := range wavLayoutRefusals {
		if strings.HasPrefix(message, start) {
			return true
		}
	}
	return false
}

const sampleRate = 16000

// One library call takes at most this many samples (its count is a C int).
const maxSamples = 0x7FFFFFFF

// inputProblem is why the file cannot be read at all, in the tool's words (strerror), or "".
func inputProblem(path string) string {
	info, err := os.Stat(path)
	if err != nil {
		return errnoText(err)
	}
	if info.IsDir() {
		return "is a directory"
	}
	if err := syscall.Access(path, 4 /* R_OK */); err != nil {
		return errnoText(err)
	}
	return ""
}

func errnoText(err error) string {
	var errno syscall.Errno
	if errors.As(err, &errno) {
		return strerror(uintptr(errno))
	}
	return err.Error()
}

// sampleLimit is the most samples the settings allow, as the tool counts them: a limit
// as written, such as 1.69 s, is met by audio of exactly that length.
func sampleLimit(s settings) int64 {
	if s.unlimited {
		return maxSamples
	}
	n := s.maxSeconds*sampleRate + 1e-6
	if n < maxSamples {
		return int64(n)
	}
	return maxSamples
}

func tooLong(s settings) string {
	if sampleLimit(s) < maxSamples {
		return "longer than the limit of " + formatG(s.maxSeconds) + " s of audio"
	}
	return "more than " + strconv.Itoa(maxSamples/sampleRate) + " s of audio, which is more than one call can take"
}

// formatG writes x as C's %g does, as the tool's messages do.
func formatG(x float64) string {
	return strconv.FormatFloat(x, 'g', 6, 64)
}

// mayBeLonger says whether a WAV the library reads could hold more than the limit:
// 16-bit samples and a header of 44 bytes at the least. Such a file is decoded by
// ffmpeg instead, which holds the limit while it decodes.
func mayBeLonger(path string, s settings) bool {
	info, err := os.Stat(path)
	if err != nil {
		return false
	}
	return (info.Size()-44)/2 > sampleLimit(s)
}

//go:generate cp ../hostlib/media-formats.txt media-formats.txt
//go:embed media-formats.txt
var mediaFormatsText string

// mediaFormats is media-formats.txt: the demuxers whose files are decoded, and the words
// for the others.
type mediaFormats struct {
	read    []string
	refused [][2]string // name, kind
	say     map[string]string
}

var formats = sync.OnceValue(func() *mediaFormats {
	f := &mediaFormats{say: map[string]string{}}
	for _, line := range strings.Split(mediaFormatsText, "\n") {
		word, rest, _ := strings.Cut(line, " ")
		switch word {
		case "read":
			f.read = append(f.read, rest)
		case "refuse":
			name, kind, _ := strings.Cut(rest, " ")
			f.refused = append(f.refused, [2]string{name, kind})
		case "say":
			which, text, _ := strings.Cut(rest, " ")
			f.say[which] = text
		}
	}
	return f
})

// refusal is the message for a demuxer that is not read; names as FFmpeg gives them
// ("mov,mp4,...").
func (f *mediaFormats) refusal(names string) string {
	given := strings.Split(names, ",")
	for _, r := range f.refused {
		for _, name := range given {
			if name == r[0] {
				return strings.Replace(f.say["refused"], "%s", r[1], 1)
			}
		}
	}
	return strings.Replace(f.say["other"], "%s", names, 1)
}

// absolute joins a relative path to the current folder without normalising it, so that
// "link/.." means to ffmpeg what it meant to the library.
func absolute(path string) string {
	if strings.HasPrefix(path, "/") {
		return path
	}
	here, err := os.Getwd()
	if err != nil {
		return path
	}
	return strings.TrimSuffix(here, "/") + "/" + path
}

// ffmpegArguments keeps ffmpeg to local files: with "file:" a path such as "http://x" is
// a file of that name and "-i" cannot pass for an option, and the whitelist allows only
// the demuxers that read one file, so a playlist or a list of files is refused rather
// than followed. No shell is involved.
func ffmpegArguments(path string) []string {
	return []string{
		"-nostdin", "-hide_banner", "-loglevel", "error",
		"-protocol_whitelist", "file", "-format_whitelist", strings.Join(formats().read, ","),
		"-i", "file:" + absolute(path),
		"-vn", "-ar", "16000", "-ac", "1", "-f", nativeFloatFormat(), "pipe:1",
	}
}

func nativeFloatFormat() string {
	if binary.NativeEndian.Uint16([]byte{1, 0}) == 1 {
		return "f32le"
	}
	return "f32be"
}

// ffmpeg writes its whole stderr, however long, but a message keeps its ends.
const stderrKept = 2048

// The pipe is read straight into the growing sample buffer, this much at a time.
const readSize = 1 << 20

// headAndTail keeps the first and last stderrKept bytes written to it.
type headAndTail struct {
	head, tail []byte
	total      int
}

func (h *headAndTail) Write(p []byte) (int, error) {
	h.total += len(p)
	rest := p
	if room := stderrKept - len(h.head); room > 0 {
		n := min(room, len(rest))
		h.head = append(h.head, rest[:n]...)
		rest = rest[n:]
	}
	h.tail = append(h.tail, rest...)
	if len(h.tail) > stderrKept {
		h.tail = append(h.tail[:0], h.tail[len(h.tail)-stderrKept:]...)
	}
	return len(p), nil
}

func (h *headAndTail) text() string {
	cut := ""
	if h.total > len(h.head)+len(h.tail) {
		cut = "\n[...]\n"
	}
	return strings.TrimSpace(string(h.head) + cut + string(h.tail))
}

// "[hls @ 0x55d0c0ffee00] Format not on whitelist 'wav,...'": the demuxer FFmpeg chose,
// which is not read.
var notOnWhitelist = regexp.MustCompile(`(?m)^\[([^\]@ ]+) @ 0x[0-9a-f]+\] Format not on whitelist `)

// ffmpegReason is what ffmpeg's failure means, in the words of the tool's decoder where
// it has them (which shares FFmpeg's libraries and its words for a file it cannot open
// or read). The file's name is matched byte for byte, whatever its encoding.
func ffmpegReason(path, said, how string) string {
	if refused := notOnWhitelist.FindStringSubmatch(said); refused != nil {
		return formats().refusal(refused[1])
	}
	if strings.HasSuffix(said, "Output file #0 does not contain any stream") {
		return "no audio stream"
	}
	url := "file:" + absolute(path) + ": "
	last := said[strings.LastIndexByte(said, '\n')+1:]
	if strings.HasPrefix(last, url) {
		return strings.ToValidUTF8(last[len(url):], "\uFFFD")
	}
	if said != "" {
		said = ": " + strings.ToValidUTF8(said, "\uFFFD")
	}
	return "ffmpeg could not decode it (" + how + ")" + said
}

// decodeWithFFmpeg is the file's audio as 16 kHz mono samples, decoded by the ffmpeg
// program, which is stopped once it passes the audio limit. refusal is why the library
// did not read the file itself, for the message when ffmpeg cannot be run.
func decodeWithFFmpeg(path, refusal string, s settings) ([]float32, error) {
	cmd := exec.Command("ffmpeg", ffmpegArguments(path)...)
	stderr := &headAndTail{}
	cmd.Stderr = stderr
	stdout, err := cmd.StdoutPipe()
	if err == nil {
		err = cmd.Start()
	}
	if errors.Is(err, exec.ErrNotFound) {
		return nil, fileFailure(path, refusal+"; TranscribeFile needs the ffmpeg program to read this file: "+
			"install ffmpeg (Debian: apt install ffmpeg)")
	}
	if err != nil {
		return nil, fileFailure(path, refusal+", and ffmpeg cannot be started: "+err.Error())
	}
	// one sample more than the limit says that there is more
	most := 4 * (sampleLimit(s) + 1)
	samples, filled, readErr := readSamples(stdout, most)
	if filled >= most || readErr != nil {
		_ = cmd.Process.Kill()
	}
	waitErr := cmd.Wait()
	if filled >= most {
		return nil, fileFailure(path, tooLong(s))
	}
	if readErr != nil {
		return nil, fileFailure(path, "ffmpeg's output could not be read: "+readErr.Error())
	}
	if waitErr != nil {
		return nil, fileFailure(path, ffmpegReason(path, stderr.text(), exitHow(waitErr)))
	}
	count := filled / 4
	if count == 0 {
		return nil, fileFailure(path, "the audio stream holds no samples")
	}
	return samples[:count], nil
}

// readSamples reads the pipe into a buffer of floats that grows as it fills, up to most
// bytes; filled counts the bytes read.
func readSamples(r io.Reader, most int64) (samples []float32, filled int64, err error) {
	for filled < most {
		if size := int64(len(samples)) * 4; size < most && size-filled < readSize {
			grown := make([]float32, min(size*2+readSize, most)/4)
			copy(grown, samples)
			samples = grown
		}
		bytes := unsafe.Slice((*byte)(unsafe.Pointer(&samples[0])), len(samples)*4)
		end := min(int64(len(bytes)), most)
		n, rerr := r.Read(bytes[filled:end])
		filled += int64(n)
		if rerr == io.EOF {
			return samples, filled, nil
		}
		if rerr != nil {
			return samples, filled, rerr
		}
	}
	return samples, filled, nil
}

func exitHow(err error) string {
	var exit *exec.ExitError
	if errors.As(err, &exit) {
		if status, ok := exit.Sys().(syscall.WaitStatus); ok && status.Signaled() {
			return "signal " + strconv.Itoa(int(status.Signal()))
		}
		return "exit status " + strconv.Itoa(exit.ExitCode())
	}
	return err.Error()
}
