package org.quillon;

import com.fasterxml.jackson.annotation.JsonProperty;

/**
 * One stretch of speech. {@code t0Ms} and {@code t1Ms} are the library's {@code t0_ms} and
 * {@code t1_ms}, which despite their names count 10-millisecond units, as whisper.cpp does:
 * 250 is 2.5 seconds. {@link #start()} and {@link #end()} give the same times in seconds.
 */
public record Segment(@JsonProperty("t0_ms") long t0Ms, @JsonProperty("t1_ms") long t1Ms,
                      @JsonProperty("text") String text) {

    /** The start in seconds: {@code t0Ms / 100}. */
    public double start() {
        return t0Ms / 100.0;
    }

    /** The end in seconds: {@code t1Ms / 100}. */
    public double end() {
        return t1Ms / 100.0;
    }
}
