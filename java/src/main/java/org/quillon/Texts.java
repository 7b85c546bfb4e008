package org.quillon;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CoderResult;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The bytes that cross into C and back: texts handed to the library as NUL-terminated
 * bytes, and texts from it, or from the system, that need not be UTF-8.
 */
final class Texts {
    private Texts() {
    }

    /**
     * Bytes as UTF-8 text, each byte that is not part of valid UTF-8 shown as {@code \xNN},
     * as Python's backslashreplace shows it: a message quoting a path byte for byte reads
     * the same in every host.
     */
    static String decode(byte[] bytes) {
        CharsetDecoder decoder = StandardCharsets.UTF_8.newDecoder()
            .onMalformedInput(CodingErrorAction.REPORT)
            .onUnmappableCharacter(CodingErrorAction.REPORT);
        ByteBuffer in = ByteBuffer.wrap(bytes);
        CharBuffer out = CharBuffer.allocate(bytes.length * 4 + 4);
        while (true) {
            CoderResult result = decoder.decode(in, out, true);
            if (result.isUnderflow()) {
                break;
            }
            for (int i = 0; i < result.length(); i++) {
                out.put(String.format("\\x%02x", in.get() & 0xff));
            }
        }
        decoder.flush(out);
        return out.flip().toString();
    }

    /** A text as the NUL-terminated UTF-8 that the library takes; null stays null. */
    static byte[] cString(String text, String what) {
        return text == null ? null : cString(text.getBytes(StandardCharsets.UTF_8), what);
    }

    /** Bytes with the NUL that ends them in C; a NUL inside would cut them short. */
    static byte[] cString(byte[] bytes, String what) {
        for (byte b : bytes) {
            if (b == 0) {
                throw new IllegalArgumentException(what + " contains a NUL character");
            }
        }
        return Arrays.copyOf(bytes, bytes.length + 1);
    }

    /** The bytes of a NUL-terminated text, without the NUL. */
    static byte[] withoutNul(byte[] cString) {
        return Arrays.copyOf(cString, cString.length - 1);
    }
}
