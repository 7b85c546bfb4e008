package org.quillon;

import java.math.BigDecimal;
import java.math.MathContext;
import java.util.List;

/**
 * What the package decides about a file before and after the library sees it: whether it
 * can be read at all, whether the library's refusal sends it to ffmpeg, and the limit on
 * the audio it may hold, in the words of the quillon tool and the other hosts.
 */
final class FileInput {
    static final int SAMPLE_RATE = 16000;
    // one library call takes at most this many samples (its count is a C int)
    static final long MAX_SAMPLES = 0x7FFFFFFFL;

    // The exact starts of the library's WAV layout refusals and of its refusal of a file of
    // no size (empty, or no regular file, such as a FIFO): a file refused for one of them
    // is decoded by ffmpeg instead. Any other failure (no model, a bad language) is the
    // library's answer as it is.
    static final List<String> WAV_LAYOUT_REFUSALS = List.of(
        "not a RIFF/WAVE file",
        "no data chunk in wav",
        "truncated wav data chunk",
        "expected mono wav, got ",
        "expected 16000 Hz wav, got ",
        "unsupported wav format (fmt=",
        "empty wav data",
        "cannot stat file: ");

    private FileInput() {
    }

    static boolean isLayoutRefusal(String message) {
        return WAV_LAYOUT_REFUSALS.stream().anyMatch(message::startsWith);
    }

    /** Why the file cannot be read at all, in the tool's words (strerror), or null. */
    static String problem(byte[] cPath) {
        Posix.Status status = Posix.stat(cPath);
        if (status.errno() != 0) {
            return Posix.strerror(status.errno());
        }
        if (status.isDirectory()) {
            return "is a directory";
        }
        if (!Posix.readable(cPath)) {
            return Posix.permissionDenied();
        }
        return null;
    }

    /** The most samples maxSeconds allows, as the tool counts them: a limit as written,
     * such as 1.69 s, is met by audio of exactly that length. */
    static long sampleLimit(Double maxSeconds) {
        if (maxSeconds == null) {
            return MAX_SAMPLES;
        }
        double n = maxSeconds * SAMPLE_RATE + 1e-6;
        return n < MAX_SAMPLES ? (long) n : MAX_SAMPLES;
    }

    static String tooLong(Double maxSeconds) {
        if (sampleLimit(maxSeconds) < MAX_SAMPLES) {
            return "longer than the limit of " + formatG(maxSeconds) + " s of audio";
        }
        return "more than " + MAX_SAMPLES / SAMPLE_RATE + " s of audio, which is more than one call can take";
    }

    /** The refusal that stands for the library's answer when the file goes to ffmpeg unasked. */
    static String mayHoldTooMuch(Double maxSeconds) {
        return maxSeconds != null
            ? "it may hold more than the limit of " + formatG(maxSeconds) + " s of audio"
            : "it may hold more audio than one call can take";
    }

    /** Whether a WAV the library reads could hold more than the limit: 16-bit samples and a
     * header of 44 bytes at the least. Such a file is decoded by ffmpeg instead, which holds
     * the limit while it decodes. */
    static boolean mayBeLonger(byte[] cPath, Double maxSeconds) {
        Posix.Status status = Posix.stat(cPath);
        return status.errno() == 0 && Math.floorDiv(status.size() - 44, 2) > sampleLimit(maxSeconds);
    }

    /** A number as C's %g writes it, as the tool's messages do: six significant digits, no
     * trailing zeros, an exponent past them. */
    static String formatG(double x) {
        if (x == 0) {
            return "0";
        }
        BigDecimal rounded = new BigDecimal(x).round(new MathContext(6));
        int exponent = rounded.precision() - rounded.scale() - 1;
        if (exponent < -4 || exponent >= 6) {
            String mantissa = rounded.movePointLeft(exponent).stripTrailingZeros().toPlainString();
            return String.format("%se%s%02d", mantissa, exponent < 0 ? "-" : "+", Math.abs(exponent));
        }
        return rounded.stripTrailingZeros().toPlainString();
    }
}
