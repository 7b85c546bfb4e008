package org.quillon;

/**
 * How to transcribe: the language, translation into English, and the most audio a media
 * file may hold. Immutable; start from {@link #DEFAULT} and change what you need:
 * {@code Options.DEFAULT.withLanguage("en").withTranslate(true)}.
 *
 * @param language null, "" or "auto" detect the language; otherwise a code such as "en" or
 *        "zh", or a full lower-case name such as "english"
 * @param translate whether the speech is rendered in English
 * @param maxAudioSeconds the most audio {@link Model#transcribeFile(String, Options)} takes
 *        from one file, found while ffmpeg decodes it (default 3600, an hour); null: no
 *        limit but the library's 2^31 - 1 samples (37 hours). Samples handed over
 *        directly are not held to it.
 */
public record Options(String language, boolean translate, Double maxAudioSeconds) {

    /** An hour, as quillon-server's limit. */
    public static final double DEFAULT_MAX_AUDIO_SECONDS = 3600.0;

    /** Detect the language, no translation, at most an hour of audio from a file. */
    public static final Options DEFAULT = new Options(null, false, DEFAULT_MAX_AUDIO_SECONDS);

    public Options {
        if (maxAudioSeconds != null && !(maxAudioSeconds > 0 && maxAudioSeconds < Double.POSITIVE_INFINITY)) {
            throw new IllegalArgumentException(
                "maxAudioSeconds must be a positive number of seconds, not " + maxAudioSeconds);
        }
    }

    public Options withLanguage(String language) {
        return new Options(language, translate, maxAudioSeconds);
    }

    public Options withTranslate(boolean translate) {
        return new Options(language, translate, maxAudioSeconds);
    }

    /** @param maxAudioSeconds a positive number of seconds, or null for no limit but the library's */
    public Options withMaxAudioSeconds(Double maxAudioSeconds) {
        return new Options(language, translate, maxAudioSeconds);
    }
}
