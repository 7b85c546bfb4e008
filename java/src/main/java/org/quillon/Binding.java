package org.quillon;

import com.fasterxml.jackson.databind.DeserializationFeature;
import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.ObjectMapper;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import java.io.File;
import java.io.IOException;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The library itself: finding and opening libquillon, its C functions, and the documents
 * they hand back. The one place that speaks JNA to the library; everything else reaches
 * it through here.
 */
final class Binding {
    static final String SONAME = "libquillon.so.1";

    /**
     * The library's seven functions. Texts that the caller frees come back as Pointer,
     * never String: JNA would copy a String and drop the pointer that quillon_free_string
     * needs. Paths and languages go in as NUL-terminated byte[], so that a path that is
     * not UTF-8 passes byte for byte.
     */
    interface Api extends Library {
        int quillon_load(byte[] modelPath);

        void quillon_unload();

        Pointer quillon_last_error();

        Pointer quillon_version();

        void quillon_free_string(Pointer text);

        Pointer quillon_transcribe_pcm(float[] pcm, int nSamples, byte[] language, int translate);

        Pointer quillon_transcribe_pcm(Pointer pcm, int nSamples, byte[] language, int translate);

        Pointer quillon_transcribe_file(byte[] wavPath, byte[] language, int translate);
    }

    private static final ObjectMapper JSON = new ObjectMapper()
        .configure(DeserializationFeature.FAIL_ON_UNKNOWN_PROPERTIES, false);

    // documents received from the library, and quillon_free_string calls made for them
    private static final AtomicLong RECEIVED = new AtomicLong();
    private static final AtomicLong FREED = new AtomicLong();

    private static volatile Opened opened;

    private record Opened(Api api, File file) {
    }

    private Binding() {
    }

    static Api api() {
        return open().api();
    }

    /** The library's file, or null when the system's loader found it where JNA cannot tell. */
    static File libraryFile() {
        return open().file();
    }

    private static Opened open() {
        Opened now = opened;
        if (now != null) {
            return now;
        }
        synchronized (Binding.class) {
            if (opened == null) {
                opened = openLibrary(System.getenv("QUILLON_LIBRARY"));
            }
            return opened;
        }
    }

    // QUILLON_LIBRARY wins and, if set, must work: no silent fallback to some other copy.
    // The jar bundles no library, so the next place is the system's (Debian's libquillon1).
    private static Opened openLibrary(String explicit) {
        if (explicit != null && !explicit.isEmpty()) {
            try {
                return opened(explicit);
            } catch (UnsatisfiedLinkError e) {
                throw new QuillonException("cannot load the Quillon library from QUILLON_LIBRARY="
                    + explicit + ": " + e.getMessage());
            }
        }
        try {
            return opened(SONAME);
        } catch (UnsatisfiedLinkError e) {
            throw new QuillonException("cannot find the Quillon library (tried " + SONAME
                + " on the system's library path: " + e.getMessage()
                + "); set QUILLON_LIBRARY to the full path of libquillon.so.1");
        }
    }

    private static Opened opened(String name) {
        Map<String, Object> options = Map.of(Library.OPTION_STRING_ENCODING, "UTF-8");
        Api api = Native.load(name, Api.class, options);
        File file = NativeLibrary.getInstance(name, options).getFile();
        if (file == null && name.startsWith("/")) {
            file = new File(name);
        }
        return new Opened(api, file);
    }

    /** The library's last error: its one process-wide text, read right after the failing call. */
    static String lastError() {
        return text(api().quillon_last_error());
    }

    static String version() {
        return text(api().quillon_version());
    }

    private static String text(Pointer p) {
        return p == null ? "" : Texts.decode(bytesAt(p));
    }

    private static byte[] bytesAt(Pointer p) {
        long length = p.indexOf(0, (byte) 0);
        return p.getByteArray(0, Math.toIntExact(length));
    }

    /**
     * The result of a transcription, copied and then freed with quillon_free_string
     * exactly once; an error document, or a NULL return, becomes a QuillonException
     * with the library's message.
     */
    static Transcription take(Pointer document) {
        if (document == null) {
            throw new QuillonException(lastError());
        }
        RECEIVED.incrementAndGet();
        byte[] raw;
        try {
            raw = bytesAt(document);
        } finally {
            api().quillon_free_string(document);
            FREED.incrementAndGet();
        }
        JsonNode doc;
        try {
            doc = JSON.readTree(raw);
        } catch (IOException e) {
            throw new QuillonException("the library returned an unreadable document: " + e.getMessage());
        }
        if (doc == null || !doc.isObject()) {
            throw new QuillonException("the library returned an unexpected document: " + doc);
        }
        JsonNode error = doc.get("error");
        if (error != null) {
            throw new QuillonException(error.isTextual() ? error.textValue() : error.toString());
        }
        try {
            return JSON.treeToValue(doc, Transcription.class);
        } catch (IOException e) {
            throw new QuillonException("the library returned an unexpected document: " + e.getMessage());
        }
    }

    /** Documents received from the library so far. */
    static long documentsReceived() {
        return RECEIVED.get();
    }

    /** quillon_free_string calls made so far, one for each document received. */
    static long documentsFreed() {
        return FREED.get();
    }
}
