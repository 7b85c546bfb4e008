package org.quillon;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The parts that need no model: texts, names, the media formats' copy, finding the library. */
class PackageTest {

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "63 61 66 e9 2e 77 61 76 | caf\\xe9.wav",
        "e4 b8 83                | 七",
        "e4 b8                   | \\xe4\\xb8",
        "ff 61 fe                | \\xffa\\xfe",
        "c3 a9 80                | é\\x80",
    })
    void textsThatAreNotUtf8ShowEachBadByte(String hex, String expected) {
        String[] parts = hex.split(" ");
        byte[] bytes = new byte[parts.length];
        for (int i = 0; i < parts.length; i++) {
            bytes[i] = (byte) Integer.parseInt(parts[i], 16);
        }
        assertEquals(expected, Texts.decode(bytes));
    }

    // C's %g, as the tool writes a limit
    @ParameterizedTest
    @CsvSource({"3600, 3600", "1.69, 1.69", "0.5, 0.5", "0.00001, 1e-05", "1234567, 1.23457e+06",
                "999999.5, 1e+06", "0.0001, 0.0001", "100000, 100000"})
    void limitsAreWrittenAsCWritesThem(double x, String expected) {
        assertEquals(expected, FileInput.formatG(x));
    }

    // the models command's message: its stderr's last line, after any progress bar's redraws
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "quillon-models: no space\\n                            | quillon-models: no space",
        "fetching\\n 10%\\r 55%\\r100%\\nquillon-models: no space\\n | quillon-models: no space",
        "' 10%\\r 55%\\rquillon-models: cut off'                 | quillon-models: cut off",
    })
    void theModelsCommandsMessageIsItsLastLine(String said, String expected) {
        assertEquals(expected, ModelNames.lastLine(said.replace("\\n", "\n").replace("\\r", "\r")));
    }

    @ParameterizedTest
    @CsvSource({"tiny, true", "base.en, true", "tiny-q8_0, true", "model.bin, false", "./tiny, false",
                "/models/tiny, false", "pom.xml, false"})
    void modelNamesAreTextsThatNameNoFile(String argument, boolean name) {
        assertEquals(name, ModelNames.isName(argument));
    }

    @Test
    void theMediaFormatsAreHostlibsOwn() throws Exception {
        String shared = Files.readString(CasesTest.TOP.resolve("hostlib/media-formats.txt"), StandardCharsets.UTF_8);
        assertEquals(shared, MediaFormats.resourceText());
        assertTrue(MediaFormats.get().read.contains("wav"));
        assertEquals("hls playlists are refused: a file is decoded from its own bytes only, not from the files it names",
            MediaFormats.get().refusal("hls,applehttp"));
    }

    @Test
    void aPathWithANulIsRefused() {
        assertEquals("path contains a NUL character",
            org.junit.jupiter.api.Assertions.assertThrows(IllegalArgumentException.class,
                () -> Texts.cString("a\u0000b", "path")).getMessage());
    }

    // Each in a JVM of its own, since a process opens the library once.
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "QUILLON_LIBRARY={library}                 | version {version}",
        "QUILLON_LIBRARY=/nonexistent/libquillon.so.1 | cannot load the Quillon library from QUILLON_LIBRARY=/nonexistent/libquillon.so.1: ",
        "LD_LIBRARY_PATH={folder}                  | version {version}",
        "LD_LIBRARY_PATH=/nonexistent              | cannot find the Quillon library (tried libquillon.so.1 on the system's library path: ",
    })
    void theLibraryIsFoundAsTheOtherHostsFindIt(String setting, String expected) throws Exception {
        String library = library();
        org.junit.jupiter.api.Assumptions.assumeFalse(expected.contains("cannot find") && systemHasTheLibrary(),
            "the system has a libquillon.so.1 of its own");
        expected = expected.replace("{version}", Quillon.version());
        setting = setting.replace("{library}", library).replace("{folder}", new File(library).getParent());
        String said = probe(Map.of("QUILLON_LIBRARY", "", "LD_LIBRARY_PATH", ""), setting);
        assertTrue(said.startsWith(expected), said);
        if (expected.contains("cannot find")) {
            assertTrue(said.endsWith("); set QUILLON_LIBRARY to the full path of libquillon.so.1"), said);
        }
    }

    @Test
    void aFileForFfmpegWithoutFfmpegSaysToInstallIt() throws Exception {
        String cases = System.getenv("QUILLON_CASES_DIR");
        org.junit.jupiter.api.Assumptions.assumeTrue(cases != null, "QUILLON_CASES_DIR is not set");
        String mp3 = cases + "/en-90482.mp3";
        String said = probe(Map.of(), "PATH=/nonexistent", ModelTest.DIGITS, mp3);
        assertEquals(mp3 + ": not a RIFF/WAVE file; transcribeFile() needs the ffmpeg program to read this file: "
            + "install ffmpeg (Debian: apt install ffmpeg)", said.substring(said.lastIndexOf('\n') + 1));
    }

    private static boolean systemHasTheLibrary() throws Exception {
        Process ldconfig = new ProcessBuilder("/sbin/ldconfig", "-p").redirectErrorStream(true).start();
        String cache = new String(ldconfig.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        ldconfig.waitFor();
        return cache.contains(Binding.SONAME + " ");
    }

    private static String library() {
        String library = System.getenv("QUILLON_LIBRARY");
        org.junit.jupiter.api.Assumptions.assumeTrue(library != null, "QUILLON_LIBRARY is not set");
        return library;
    }

    // LibraryProbe's answer in a JVM of its own: the variables of cleared left out, setting's one set
    private static String probe(Map<String, String> cleared, String setting, String... args) throws Exception {
        ProcessBuilder java = new ProcessBuilder(
            new File(System.getProperty("java.home"), "bin/java").getPath(),
            "-cp", System.getProperty("java.class.path"), LibraryProbe.class.getName());
        java.command().addAll(List.of(args));
        Map<String, String> env = java.environment();
        cleared.keySet().forEach(env::remove);
        String[] pair = setting.split("=", 2);
        env.put(pair[0], pair[1]);
        Process probe = java.redirectOutput(ProcessBuilder.Redirect.PIPE)
            .redirectError(ProcessBuilder.Redirect.DISCARD).start();
        String said = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        assertTrue(probe.waitFor(60, TimeUnit.SECONDS));
        return said;
    }
}
