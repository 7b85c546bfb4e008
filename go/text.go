package quillon

import (
	"fmt"
	"strings"
	"unicode/utf8"
)

// shown is raw as the hosts all show a text that may not be UTF-8 (a path quoted byte
// for byte): each byte outside well-formed UTF-8 as \xNN, as Python's backslashreplace.
func shown(raw string) string {
	if utf8.ValidString(raw) {
		return raw
	}
	var b strings.Builder
	for i := 0; i < len(raw); {
		r, n := utf8.DecodeRuneInString(raw[i:])
		if r == utf8.RuneError && n == 1 {
			fmt.Fprintf(&b, `\x%02x`, raw[i])
		} else {
			b.WriteString(raw[i : i+n])
		}
		i += n
	}
	return b.String()
}

// withoutNUL refuses a text that C would cut short at its first NUL.
func withoutNUL(value, what string) error {
	if strings.IndexByte(value, 0) >= 0 {
		return failure(what + " contains a NUL character")
	}
	return nil
}
