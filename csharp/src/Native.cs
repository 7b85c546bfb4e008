// The library itself: which file is opened and from where, its C functions, and the
// documents they hand back, each copied and then freed with quillon_free_string.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Runtime.Serialization;
using System.Runtime.Serialization.Json;
using System.Threading;

namespace Quillon
{
    internal static class Native
    {
        private const string Soname = "libquillon.so.1";

        // Texts the caller frees come back as IntPtr: a string return would be copied and
        // freed by the runtime's own allocator.
        [DllImport(Soname)] private static extern int quillon_load(byte[] modelPath);
        [DllImport(Soname)] private static extern void quillon_unload();
        [DllImport(Soname)] private static extern IntPtr quillon_last_error();
        [DllImport(Soname)] private static extern IntPtr quillon_version();
        [DllImport(Soname)] private static extern void quillon_free_string(IntPtr s);
        [DllImport(Soname)] private static extern IntPtr quillon_transcribe_pcm(float[] pcm, int nSamples, byte[] language,
                                                                                int translate);
        [DllImport(Soname)] private static extern IntPtr quillon_transcribe_file(byte[] wavPath, byte[] language,
                                                                                 int translate);

        private static readonly object OpenLock = new object();
        private static string openedFile;

        // documents received from the library and quillon_free_string calls, which the tests hold equal
        private static long received;
        private static long freed;

        internal static long DocumentsReceived { get { return Interlocked.Read(ref received); } }
        internal static long DocumentsFreed { get { return Interlocked.Read(ref freed); } }

        /// <summary>The library's file, opened on first use.</summary>
        internal static string Open()
        {
            lock (OpenLock)
            {
                if (openedFile == null)
                    openedFile = OpenOnce();
                return openedFile;
            }
        }

        // QUILLON_LIBRARY wins, and fails without falling back when it cannot be opened;
        // then a copy beside Quillon.dll; then the system's. The file is opened with
        // dlopen before any call, so that the runtime's binding of the soname finds it loaded.
        private static string OpenOnce()
        {
            string explicitFile = Environment.GetEnvironmentVariable("QUILLON_LIBRARY");
            IntPtr handle;
            if (!string.IsNullOrEmpty(explicitFile))
            {
                handle = DlOpen(explicitFile);
                if (handle == IntPtr.Zero)
                    throw new QuillonException("cannot load the Quillon library from QUILLON_LIBRARY=" + explicitFile +
                                               ": " + Texts.FromNative(Posix.dlerror()));
                return Bound(handle, "QUILLON_LIBRARY=" + explicitFile);
            }
            string[] tried = Candidates();
            foreach (string name in tried)
            {
                handle = DlOpen(name);
                if (handle != IntPtr.Zero)
                    return Bound(handle, name);
            }
            throw new QuillonException("cannot find the Quillon library (tried " + string.Join(", ", tried) +
                                       "); set QUILLON_LIBRARY to the full path of libquillon.so");
        }

        private static string[] Candidates()
        {
            string folder = AssemblyFolder();
            string beside = folder == null ? null : Path.Combine(folder, Soname);
            return beside != null && File.Exists(beside) ? new[] { beside, Soname } : new[] { Soname };
        }

        /// <summary>The folder Quillon.dll was loaded from, or null where the runtime has
        /// none to tell (an assembly loaded from memory, a single-file program).</summary>
        internal static string AssemblyFolder()
        {
            string location = typeof(Native).Assembly.Location;
            return string.IsNullOrEmpty(location) ? null : Path.GetDirectoryName(location);
        }

        private static IntPtr DlOpen(string file)
        {
            return Posix.dlopen(Texts.CString(file, "library"), Posix.RTLD_NOW | Posix.RTLD_GLOBAL);
        }

        // The file the runtime's calls reach, checked to be the one opened: a runtime that
        // looks beside the program first could otherwise bind another copy.
        private static string Bound(IntPtr handle, string chosen)
        {
            IntPtr own = Posix.dlsym(handle, Texts.CString("quillon_version", "symbol"));
            if (own == IntPtr.Zero)
                throw new QuillonException("not a Quillon library: " + chosen + " has no quillon_version");
            IntPtr version;
            try
            {
                version = quillon_version();
            }
            catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException)
            {
                throw new QuillonException("cannot call the Quillon library opened from " + chosen + ": " + e.Message);
            }
            Posix.DlInfo opened, reached;
            if (Posix.dladdr(own, out opened) == 0 || Posix.dladdr(version, out reached) == 0)
                return chosen;
            if (opened.FileBase != reached.FileBase)
                throw new QuillonException("the runtime bound " + Soname + " to " + Texts.FromNative(reached.FileName) +
                                           ", not to " + chosen + ": remove that copy or unset QUILLON_LIBRARY");
            return Texts.FromNative(opened.FileName);
        }

        internal static string Version()
        {
            Open();
            return Texts.FromNative(quillon_version());
        }

        internal static string LastError()
        {
            return Texts.FromNative(quillon_last_error());
        }

        internal static int Load(byte[] cpath)
        {
            return quillon_load(cpath);
        }

        internal static void Unload()
        {
            quillon_unload();
        }

        internal static IntPtr TranscribeFile(byte[] cpath, byte[] language, bool translate)
        {
            return quillon_transcribe_file(cpath, language, translate ? 1 : 0);
        }

        internal static IntPtr TranscribePcm(float[] samples, int count, byte[] language, bool translate)
        {
            return quillon_transcribe_pcm(count > 0 ? samples : null, count, language, translate ? 1 : 0);
        }

        /// <summary>The document at doc as a Transcription, or its error raised; doc is freed.
        /// NULL means no document could be written: the message is the last error.</summary>
        internal static Transcription TakeDocument(IntPtr doc)
        {
            if (doc == IntPtr.Zero)
                throw new QuillonException(LastError());
            Interlocked.Increment(ref received);
            byte[] text;
            try
            {
                text = Texts.CopyCString(doc);
            }
            finally
            {
                quillon_free_string(doc);
                Interlocked.Increment(ref freed);
            }
            return Parse(text);
        }

        private static Transcription Parse(byte[] text)
        {
            WireDocument doc;
            try
            {
                using (var stream = new MemoryStream(text))
                    doc = (WireDocument)new DataContractJsonSerializer(typeof(WireDocument)).ReadObject(stream);
            }
            catch (SerializationException e)
            {
                throw new QuillonException("the library returned an unreadable document: " + e.Message);
            }
            if (doc == null)
                throw new QuillonException("the library returned an unexpected document: " + Texts.Decode(text));
            if (doc.Error != null)
                throw new QuillonException(doc.Error);
            var segments = new System.Collections.Generic.List<Segment>();
            if (doc.Segments != null)
                foreach (WireSegment s in doc.Segments)
                    segments.Add(new Segment(s.T0, s.T1, s.Text ?? ""));
            return new Transcription(doc.Language ?? "", doc.TextFull ?? "", segments);
        }
    }
}
