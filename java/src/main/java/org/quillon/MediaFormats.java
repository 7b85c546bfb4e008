package org.quillon;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * hostlib/media-formats.txt, which the build copies into the jar beside this class: the
 * demuxers whose files ffmpeg decodes for us, and the words for the others.
 */
final class MediaFormats {
    static final String RESOURCE = "media-formats.txt";

    private static volatile MediaFormats loaded;

    final List<String> read = new ArrayList<>();
    private final List<String[]> refused = new ArrayList<>();
    private final Map<String, String> say = new HashMap<>();

    private MediaFormats(String text) {
        for (String line : text.split("\n", -1)) {
            String[] word = line.split(" ", 2);
            String rest = word.length > 1 ? word[1] : "";
            switch (word[0]) {
                case "read" -> read.add(rest);
                case "refuse" -> refused.add(rest.split(" ", 2));
                case "say" -> {
                    String[] which = rest.split(" ", 2);
                    say.put(which[0], which.length > 1 ? which[1] : "");
                }
                default -> { }
            }
        }
    }

    static MediaFormats get() {
        MediaFormats now = loaded;
        if (now == null) {
            now = new MediaFormats(resourceText());
            loaded = now;
        }
        return now;
    }

    static String resourceText() {
        try (InputStream in = MediaFormats.class.getResourceAsStream(RESOURCE)) {
            if (in == null) {
                throw new QuillonException("this copy of the package has no " + RESOURCE);
            }
            return new String(in.readAllBytes(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new QuillonException("cannot read the package's " + RESOURCE + ": " + e.getMessage());
        }
    }

    /** The message for a demuxer that is not read; names as FFmpeg gives them ("mov,mp4,..."). */
    String refusal(String names) {
        List<String> given = List.of(names.split(","));
        for (String[] entry : refused) {
            if (given.contains(entry[0])) {
                return say.get("refused").replace("%s", entry.length > 1 ? entry[1] : entry[0]);
            }
        }
        return say.get("other").replace("%s", names);
    }
}
