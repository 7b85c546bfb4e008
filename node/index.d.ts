/** One stretch of the transcript. */
export interface Segment {
    /** Start, in 10-millisecond units from the start of the audio: 250 means 2.5 seconds. */
    t0_ms: number;
    /** End, in the same 10-millisecond units. */
    t1_ms: number;
    text: string;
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
 * Audio for transcribePcm(): mono, 16 kHz, nominally -1.0 to 1.0. A Float32Array goes to
 * the library as it is; a Float64Array or an array of numbers is copied into one first.
 */
export type Samples = Float32Array | Float64Array | readonly number[];

/**
 * null, undefined, "", "auto" or "AUTO" detect the language; otherwise a code such as
 * "en" or a full lower-case name such as "english".
 */
export type Language = string | null | undefined;

/**
 * Loads a whisper.cpp model, replacing the one loaded before.
 * @throws TypeError when modelPath is not a string or contains a NUL.
 * @throws Error with the library's message when the model cannot be loaded.
 */
export function load(modelPath: string): void;

/** Frees the loaded model, if any. */
export function unload(): void;

/** The library's version, e.g. "1.0.0". */
export function version(): string;

/**
 * Transcribes a WAV file: mono, 16000 Hz, 16-bit PCM or 32-bit float.
 * @throws TypeError for an argument of the wrong type, or a string containing a NUL.
 * @throws Error with the library's message when the transcription fails.
 */
export function transcribeFile(wavPath: string, language?: Language, translate?: boolean): Result;

/**
 * Like transcribeFile(), but a failure the library reports comes back as its
 * error document instead of being thrown.
 */
export function transcribeFileDocument(wavPath: string, language?: Language,
                                       translate?: boolean): Result | ErrorDocument;

/**
 * Transcribes samples in memory.
 * @throws TypeError for an argument of the wrong type.
 * @throws RangeError for more samples than a C int counts.
 * @throws Error with the library's message when the transcription fails.
 */
export function transcribePcm(samples: Samples, language?: Language, translate?: boolean): Result;

/** The library file that was loaded (or the name given to the loader, without procfs). */
export const libraryPath: string;

/** The shipped digits model found beside the library, or null when there is none. */
export const defaultModel: string | null;
