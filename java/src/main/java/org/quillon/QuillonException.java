package org.quillon;

/**
 * A failure reported by the library, or by this package around it.
 *
 * <p>{@link #reason()} is the library's text unchanged, e.g.
 * {@code unknown language code: xx (use "auto" or e.g. "en","zh")}, or the package's own
 * (a replaced or closed {@link Model}, the library not found). For a file that cannot be
 * transcribed, {@link #file()} is its path and {@link #reason()} says why in the words of
 * the quillon tool and the other hosts ({@code No such file or directory},
 * {@code is a directory}, {@code longer than the limit of 3600 s of audio}); the
 * exception's message is then {@code FILE: REASON}, as the tool writes it.
 */
public class QuillonException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final String reason;
    private final String file;

    public QuillonException(String reason) {
        this(reason, null);
    }

    public QuillonException(String reason, String file) {
        super(file == null ? reason : file + ": " + reason);
        this.reason = reason;
        this.file = file;
    }

    /** What went wrong, without the file's name. */
    public String reason() {
        return reason;
    }

    /**
     * The file that could not be transcribed, as text (a byte that is not UTF-8 shown as
     * {@code \xNN}), or null when the failure is not the file's.
     */
    public String file() {
        return file;
    }
}
