package org.quillon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The one-model rule, errors, the audio limit and threads, as a Java caller meets them. */
class ModelTest {
    static final String DIGITS = CasesTest.TOP.resolve("models/ggml-quillon-digits.bin").toString();
    static final Path SAMPLES = CasesTest.TOP.resolve("samples");
    private static final String CASES = System.getenv("QUILLON_CASES_DIR");

    private final List<Model> models = new ArrayList<>();

    private Model load(String path) {
        Model model = Model.load(path, false);
        models.add(model);
        return model;
    }

    @AfterEach
    void closeModels() {
        models.forEach(Model::close);
    }

    @AfterAll
    static void everyDocumentFreed() {
        assertEquals(Binding.documentsReceived(), Binding.documentsFreed());
    }

    private static String english(Model model) {
        return model.transcribeFile(SAMPLES.resolve("en-371.wav"), Options.DEFAULT.withLanguage("en")).textFull();
    }

    @Test
    void aReplacedModelRefusesAndItsCloseLeavesItsSuccessor() {
        Model first = load(DIGITS);
        Model second = load(DIGITS);
        QuillonException e = assertThrows(QuillonException.class, () -> english(first));
        assertEquals("this Model was replaced by Model('" + DIGITS + "'): the process holds one model, "
            + "the last one loaded", e.getMessage());
        assertNull(e.file());
        first.close();
        assertFalse(first.isCurrent());
        assertTrue(second.isCurrent());
        assertEquals(" three seven one", english(second));
        second.close();
        second.close();
        assertEquals("this Model is closed",
            assertThrows(QuillonException.class, () -> second.transcribe(new float[16000])).getMessage());
        assertEquals("this Model is closed", assertThrows(QuillonException.class, () -> english(first)).getMessage());
    }

    @Test
    void aFailedLoadTakesThePreviousModelAlong() {
        Model first = load(DIGITS);
        String missing = CasesTest.TOP.resolve("models/none.bin").toString();
        assertEquals("failed to load whisper model: " + missing,
            assertThrows(QuillonException.class, () -> load(missing)).getMessage());
        assertEquals("this Model was replaced by Model('" + missing + "'), which failed to load: no model is loaded",
            assertThrows(QuillonException.class, () -> english(first)).getMessage());
    }

    @Test
    void anEmptyPathKeepsTheModel() {
        Model first = load(DIGITS);
        assertEquals("model_path is NULL or empty", assertThrows(QuillonException.class, () -> load("")).getMessage());
        assertTrue(first.isCurrent());
        assertEquals(" three seven one", english(first));
    }

    @Test
    void aFileFailureNamesTheFileApart() {
        Model model = load(DIGITS);
        String missing = SAMPLES.resolve("missing.wav").toString();
        QuillonException e = assertThrows(QuillonException.class, () -> model.transcribeFile(missing));
        assertEquals(missing, e.file());
        assertEquals("No such file or directory", e.reason());
        assertEquals(missing + ": No such file or directory", e.getMessage());
    }

    @Test
    void segmentsGiveSecondsBesideTheirUnits() {
        Segment seg = load(DIGITS).transcribeFile(SAMPLES.resolve("en-371.wav")).segments().get(0);
        assertEquals(seg.t0Ms() / 100.0, seg.start());
        assertEquals(seg.t1Ms() / 100.0, seg.end());
        assertTrue(seg.end() > seg.start() && seg.end() < 2.0, seg.toString());
    }

    // en-371.wav holds 1.69 s: a WAV that may pass the limit goes to ffmpeg, which holds it
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "{top}/samples/en-371.wav | 0.5  | {file}: longer than the limit of 0.5 s of audio",
        "{top}/samples/en-371.wav | 1.69 | ' three seven one'",
        "{top}/samples/en-371.wav | 60   | ' three seven one'",
        "{cases}/en-90482.mp3     | 1    | {file}: longer than the limit of 1 s of audio",
        "{cases}/en-90482.mp3     | 0.25 | {file}: longer than the limit of 0.25 s of audio",
    })
    void theAudioLimitHoldsWhileFfmpegDecodes(String given, double seconds, String expected) {
        Assumptions.assumeTrue(!given.contains("{cases}") || CASES != null, "QUILLON_CASES_DIR is not set");
        String file = given.replace("{top}", CasesTest.TOP.toString()).replace("{cases}", String.valueOf(CASES));
        Model model = load(DIGITS);
        Options options = Options.DEFAULT.withLanguage("en").withMaxAudioSeconds(seconds);
        String got;
        try {
            got = model.transcribeFile(file, options).textFull();
        } catch (QuillonException e) {
            got = e.getMessage();
        }
        assertEquals(expected.replace("{file}", file), got);
    }

    @Test
    void aLimitMustBeAPositiveNumber() {
        assertThrows(IllegalArgumentException.class, () -> Options.DEFAULT.withMaxAudioSeconds(0.0));
        assertThrows(IllegalArgumentException.class, () -> Options.DEFAULT.withMaxAudioSeconds(Double.NaN));
        assertNull(Options.DEFAULT.withMaxAudioSeconds(null).maxAudioSeconds());
    }

    // ffmpeg takes its arguments as the JVM encodes texts, which cannot carry this name
    @Test
    void ffmpegReadsAFileWhoseNameIsNotUtf8() throws Exception {
        Assumptions.assumeTrue(CASES != null, "QUILLON_CASES_DIR is not set");
        byte[] name = (CASES + "/caf\u0000.wav").getBytes(StandardCharsets.UTF_8);
        name[name.length - 5] = (byte) 0xe9;
        try (Ffmpeg.Samples samples = Ffmpeg.decode(Texts.cString(name, "path"), Texts.decode(name), "test", 60.0)) {
            long size = Files.size(SAMPLES.resolve("zh-761.wav"));
            assertEquals((size - 44) / 2, samples.count(), 16);
        }
    }

    // ffmpeg quotes the name it was given when it fails, which its words are recognised by
    @Test
    void ffmpegsWordsAtANameThatIsNotUtf8() throws Exception {
        Assumptions.assumeTrue(CASES != null, "QUILLON_CASES_DIR is not set");
        Path folder = Files.createTempDirectory("quillon-java-");
        byte[] odd = (folder + "/notes-\u0000.txt").getBytes(StandardCharsets.UTF_8);
        odd[odd.length - 5] = (byte) 0xe9;
        try {
            Posix.symlink((CASES + "/noise.wav").getBytes(StandardCharsets.UTF_8), odd);
            QuillonException e = assertThrows(QuillonException.class, () -> load(DIGITS).transcribeFile(odd));
            assertEquals(folder + "/notes-\\xe9.txt", e.file());
            assertEquals("Invalid data found when processing input", e.reason());
        } finally {
            try (var files = Files.list(folder)) {
                for (Path file : (Iterable<Path>) files::iterator) {
                    Files.delete(file);
                }
            }
            Files.delete(folder);
        }
    }

    @Test
    void manyThreadsTranscribeAtOnceEachGettingItsOwnResult() throws Exception {
        Model model = load(DIGITS);
        String[][] work = {
            {"en-371.wav", "en", " three seven one"},
            {"de-4096.wav", "de", " vier null neun sechs"},
            {"zh-761.wav", "zh", "七六一"},
        };
        ExecutorService pool = Executors.newFixedThreadPool(6);
        try {
            List<Future<String>> results = new ArrayList<>();
            for (int i = 0; i < 6; i++) {
                String[] job = work[i % work.length];
                Callable<String> call = () -> model.transcribeFile(SAMPLES.resolve(job[0]),
                    Options.DEFAULT.withLanguage(job[1])).textFull();
                results.add(pool.submit(call));
            }
            for (int i = 0; i < results.size(); i++) {
                assertEquals(work[i % work.length][2], results.get(i).get(120, TimeUnit.SECONDS), "job " + i);
            }
        } finally {
            pool.shutdownNow();
        }
        assertEquals(Binding.documentsReceived(), Binding.documentsFreed());
    }

    @Test
    void theVersionIsTheLibrarys() {
        assertTrue(Quillon.version().matches("\\d+\\.\\d+\\.\\d+"), Quillon.version());
    }
}
