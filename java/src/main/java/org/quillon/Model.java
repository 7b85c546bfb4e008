package org.quillon;

import com.sun.jna.Pointer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Map;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Supplier;

/**
 * The process's whisper.cpp model, and transcriptions with it.
 *
 * <h2>One model per process</h2>
 * The library holds a single model for the whole process, so one Model is current at a
 * time. Loading a second Model replaces the first: the older object's calls then throw
 * {@code QuillonException("this Model was replaced by Model('PATH'): the process holds one
 * model, the last one loaded")}, and after {@link #close()} they throw
 * {@code "this Model is closed"}; a Model never transcribes with another one's model. A
 * failed load leaves no model loaded (the library frees the previous model before it reads
 * the new file), so the previous Model is gone too, except that an empty path changes
 * nothing. {@code close()} unloads only while the object is current, so closing a replaced
 * Model never takes the model away from its successor. A Model is not unloaded when it is
 * garbage collected: close it, or use try-with-resources.
 *
 * <h2>Threads</h2>
 * Every method may be called from any thread, at the same time. The calls run one at a
 * time, in the order they were made: the library runs one transcription at a time (inside
 * it whisper.cpp computes on several threads). A load waits for a transcription that is
 * running; decoding a media file with ffmpeg happens before the call waits its turn.
 *
 * <h2>Paths and names</h2>
 * A path given as a String or a Path goes to the library as UTF-8; one given as
 * {@code byte[]} goes as those bytes, so a file whose name is not UTF-8 can be read. A
 * text with no '/', not ending in .bin, that is no existing regular file is a model name
 * (tiny, base.en, small-q5_1), resolved by {@code quillon-models path NAME}, which pulls
 * the model into its cache first unless {@code download} is false.
 */
public final class Model implements AutoCloseable {
    private static final String NO_MODEL = "no model loaded \u2014 call quillon_load first";
    private static final String KEPT = "model_path is NULL or empty";
    private static final String CLOSED = "this Model is closed";

    // Failures after which the library holds no model, and what the Model says from then
    // on. Only code outside this package unloads the model of the current Model.
    private static final Map<String, String> GONE_AFTER = Map.of(
        NO_MODEL, "this Model's model was unloaded outside this package: load a new Model",
        "whisper_full failed with code -7", "this Model's model was dropped by the library after "
            + "\"whisper_full failed with code -7\": load a new Model");

    // Held, in the order it was asked for, across every check of which Model is current and
    // the library call that relies on it, and across loads and unloads, so that no call runs
    // on a model that another thread loaded between the two.
    private static final ReentrantLock CALLS = new ReentrantLock(true);

    // the Model whose model the library holds, read and changed under CALLS
    private static Model current;

    private final String path;
    private String gone;

    private Model(String path) {
        this.path = path;
    }

    /** Loads a model file, or a model by name (downloaded first if it is not pulled yet). */
    public static Model load(String pathOrName) {
        return load(pathOrName, true);
    }

    /**
     * Loads a model file, or a model by name.
     *
     * @param download whether a name not pulled yet is pulled; if false, such a name fails
     *        with {@code "model NAME is not pulled: quillon-models pull NAME"}
     */
    public static Model load(String pathOrName, boolean download) {
        Binding.api(); // a missing library is the error, before any name is looked up
        String file = ModelNames.isName(pathOrName) ? ModelNames.resolve(pathOrName, download) : pathOrName;
        return loadFile(file.getBytes(StandardCharsets.UTF_8));
    }

    public static Model load(Path path) {
        return loadFile(path.toString().getBytes(StandardCharsets.UTF_8));
    }

    /** Loads the model file at these bytes of a path, which need not be UTF-8; never a name. */
    public static Model load(byte[] path) {
        return loadFile(path.clone());
    }

    private static Model loadFile(byte[] path) {
        Binding.Api api = Binding.api();
        byte[] cPath = Texts.cString(path, "model path");
        Model model = new Model(Texts.decode(path));
        CALLS.lock();
        try {
            Model previous = current;
            current = null;
            if (previous != null) {
                previous.gone = "this Model was replaced by " + model.quoted()
                    + ": the process holds one model, the last one loaded";
            }
            if (api.quillon_load(cPath) != 0) {
                String message = Binding.lastError();
                if (previous != null) {
                    if (message.equals(KEPT)) {
                        current = previous;
                        previous.gone = null;
                    } else {
                        previous.gone = "this Model was replaced by " + model.quoted()
                            + ", which failed to load: no model is loaded";
                    }
                }
                throw new QuillonException(message);
            }
            current = model;
            return model;
        } finally {
            CALLS.unlock();
        }
    }

    /** The model file's path, as text (a byte that is not UTF-8 shown as \xNN). */
    public String path() {
        return path;
    }

    /** False once another Model replaced this one or it was closed. */
    public boolean isCurrent() {
        CALLS.lock();
        try {
            return current == this;
        } finally {
            CALLS.unlock();
        }
    }

    /** Unloads the model, unless a newer Model has replaced it. Idempotent. */
    @Override
    public void close() {
        CALLS.lock();
        try {
            if (current == this) {
                current = null;
                Binding.api().quillon_unload();
            }
            gone = CLOSED;
        } finally {
            CALLS.unlock();
        }
    }

    public Transcription transcribeFile(String path) {
        return transcribeFile(path, Options.DEFAULT);
    }

    public Transcription transcribeFile(Path path) {
        return transcribeFile(path, Options.DEFAULT);
    }

    public Transcription transcribeFile(byte[] path) {
        return transcribeFile(path, Options.DEFAULT);
    }

    public Transcription transcribeFile(Path path, Options options) {
        return transcribeFile(path.toString(), options);
    }

    public Transcription transcribeFile(String path, Options options) {
        return transcribeFile(path.getBytes(StandardCharsets.UTF_8), options);
    }

    /**
     * Transcribes an audio or video file. A WAV file the library reads itself (16 kHz mono,
     * 16-bit PCM or 32-bit float) goes to it as it is; any other file is decoded by the
     * ffmpeg program first, to 16 kHz mono, held to {@link Options#maxAudioSeconds()}.
     * Only local files are read, and a file is decoded from its own bytes only: a playlist
     * or a list of files is refused, not followed.
     *
     * @param path the file's name as bytes, which need not be UTF-8
     * @throws QuillonException on any failure; for the file itself with {@code file()} set
     */
    public Transcription transcribeFile(byte[] path, Options options) {
        Binding.Api api = Binding.api();
        byte[] cPath = Texts.cString(path, "path");
        byte[] language = Texts.cString(options.language(), "language");
        int translate = options.translate() ? 1 : 0;
        Double limit = options.maxAudioSeconds();
        String name = Texts.decode(path);
        String problem = FileInput.problem(cPath);
        if (problem != null) {
            throw new QuillonException(problem, name);
        }
        String refusal = FileInput.mayHoldTooMuch(limit);
        if (!FileInput.mayBeLonger(cPath, limit)) {
            try {
                return run(() -> api.quillon_transcribe_file(cPath, language, translate));
            } catch (QuillonException e) {
                if (e.file() != null || !FileInput.isLayoutRefusal(e.reason())) {
                    throw e;
                }
                refusal = e.reason();
            }
        }
        try (Ffmpeg.Samples samples = Ffmpeg.decode(cPath, name, refusal, limit)) {
            return run(() -> api.quillon_transcribe_pcm(samples.memory(), samples.count(), language, translate));
        }
    }

    public Transcription transcribe(float[] samples) {
        return transcribe(samples, Options.DEFAULT);
    }

    /**
     * Transcribes 16 kHz mono samples, nominally -1.0 to 1.0: the library clips a sample
     * beyond that and refuses one that is NaN or infinite. The samples are copied, never
     * kept. {@link Options#maxAudioSeconds()} does not apply.
     */
    public Transcription transcribe(float[] samples, Options options) {
        Binding.Api api = Binding.api();
        byte[] language = Texts.cString(options.language(), "language");
        int translate = options.translate() ? 1 : 0;
        float[] pcm = samples.length == 0 ? null : samples;
        return run(() -> api.quillon_transcribe_pcm(pcm, samples.length, language, translate));
    }

    /** The document of a library transcription, run while this Model is current. */
    private Transcription run(Supplier<Pointer> call) {
        CALLS.lock();
        try {
            if (current != this) {
                throw new QuillonException(gone != null ? gone : CLOSED);
            }
            try {
                return Binding.take(call.get());
            } catch (QuillonException e) {
                String after = GONE_AFTER.get(e.reason());
                if (after == null) {
                    throw e;
                }
                current = null;
                gone = after;
                // the library's words name its C function, which a Java caller never sees
                throw e.reason().equals(NO_MODEL) ? new QuillonException(after) : e;
            }
        } finally {
            CALLS.unlock();
        }
    }

    private String quoted() {
        return "Model('" + path + "')";
    }

    @Override
    public String toString() {
        String state;
        CALLS.lock();
        try {
            state = current == this ? "current" : CLOSED.equals(gone) ? "closed" : "replaced";
        } finally {
            CALLS.unlock();
        }
        return "Model(" + path + ", " + state + ")";
    }
}
