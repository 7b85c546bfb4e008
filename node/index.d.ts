/** One stretch of the transcript. */
export interface Segment {
    /**
     * Start, in 10-millisecond units from the start of the audio (despite the name), as the
     * library reports it: 250 means 2.5 seconds.
     */
    t0_ms: number;
    /** End, in the same 10-millisecond units. */
    t1_ms: number;
    text: string;
    /** Start in seconds: t0_ms / 100. Added by the package. */
    start: number;
    /** End in seconds: t1_ms / 100. Added by the package. */
    end: number;
}

/** What a successful transcription returns. */
export interface Result {
    /** Full lower-case name of the language spoken (or detected), e.g. "english". */
    language: string;
    text_full: string;
    segments: Segment[];
}

/** What a failed transcription returns from transcribeFileDocument(). */
export interface ErrorDocument {
    error: string;
}

/**
 * Audio for transcribePcm(): mono, 16 kHz, -1.0 to 1.0. A Float32Array goes to the library
 * as it is (the asynchronous form copies it first); a Float64Array or an array of numbers
 * is copied into one. The library clips a sample beyond full scale, and fails the call on
 * one that is NaN or infinite as a float (1e300 in a Float64Array is).
 */
export type Samples = Float32Array | Float64Array | readonly number[];

/**
 * null, undefined, "", "auto" or "AUTO" detect the language; otherwise a code such as
 * "en" or a full lower-case name such as "english".
 */
export type Language = string | null | undefined;

/** The last argument of every asynchronous call. */
export interface CallOptions {
    /**
     * Takes the call back while it waits in the package's queue: its Promise rejects with
     * `signal.reason` (an `AbortError` DOMException unless another reason was given) and
     * the library never sees it. A call that has started runs to its end.
     */
    signal?: AbortSignal;
}

/** The options of the file calls. */
export interface FileOptions extends CallOptions {
    /**
     * The most audio the file may hold, in seconds: a longer one fails with "longer than
     * the limit of N s of audio", found while ffmpeg decodes it and before its memory is
     * taken (ffmpeg is stopped there). Default 3600 (an hour, as quillon-server's), so
     * that a host transcribing what others send is protected; null: no limit but the
     * library's 2**31 - 1 samples. A positive finite number, else a RangeError.
     */
    maxAudioSeconds?: number | null;
}

/** transcribeFile()'s maxAudioSeconds when none is given: 3600. */
export const DEFAULT_MAX_AUDIO_SECONDS: number;

/**
 * How a file that cannot be transcribed fails: `reason` in the words that the quillon
 * tool and the other hosts use ("No such file or directory", "is a directory", "hls
 * playlists are refused: ...", "longer than the limit of 3600 s of audio", FFmpeg's
 * "Invalid data found when processing input"), `message` "FILE: REASON" as the tool
 * writes it. The document forms give the reason as their error.
 */
export interface FileError extends Error {
    file: string;
    reason: string;
}

/** The options of load(). */
export interface LoadOptions extends CallOptions {
    /**
     * Whether a model name that has not been pulled yet may be downloaded (default true);
     * false fails at once with quillon-models' message, which names
     * `quillon-models pull NAME`. A path is loaded as it is either way.
     */
    download?: boolean;
}

/**
 * Loads a whisper.cpp model, replacing the one loaded before, after the calls queued
 * before it. modelPath is a model file's path, or a model name such as "tiny",
 * "base.en" or "small-q5_1": one with no '/', not ending in ".bin", that is no file.
 * A name's file is found by running `quillon-models path NAME` (on PATH; pip install
 * 'quillon[models]'), without a shell, its standard error passed on to the process's so that the
 * download's progress shows; this happens before the load is queued, and
 * options.signal ends it.
 * @throws TypeError (as a rejection) when modelPath is neither a string nor a Uint8Array, or contains a NUL.
 * @throws Error (as a rejection) with the library's message when the model cannot be
 *   loaded, or "model NAME: ..." when a name's file cannot be found.
 */
export function load(modelPath: string | Uint8Array, options?: LoadOptions): Promise<void>;

/** load() that blocks the calling thread, without queueing; options.signal has no use here. */
export function loadSync(modelPath: string | Uint8Array, options?: LoadOptions): void;

/** Frees the loaded model, if any, after the calls queued before it. */
export function unload(options?: CallOptions): Promise<void>;

/** unload() that blocks the calling thread, without queueing. */
export function unloadSync(): void;

/** The library's version, e.g. "1.0.0". */
export function version(): string;

/**
 * Transcribes a file: a WAV that the library reads (mono, 16000 Hz, 16-bit PCM or 32-bit
 * float) as it is; any other audio or video file through the ffmpeg program, decoded from
 * the file's own bytes only (a playlist or a list of files, such as HLS or ffconcat, is
 * refused rather than followed to the files it names).
 * @throws TypeError (as a rejection) for an argument of the wrong type, or a string containing a NUL.
 * @throws RangeError (as a rejection) for a maxAudioSeconds that is not a positive finite number.
 * @throws FileError (as a rejection) when the file itself cannot be transcribed.
 * @throws Error (as a rejection) with the library's message when the transcription fails.
 */
export function transcribeFile(wavPath: string | Uint8Array, language?: Language, translate?: boolean,
                               options?: FileOptions): Promise<Result>;

/** transcribeFile() that blocks the calling thread, without queueing (options.signal is not used). */
export function transcribeFileSync(wavPath: string | Uint8Array, language?: Language, translate?: boolean,
                                   options?: FileOptions): Result;

/**
 * Like transcribeFile(), but a failure the library or ffmpeg reports comes back as an
 * error document instead of a rejection.
 */
export function transcribeFileDocument(wavPath: string | Uint8Array, language?: Language, translate?: boolean,
                                       options?: FileOptions): Promise<Result | ErrorDocument>;

/** transcribeFileDocument() that blocks the calling thread, without queueing. */
export function transcribeFileDocumentSync(wavPath: string | Uint8Array, language?: Language,
                                           translate?: boolean, options?: FileOptions): Result | ErrorDocument;

/**
 * Transcribes samples in memory. The samples are copied at the call, so they may change
 * while the call waits or runs.
 * @throws TypeError (as a rejection) for an argument of the wrong type.
 * @throws RangeError (as a rejection) for more samples than a C int counts.
 * @throws Error (as a rejection) with the library's message when the transcription fails.
 */
export function transcribePcm(samples: Samples, language?: Language, translate?: boolean,
                              options?: CallOptions): Promise<Result>;

/** transcribePcm() that blocks the calling thread, without queueing or copying a Float32Array. */
export function transcribePcmSync(samples: Samples, language?: Language, translate?: boolean): Result;

/** The library file that was loaded (or the name given to the loader, without procfs). */
export const libraryPath: string;

/** The shipped digits model found beside the library, or null when there is none. */
export const defaultModel: string | null;
