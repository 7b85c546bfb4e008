package org.quillon;

/**
 * Offline speech-to-text with whisper.cpp, through the Quillon shared library.
 *
 * <pre>{@code
 * try (Model model = Model.load("ggml-base.bin")) {
 *     Transcription doc = model.transcribeFile("speech.wav", Options.DEFAULT.withLanguage("en"));
 *     for (Segment seg : doc.segments())
 *         System.out.println(seg.start() + " " + seg.end() + " " + seg.text());
 * }
 * }</pre>
 *
 * The library is found in this order: the full path in the environment variable
 * QUILLON_LIBRARY (which, if set, must work); then the system's libquillon.so.1 (Debian's
 * libquillon1), as the dynamic loader finds it. It is opened on first use, so that a
 * missing library is a {@link QuillonException} from the first call, not a failure to
 * load this class.
 */
public final class Quillon {
    private Quillon() {
    }

    /** The shared library's version, "MAJOR.MINOR.PATCH". */
    public static String version() {
        return Binding.version();
    }
}
