package quillon

// Error is every failure of the package: the library's own message unchanged, such as
// `unknown language code: xx (use "auto" or e.g. "en","zh")`, or the package's (a
// replaced or closed Model, the library not found, ffmpeg's refusal of a file).
//
// For a file that cannot be transcribed at all (missing, a folder, unreadable, or
// refused by ffmpeg) File is its path as it was given and Message says why in the
// words of the quillon tool and the other hosts ("No such file or directory", "is a
// directory", "hls playlists are refused: ..."); Error() is then "FILE: MESSAGE", as
// the tool writes it. File is empty otherwise. Take it apart with errors.As.
type Error struct {
	Message string
	File    string
}

func (e *Error) Error() string {
	if e.File == "" {
		return e.Message
	}
	return shown(e.File) + ": " + e.Message
}

func failure(message string) error {
	return &Error{Message: message}
}

func fileFailure(file, message string) error {
	return &Error{Message: message, File: file}
}
