package org.quillon;

import com.fasterxml.jackson.annotation.JsonProperty;
import java.util.List;

/**
 * A result document: the language heard (a full lower-case name such as {@code english}),
 * the whole text and its segments. With translation the text is English and
 * {@code language} stays the spoken one.
 */
public record Transcription(@JsonProperty("language") String language,
                            @JsonProperty("text_full") String textFull,
                            @JsonProperty("segments") List<Segment> segments) {

    public Transcription {
        segments = segments == null ? List.of() : List.copyOf(segments);
    }
}
