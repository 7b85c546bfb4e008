package org.quillon;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * A model given by name (tiny, base.en, small-q5_1) rather than by path: which arguments
 * are names, and the file a name stands for, as the quillon-models command pulls, checks
 * and prints it. The same rule and the same words as the quillon tool's and the Python
 * and Node packages'.
 */
final class ModelNames {
    static final String COMMAND = "quillon-models";
    private static final String PREFIX = COMMAND + ": ";
    // a path and its line feed, as the tool bounds what it reads
    private static final int MAX_OUTPUT = 4096 + 2;
    // the end of what it writes to standard error, where its own message is
    private static final int STDERR_KEPT = 4096;

    private ModelNames() {
    }

    /** A name has no '/', does not end in .bin, and is no file: a model file in the current
     * folder keeps being read as it always was. */
    static boolean isName(String argument) {
        return !argument.isEmpty() && !argument.contains("/") && !argument.endsWith(".bin")
            && !isRegularFile(argument);
    }

    private static boolean isRegularFile(String argument) {
        try {
            return Files.isRegularFile(Path.of(argument));
        } catch (InvalidPathException e) {
            return false;
        }
    }

    /** The model file of a name, from `quillon-models path [--no-download] NAME`. */
    static String resolve(String name, boolean download) {
        List<String> command = new ArrayList<>(List.of(command(), "path"));
        if (!download) {
            command.add("--no-download");
        }
        command.add(name);
        Process process;
        try {
            process = new ProcessBuilder(command)
                .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")))
                .redirectError(ProcessBuilder.Redirect.PIPE)
                .start();
        } catch (IOException e) {
            if (String.valueOf(e.getMessage()).contains("error=2,")) {
                throw new QuillonException("model " + name + ": names of models are pulled by " + COMMAND
                    + ", found nowhere on PATH: pip install 'quillon[models]', or give the path of a model file");
            }
            throw new QuillonException("model " + name + ": cannot run " + COMMAND + ": " + e.getMessage());
        }
        String stdout;
        String stderr;
        int status;
        try (InputStream out = process.getInputStream(); InputStream err = process.getErrorStream()) {
            ByteArrayOutputStream said = new ByteArrayOutputStream();
            Thread keep = new Thread(() -> collect(err, said));
            keep.setDaemon(true);
            keep.start();
            stdout = new String(out.readNBytes(MAX_OUTPUT), StandardCharsets.UTF_8);
            if (stdout.length() >= MAX_OUTPUT) {
                process.destroyForcibly();
            }
            status = process.waitFor();
            keep.join();
            stderr = said.toString(StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new QuillonException("model " + name + ": cannot read what " + COMMAND + " printed: " + e.getMessage());
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
            throw new QuillonException("model " + name + ": interrupted while " + COMMAND + " ran");
        }
        if (status != 0) {
            String last = lastLine(stderr);
            if (last.startsWith(PREFIX)) {
                throw new QuillonException(last.substring(PREFIX.length()));
            }
            throw new QuillonException("model " + name + ": " + COMMAND + " failed (exit status " + status + ")"
                + (last.isEmpty() ? "" : ": " + last));
        }
        String file = stdout.endsWith("\n") ? stdout.substring(0, stdout.length() - 1) : stdout;
        if (file.isEmpty() || file.contains("\n") || file.contains("\0") || !file.startsWith("/")) {
            throw new QuillonException("model " + name + ": " + COMMAND + " printed '" + quoted(file)
                + "', not the absolute path of a model file");
        }
        return file;
    }

    // beside the library, as a source tree's build or an installed tree keeps it, else on PATH
    private static String command() {
        File library = Binding.libraryFile();
        if (library != null) {
            File beside = new File(library.getAbsoluteFile().getParentFile(), COMMAND);
            if (beside.canExecute()) {
                return beside.getPath();
            }
        }
        return COMMAND;
    }

    // passed on as it comes, so that a download's progress shows; its end kept for the message
    private static void collect(InputStream err, ByteArrayOutputStream said) {
        byte[] chunk = new byte[8192];
        try {
            int got;
            while ((got = err.read(chunk)) > 0) {
                System.err.write(chunk, 0, got);
                System.err.flush();
                said.write(chunk, 0, got);
                if (said.size() > 2 * STDERR_KEPT) {
                    byte[] all = said.toByteArray();
                    said.reset();
                    said.write(all, all.length - STDERR_KEPT, STDERR_KEPT);
                }
            }
        } catch (IOException e) {
            // the command ended: what came is what there is
        }
    }

    // the last line, after the last redraw of a progress bar ('\r') in it
    static String lastLine(String text) {
        String trimmed = text.strip();
        String line = trimmed.substring(trimmed.lastIndexOf('\n') + 1);
        return line.substring(line.lastIndexOf('\r') + 1).strip();
    }

    // what it printed, on one line whatever it holds and cut short when long, for a message
    private static String quoted(String text) {
        String line = text.replaceAll("[\\x00-\\x1f\\x7f]", "?");
        return line.length() > 200 ? line.substring(0, 200) + "..." : line;
    }
}
