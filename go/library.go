package quillon

/*
#cgo LDFLAGS: -ldl
#include <stdlib.h>
#include <string.h>
#include "quillon_dl.h"
*/
import "C"

import (
	"encoding/json"
	"os"
	"runtime"
	"strings"
	"sync"
	"sync/atomic"
	"unsafe"
)

// The library's file name as Debian's libquillon1 installs it.
const soname = "libquillon.so.1"

var (
	libraryMu     sync.Mutex
	libraryLoaded bool
)

// openLibrary opens the library once per process: QUILLON_LIBRARY if it is set (and
// nothing else then, so that a wrong path is never hidden by another copy), else the
// system's libquillon.so.1 as the dynamic loader finds it.
func openLibrary() error {
	libraryMu.Lock()
	defer libraryMu.Unlock()
	if libraryLoaded {
		return nil
	}
	explicit := os.Getenv("QUILLON_LIBRARY")
	file := soname
	if explicit != "" {
		file = explicit
	}
	why, missing := dlopen(file)
	switch {
	case why == "":
		libraryLoaded = true
		return nil
	case missing:
		return failure("not a Quillon library: " + why)
	case explicit != "":
		return failure("cannot load the Quillon library from QUILLON_LIBRARY=" + shown(explicit) + ": " + why)
	default:
		return failure("cannot find the Quillon library (tried " + soname + " through the system's loader: " + why +
			"); install libquillon1 or set QUILLON_LIBRARY to the full path of libquillon.so.1")
	}
}

func dlopen(file string) (why string, missingSymbol bool) {
	if strings.IndexByte(file, 0) >= 0 {
		return "the path contains a NUL character", false
	}
	cfile := C.CString(file)
	defer C.free(unsafe.Pointer(cfile))
	var missing C.int
	if text := C.qdl_open(cfile, &missing); text != nil {
		return shown(C.GoString(text)), missing != 0
	}
	return "", false
}

// Version is the library's version, "MAJOR.MINOR.PATCH".
func Version() (string, error) {
	if err := openLibrary(); err != nil {
		return "", err
	}
	return C.GoString(C.qdl_version()), nil
}

// The call line: every library call, and every look at which Model is current, runs in
// the order it was asked for on one goroutine locked to one thread. The library takes
// one call at a time anyway; one calling thread also keeps the speech library's OpenMP
// runtime to one team of threads rather than one for each thread Go happens to call from.
type job struct {
	work     func()
	done     chan struct{}
	panicked any
}

var (
	lineOnce sync.Once
	line     chan *job
)

func serveLine(jobs chan *job) {
	runtime.LockOSThread()
	for j := range jobs {
		runJob(j)
		close(j.done)
	}
}

func runJob(j *job) {
	defer func() { j.panicked = recover() }()
	j.work()
}

// onLine runs work on the call line and waits for it; a panic in work is the caller's.
func onLine(work func()) {
	lineOnce.Do(func() {
		line = make(chan *job)
		go serveLine(line)
	})
	j := &job{work: work, done: make(chan struct{})}
	line <- j
	<-j.done
	if j.panicked != nil {
		panic(j.panicked)
	}
}

// Documents received from the library and quillon_free_string calls: equal whenever no
// call is under way, which the tests hold the package to.
var documentsReceived, documentsFreed atomic.Int64

// takeDocument copies the text the library returned and frees it, then reads it: a
// result, or an error document as an *Error. A NULL text means the library could not
// write one, and its message is the process's last error (read at once, on the call
// line, before any other call can change it).
func takeDocument(text *C.char) (*Transcription, error) {
	if text == nil {
		return nil, failure(shown(C.GoString(C.qdl_last_error())))
	}
	documentsReceived.Add(1)
	raw := C.GoBytes(unsafe.Pointer(text), C.int(C.strlen(text)))
	C.qdl_free_string(text)
	documentsFreed.Add(1)
	return readDocument(raw)
}

func readDocument(raw []byte) (*Transcription, error) {
	var doc struct {
		Error *string `json:"error"`
		Transcription
	}
	if err := json.Unmarshal(raw, &doc); err != nil {
		return nil, failure("the library returned an unreadable document: " + err.Error())
	}
	if doc.Error != nil {
		return nil, failure(*doc.Error)
	}
	t := doc.Transcription
	if t.Segments == nil {
		t.Segments = []Segment{}
	}
	for i := range t.Segments {
		t.Segments[i].Start = float64(t.Segments[i].T0) / 100
		t.Segments[i].End = float64(t.Segments[i].T1) / 100
	}
	return &t, nil
}

// cText is value for C, freed by the caller; "" is NULL (the library's default).
func cText(value string) *C.char {
	if value == "" {
		return nil
	}
	return C.CString(value)
}

func freeText(text *C.char) {
	if text != nil {
		C.free(unsafe.Pointer(text))
	}
}

func libraryLoad(path string) (ok bool, message string) {
	cpath := C.CString(path)
	defer C.free(unsafe.Pointer(cpath))
	if C.qdl_load(cpath) != 0 {
		return false, shown(C.GoString(C.qdl_last_error()))
	}
	return true, ""
}

func libraryUnload() {
	C.qdl_unload()
}

func libraryTranscribeFile(path, language string, translate bool) (*Transcription, error) {
	cpath, clang := C.CString(path), cText(language)
	defer C.free(unsafe.Pointer(cpath))
	defer freeText(clang)
	return takeDocument(C.qdl_transcribe_file(cpath, clang, cFlag(translate)))
}

func libraryTranscribePCM(samples []float32, language string, translate bool) (*Transcription, error) {
	clang := cText(language)
	defer freeText(clang)
	var pcm *C.float
	if len(samples) > 0 {
		pcm = (*C.float)(unsafe.Pointer(&samples[0]))
	}
	return takeDocument(C.qdl_transcribe_pcm(pcm, C.int(len(samples)), clang, cFlag(translate)))
}

func cFlag(on bool) C.int {
	if on {
		return 1
	}
	return 0
}

// strerror is the C library's words for an errno, which the quillon tool prints.
func strerror(errno uintptr) string {
	return C.GoString(C.strerror(C.int(errno)))
}
