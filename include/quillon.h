/*
 * quillon.h — offline speech-to-text on the CPU, as seven C functions.
 *
 * One whisper.cpp model is loaded per process. Audio goes in as a WAV file or as
 * 16 kHz mono float samples; every transcription comes back as one JSON text that the
 * caller owns and releases with quillon_free_string().
 *
 * A successful transcription returns a result document:
 *
 *     {"language":"english","text_full":" Hello world.",
 *      "segments":[{"t0_ms":0,"t1_ms":250,"text":" Hello world."}]}
 *
 * "t0_ms" and "t1_ms" count 10-millisecond units from the start of the audio, exactly
 * as whisper.cpp reports them: 250 means 2.5 seconds.
 *
 * A failed transcription returns an error document, {"error":"<message>"}, and leaves
 * the same message in quillon_last_error().
 *
 * Threads: every function may be called from any thread. Loading, unloading and
 * transcribing are serialised by one process-wide lock, so one transcription runs at a
 * time; inside it whisper.cpp computes on up to 16 threads (or QUILLON_THREADS, at most
 * 512). No C++ exception ever leaves these functions.
 *
 * Hosts: a process may fork at any time; fork waits for a transcription running on
 * another thread to end, and the child can transcribe with its full thread count. The
 * library may be closed with dlclose() and opened again, and a process may exit with a
 * model still loaded.
 */
#ifndef QUILLON_H
#define QUILLON_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUILLON_BUILDING) && defined(__GNUC__)
#define QUILLON_API __attribute__((visibility("default")))
#else
#define QUILLON_API
#endif

/*
 * Loads the whisper.cpp model file at model_path and makes it the process's model.
 *
 * Returns 0 on success and -1 on failure; the message is then in quillon_last_error():
 * "model_path is NULL or empty" (a model loaded earlier stays loaded), or
 * "failed to load whisper model: <path>" (no model is loaded afterwards, because the
 * previous model is always freed before the new one is read). A path that is not a
 * regular file (a FIFO, a directory, a device) fails at once in the second way, without
 * blocking. On success the last error reads "no error". The library keeps no reference
 * to model_path.
 */
QUILLON_API int quillon_load(const char *model_path);

/*
 * Frees the loaded model, if any, and sets the last error to "no error".
 * Waits for a transcription that is running on another thread.
 */
QUILLON_API void quillon_unload(void);

/*
 * Returns the message of the most recent failure, or "no error".
 *
 * The text belongs to the library: never free it. The pointer stays valid while the
 * library is loaded, but its contents change with the next failing call on any thread,
 * so copy it before calling again. It is one text for the whole process: read while a
 * call on another thread fails, it may show a mix of two messages. Hosts that call from
 * several threads should take the message from the error document instead.
 */
QUILLON_API const char *quillon_last_error(void);

/*
 * Returns the library's version, "MAJOR.MINOR.PATCH", the version of the project it was
 * built from, which its file name libquillon.so.MAJOR.MINOR.PATCH also carries. Static
 * text: never free it.
 */
QUILLON_API const char *quillon_version(void);

/*
 * Releases a text returned by quillon_transcribe_pcm() or quillon_transcribe_file().
 * A null pointer does nothing. Never pass it any other pointer.
 */
QUILLON_API void quillon_free_string(char *s);

/*
 * Transcribes n_samples 32-bit float samples (mono, 16 kHz, -1.0 to 1.0).
 *
 * A sample that is not a finite number (NaN, +inf, -inf) fails the call with "sample N
 * (at S s) is not a finite number (nan)" (or "+inf", "-inf") for the first one, N
 * counted from 0. A finite sample outside [-1.0, 1.0] is clipped to -1.0 or 1.0: the
 * speech library scales its spectrogram by the loudest sound, and one sample far past
 * full scale would leave it hearing nothing else. The caller's samples are never
 * written: when one needs clipping the library transcribes a clipped copy, otherwise the
 * samples as they are, read once for the check.
 *
 * language: NULL, "", "auto" or "AUTO" detect the language; otherwise a code such as
 * "en" or "zh", or a full lower-case name such as "english" (case-sensitive).
 * translate: non-zero translates the speech into English.
 *
 * Returns a result document, or an error document for bad arguments
 * ("pcm is NULL or n_samples <= 0", a sample that is not finite), no model ("no model loaded — call quillon_load
 * first"), an unknown language, threads that the system refuses to start ("cannot
 * start N threads: <reason> (set QUILLON_THREADS lower)", under a task limit) or a
 * failed run. The caller frees it with
 * quillon_free_string(). Returns NULL only when no document can be written: out of
 * memory, or a message that is not valid UTF-8 (a language text in another encoding);
 * the message is then in quillon_last_error(). The samples stay the caller's and are
 * not kept.
 *
 * If whisper.cpp fails with code -7 ("whisper_full failed with code -7": it could not
 * allocate its decoding cache), it has already torn down the model's working state in a
 * way that makes the model unsafe to use or free, so the library drops it: afterwards no
 * model is loaded, the dropped model's memory stays taken until the process exits, and
 * the host must call quillon_load() again.
 */
QUILLON_API char *quillon_transcribe_pcm(const float *pcm, int n_samples,
                                         const char *language, int translate);

/*
 * Transcribes a WAV file: RIFF/WAVE, mono, 16000 Hz, 16-bit integer PCM or 32-bit float.
 * No resampling or channel mixing is done; any other file is refused with a message
 * that names what was found. Float samples are held to the rule of
 * quillon_transcribe_pcm(): one that is not finite fails the call, one beyond full scale
 * is clipped. language and translate are as for quillon_transcribe_pcm().
 *
 * Returns a result document or an error document, which the caller frees with
 * quillon_free_string(); NULL only when no document can be written (for example a
 * path that is not valid UTF-8 is quoted in the message), with the message in
 * quillon_last_error(). The file is read before the lock is taken, so a long read
 * never holds up another thread's transcription. A path that is not a regular file (a
 * FIFO, a directory, a device) fails at once with "cannot stat file: <path>".
 */
QUILLON_API char *quillon_transcribe_file(const char *wav_path, const char *language,
                                          int translate);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_H */
