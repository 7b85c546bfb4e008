// Model: the process's one loaded model, and transcriptions with it. It holds the
// one-model rule (which Model is current, what a replaced or closed one says) and joins
// the other parts: the library, model names and media files.
using System;
using System.Collections.Generic;

namespace Quillon
{
    /// <summary>The process's whisper.cpp model.</summary>
    /// <remarks>
    /// <para>The library holds one model for the whole process, so one Model is current at a
    /// time. Loading a Model replaces the previous one, whose calls then throw
    /// <c>this Model was replaced by Model('PATH'): the process holds one model, the last one
    /// loaded</c>; after <see cref="Dispose"/> they throw <c>this Model is closed</c>. Disposing
    /// a replaced Model never unloads its successor. A load that fails leaves no model loaded
    /// (the library frees the previous model before reading the new file). A Model is not
    /// unloaded by the garbage collector: dispose it.</para>
    /// <para>Threads: every member may be called from any number of threads at once. The
    /// calls into the library run one at a time, in one process-wide line (the library
    /// serialises them too); a transcription waits for the one before it. Checking a file and
    /// decoding it with ffmpeg happen outside that line.</para>
    /// </remarks>
    public sealed class Model : IDisposable
    {
        /// <summary>TranscribeFile's limit unless told otherwise: an hour, as quillon-server's.</summary>
        public const double DefaultMaxAudioSeconds = MediaFile.DefaultMaxAudioSeconds;

        private const string NoModel = "no model loaded \u2014 call quillon_load first";
        private const string Closed = "this Model is closed";

        // Held across every check of which Model is current and the library call that relies
        // on it, and across loads and unloads, so that no call runs on a model that another
        // thread loaded between the two.
        private static readonly object Line = new object();
        private static Model current;

        // Failures after which the library holds no model, and what the Model says from then on.
        private static readonly Dictionary<string, string> GoneAfter = new Dictionary<string, string>
        {
            { NoModel, "this Model's model was unloaded outside this package: create a new Model()" },
            { "whisper_full failed with code -7",
              "this Model's model was dropped by the library after \"whisper_full failed with code -7\": create a new Model()" },
        };

        private string gone;

        /// <summary>The model file, as given or as its name resolved (stray bytes as \xNN).</summary>
        public string Path { get; private set; }

        /// <summary>Loads the model file at path, or the model that a name such as "tiny" or
        /// "base-q8_0" stands for (a text with no '/', not ending in .bin, that is no existing
        /// file): its file in the models cache of quillon-models, pulled there first if
        /// missing unless download is false.</summary>
        /// <exception cref="QuillonException">the file is no model, the name is unknown or not pulled, ...</exception>
        public Model(string path, bool download = true)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            Native.Open();
            Load(ModelNames.IsName(path) ? ModelNames.PathOf(path, download) : Texts.Encode(path));
        }

        /// <summary>Loads the model file whose path is these bytes, which need not be UTF-8.</summary>
        public Model(byte[] path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            Native.Open();
            Load(path);
        }

        private void Load(byte[] path)
        {
            byte[] cpath = Texts.CString(path, "path");
            Path = Texts.Decode(path);
            lock (Line)
            {
                Model previous = current;
                current = null;
                if (previous != null)
                    previous.gone = "this Model was replaced by Model('" + Path +
                                    "'): the process holds one model, the last one loaded";
                if (Native.Load(cpath) == 0)
                {
                    current = this;
                    return;
                }
                string message = Native.LastError();
                if (previous != null)
                {
                    if (message == "model_path is NULL or empty")
                    {
                        // the library kept the model it had
                        current = previous;
                        previous.gone = null;
                    }
                    else
                    {
                        previous.gone = "this Model was replaced by Model('" + Path +
                                        "'), which failed to load: no model is loaded";
                    }
                }
                throw new QuillonException(message);
            }
        }

        /// <summary>False once another Model replaced this one or it was disposed.</summary>
        public bool IsCurrent
        {
            get { lock (Line) return current == this; }
        }

        /// <summary>Unloads the model, unless a newer Model has replaced it. Idempotent.</summary>
        public void Dispose()
        {
            lock (Line)
            {
                if (current == this)
                {
                    current = null;
                    Native.Unload();
                }
                gone = Closed;
            }
        }

        /// <summary>The same as <see cref="Dispose"/>.</summary>
        public void Close()
        {
            Dispose();
        }

        /// <summary>The Model's path and whether it is current, closed or replaced.</summary>
        public override string ToString()
        {
            string state;
            lock (Line)
                state = current == this ? "current" : gone == Closed ? "closed" : "replaced";
            return "Quillon.Model('" + Path + "', " + state + ")";
        }

        // The document of call (a library transcription), run while this Model is current.
        private Transcription Run(Func<IntPtr> call)
        {
            lock (Line)
            {
                if (current != this)
                    throw new QuillonException(gone ?? Closed);
                try
                {
                    return Native.TakeDocument(call());
                }
                catch (QuillonException e)
                {
                    string goneNow;
                    if (!GoneAfter.TryGetValue(e.Message, out goneNow))
                        throw;
                    current = null;
                    gone = goneNow;
                    if (e.Message == NoModel)
                        throw new QuillonException(goneNow); // the library's words name its C function
                    throw;
                }
            }
        }

        /// <summary>Transcribes an audio or video file.</summary>
        /// <remarks>A WAV file the library reads itself (16 kHz mono, 16-bit PCM or 32-bit float)
        /// goes to it as it is; any other file is decoded by the ffmpeg program first, mixed to
        /// mono and resampled to 16 kHz. Only local files are read, each from its own bytes: a
        /// playlist or a list of files is refused. ffmpeg is stopped once the audio passes
        /// maxAudioSeconds (null: no limit but the library's, some 37 hours).</remarks>
        /// <param name="path">the file</param>
        /// <param name="language">null, "" or "auto" detect it; otherwise a code such as "en" or a
        /// lower-case name such as "english"</param>
        /// <param name="translate">true renders the speech in English; Language stays the spoken one</param>
        /// <param name="maxAudioSeconds">the most audio a file may hold</param>
        /// <exception cref="QuillonException">on any failure; for the file itself with
        /// <see cref="QuillonException.File"/> set</exception>
        public Transcription TranscribeFile(string path, string language = null, bool translate = false,
                                            double? maxAudioSeconds = DefaultMaxAudioSeconds)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            return TranscribeFile(Texts.Encode(path), language, translate, maxAudioSeconds);
        }

        /// <summary>Transcribes the file whose path is these bytes, which need not be UTF-8;
        /// as <see cref="TranscribeFile(string, string, bool, double?)"/>.</summary>
        public Transcription TranscribeFile(byte[] path, string language = null, bool translate = false,
                                            double? maxAudioSeconds = DefaultMaxAudioSeconds)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            byte[] cpath = Texts.CString(path, "path");
            byte[] lang = Texts.Language(language);
            double? limit = MediaFile.CheckMaxSeconds(maxAudioSeconds);
            string name = Texts.Decode(path);
            string problem = MediaFile.InputProblem(cpath);
            if (problem != null)
                throw new QuillonException(problem, name);
            string refusal = MediaFile.MayHoldTooMuch(limit);
            if (!MediaFile.MayBeLonger(cpath, limit))
            {
                try
                {
                    return Run(() => Native.TranscribeFile(cpath, lang, translate));
                }
                catch (QuillonException e) when (e.File == null && MediaFile.IsLayoutRefusal(e.Message))
                {
                    refusal = e.Message;
                }
            }
            int count;
            float[] samples = MediaFile.DecodeWithFfmpeg(path, name, refusal, limit, out count);
            return Run(() => Native.TranscribePcm(samples, count, lang, translate));
        }

        /// <summary>Transcribes 16 kHz mono samples, nominally -1.0 to 1.0 (the library clips
        /// one beyond that and refuses one that is NaN or infinite). The samples are read,
        /// never kept or written. language and translate are as for TranscribeFile.</summary>
        public Transcription Transcribe(float[] samples, string language = null, bool translate = false)
        {
            if (samples == null)
                throw new ArgumentNullException("samples");
            byte[] lang = Texts.Language(language);
            return Run(() => Native.TranscribePcm(samples, samples.Length, lang, translate));
        }
    }

    /// <summary>The Quillon library this package calls.</summary>
    public static class Library
    {
        /// <summary>The library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string Version
        {
            get { return Native.Version(); }
        }

        /// <summary>The library's file: QUILLON_LIBRARY when set, else a copy beside Quillon.dll,
        /// else the system's libquillon.so.1, as the loader found it.</summary>
        public static string Path
        {
            get { return Native.Open(); }
        }
    }
}
