package org.quillon;

import com.sun.jna.Memory;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.ByteOrder;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The files the library's WAV reader refuses, decoded by the ffmpeg program into 16 kHz
 * mono float samples, with the audio limit held while it decodes and ffmpeg's failures
 * in the words of the tool. No shell is involved.
 */
final class Ffmpeg {
    // ffmpeg writes its whole stderr, however long, but a message keeps its ends
    private static final int STDERR_KEPT = 2048;
    private static final int READ_SIZE = 1 << 20;

    // "[hls @ 0x55d0c0ffee00] Format not on whitelist 'wav,...'": the demuxer FFmpeg chose,
    // which is not read
    private static final Pattern NOT_ON_WHITELIST =
        Pattern.compile("^\\[([^\\]@ ]+) @ 0x[0-9a-f]+\\] Format not on whitelist ", Pattern.MULTILINE);

    /** Native float samples in memory of our own, which the caller closes. */
    record Samples(Memory memory, int count) implements AutoCloseable {
        @Override
        public void close() {
            memory.close();
        }
    }

    private Ffmpeg() {
    }

    /**
     * The file's audio, decoded by ffmpeg, stopped (and ffmpeg killed) once it passes
     * maxSeconds of audio (null: the library's limit).
     *
     * @param cPath the file, NUL-terminated bytes
     * @param name the file as text, for messages
     * @param refusal why the library did not read it, for a message when ffmpeg is missing
     */
    static Samples decode(byte[] cPath, String name, String refusal, Double maxSeconds) {
        Input input = Input.of(Posix.absolute(Texts.withoutNul(cPath)));
        try {
            return run(input, name, refusal, maxSeconds);
        } finally {
            input.close();
        }
    }

    private static Samples run(Input input, String name, String refusal, Double maxSeconds) {
        Process process;
        try {
            process = new ProcessBuilder(command(input.url))
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                .start();
        } catch (IOException e) {
            if (String.valueOf(e.getMessage()).contains("error=2,")) {
                throw new QuillonException(refusal + "; transcribeFile() needs the ffmpeg program to read "
                    + "this file: install ffmpeg (Debian: apt install ffmpeg)", name);
            }
            throw new QuillonException(refusal + ", and ffmpeg cannot be started: " + e.getMessage(), name);
        }
        Stderr stderr = new Stderr(process.getErrorStream());
        // one sample more than the limit says that there is more
        long most = 4 * (FileInput.sampleLimit(maxSeconds) + 1);
        Memory samples = null;
        long filled = 0;
        boolean finished = false;
        try {
            samples = new Memory(Math.min(READ_SIZE, most));
            byte[] chunk = new byte[READ_SIZE];
            InputStream out = process.getInputStream();
            while (filled < most) {
                int got = out.read(chunk, 0, (int) Math.min(chunk.length, most - filled));
                if (got < 0) {
                    break;
                }
                if (filled + got > samples.size()) {
                    samples = grown(samples, filled, Math.min(most, Math.max(samples.size() * 2, filled + got)));
                }
                samples.write(filled, chunk, 0, got);
                filled += got;
            }
            if (filled >= most) {
                throw new QuillonException(FileInput.tooLong(maxSeconds), name);
            }
            int status = process.waitFor();
            if (status != 0) {
                throw new QuillonException(reason(input.url, stderr.text(), "exit status " + status), name);
            }
            long count = filled / 4;
            if (count == 0) {
                throw new QuillonException("the audio stream holds no samples", name);
            }
            finished = true;
            return new Samples(samples, (int) count);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new QuillonException("interrupted while ffmpeg decoded the file", name);
        } finally {
            // past the limit, an interrupt, or any failure here: the decoder stops too
            process.destroyForcibly();
            if (!finished && samples != null) {
                samples.close();
            }
        }
    }

    private static Memory grown(Memory old, long used, long size) {
        Memory bigger = new Memory(size);
        bigger.write(0, old.getByteArray(0, (int) used), 0, (int) used);
        old.close();
        return bigger;
    }

    // "file:" and the whitelist keep ffmpeg to local files: a path such as "http://x" is a
    // file of that name, and one such as "-i" cannot pass for an option. Only the demuxers
    // that read one file are allowed, so a playlist or a list of files is refused rather
    // than followed.
    static List<String> command(String url) {
        return new ArrayList<>(List.of(
            "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
            "-protocol_whitelist", "file", "-format_whitelist", String.join(",", MediaFormats.get().read),
            "-i", url, "-vn", "-ar", "16000", "-ac", "1",
            "-f", ByteOrder.nativeOrder() == ByteOrder.LITTLE_ENDIAN ? "f32le" : "f32be", "pipe:1"));
    }

    /** What ffmpeg's failure means, in the words of the tool's decoder where it has them. */
    static String reason(String url, String said, String how) {
        Matcher refused = NOT_ON_WHITELIST.matcher(said);
        if (refused.find()) {
            return MediaFormats.get().refusal(refused.group(1));
        }
        if (said.endsWith("Output file #0 does not contain any stream")) {
            return "no audio stream";
        }
        String last = said.substring(said.lastIndexOf('\n') + 1);
        if (last.startsWith(url + ": ")) {
            return last.substring(url.length() + 2);
        }
        return "ffmpeg could not decode it (" + how + ")" + (said.isEmpty() ? "" : ": " + said);
    }

    /**
     * The file as ffmpeg is told it, "file:" and its absolute path. A Java String becomes
     * an argument in the JVM's encoding of file names, which cannot carry every name
     * Linux has; such a file is reached through a symbolic link of a plain name instead.
     */
    private record Input(String url, Path linkFolder) {
        static Input of(byte[] absolute) {
            Charset names = Charset.forName(System.getProperty("sun.jnu.encoding", "UTF-8"));
            String text = new String(absolute, names);
            if (Arrays.equals(text.getBytes(names), absolute) && !text.contains("\uFFFD")) {
                return new Input("file:" + text, null);
            }
            try {
                Path folder = Files.createTempDirectory("quillon-ffmpeg-");
                Path link = folder.resolve("input");
                Posix.symlink(absolute, link.toString().getBytes(names));
                return new Input("file:" + link, folder);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }

        void close() {
            if (linkFolder != null) {
                try {
                    Files.deleteIfExists(linkFolder.resolve("input"));
                    Files.deleteIfExists(linkFolder);
                } catch (IOException e) {
                    // a link left in the temporary folder harms nothing
                }
            }
        }
    }

    /** What ffmpeg writes to stderr: its first and last STDERR_KEPT bytes, read to the end
     * on a thread of its own, or ffmpeg would block on a full pipe. */
    private static final class Stderr {
        private final ByteArrayOutputStream head = new ByteArrayOutputStream();
        private byte[] tail = new byte[0];
        private long total;
        private final Thread thread;

        Stderr(InputStream stream) {
            thread = new Thread(() -> drain(stream), "quillon-ffmpeg-stderr");
            thread.setDaemon(true);
            thread.start();
        }

        private void drain(InputStream stream) {
            byte[] chunk = new byte[65536];
            try {
                int got;
                while ((got = stream.read(chunk)) > 0) {
                    total += got;
                    int room = Math.min(STDERR_KEPT - head.size(), got);
                    head.write(chunk, 0, room);
                    byte[] joined = new byte[tail.length + got - room];
                    System.arraycopy(tail, 0, joined, 0, tail.length);
                    System.arraycopy(chunk, room, joined, tail.length, got - room);
                    tail = Arrays.copyOfRange(joined, Math.max(0, joined.length - STDERR_KEPT), joined.length);
                }
            } catch (IOException e) {
                // the process ended: what came is what there is
            }
        }

        String text() throws InterruptedException {
            thread.join();
            String cut = total > head.size() + tail.length ? "\n[...]\n" : "";
            return (head.toString(StandardCharsets.UTF_8) + cut + new String(tail, StandardCharsets.UTF_8)).strip();
        }
    }
}
