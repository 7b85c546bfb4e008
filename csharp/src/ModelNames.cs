// A model given by name (tiny, base.en, small-q5_1) rather than by path: which arguments
// are names, and the file a name stands for, as the quillon-models command (the Python
// package's, pip install 'quillon[models]') pulls, checks and prints it. The same rule
// and the same words as the quillon tool's and the other hosts'.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Quillon
{
    internal static class ModelNames
    {
        private const string Command = "quillon-models";
        private const string Prefix = Command + ": ";
        // a path and its line feed, as the tool bounds what it reads
        private const int MaxOutput = 4096 + 2;

        /// <summary>Whether a model argument is a name: no '/', not ending in .bin, and no
        /// existing file of that name (a model file in the current folder stays a path).</summary>
        internal static bool IsName(string argument)
        {
            if (string.IsNullOrEmpty(argument) || argument.Contains("/") ||
                argument.EndsWith(".bin", StringComparison.Ordinal) || argument.IndexOf('\0') >= 0)
                return false;
            int errno;
            Posix.FileStatus st = Posix.Stat(Texts.CString(argument, "model"), out errno);
            return st == null || !st.IsRegular;
        }

        // beside Quillon.dll when a package carries it there, else on PATH
        private static string Program()
        {
            string folder = Native.AssemblyFolder();
            if (!string.IsNullOrEmpty(folder))
            {
                string beside = Path.Combine(folder, Command);
                if (File.Exists(beside) && Posix.Executable(Texts.CString(beside, "program")))
                    return beside;
            }
            return Command;
        }

        /// <summary>The model file's path (its bytes, as the command printed them) that the
        /// name stands for, pulled into the cache first when download is allowed.</summary>
        internal static byte[] PathOf(string name, bool download)
        {
            byte[][] args = download
                ? new[] { Texts.Encode("path"), Texts.Encode(name) }
                : new[] { Texts.Encode("path"), Texts.Encode("--no-download"), Texts.Encode(name) };
            ChildProcess run;
            try
            {
                // while it downloads, its progress shows on this process's stderr
                run = ChildProcess.Start(Program(), args, download);
            }
            catch (ChildProcess.CannotStart e)
            {
                if (e.Errno == Posix.ENOENT)
                    throw Fail(name, "names of models are pulled by " + Command + ", found nowhere on PATH: " +
                                     "pip install 'quillon[models]', or give the path of a model file");
                throw Fail(name, "cannot run " + Command + ": " + e.Message);
            }
            using (run)
            {
                byte[] output = ReadOutput(run);
                int status = run.Wait();
                if (status != 0)
                {
                    string said = ItsMessage(run.Stderr());
                    if (said != null)
                        throw new QuillonException(said);
                    throw Fail(name, Command + (status < 0 ? " was ended by signal " + (-status)
                                                           : " failed (exit status " + status + ")"));
                }
                return TakePath(name, output);
            }
        }

        private static byte[] ReadOutput(ChildProcess run)
        {
            var output = new byte[MaxOutput];
            int filled = 0;
            GCHandle pin = GCHandle.Alloc(output, GCHandleType.Pinned);
            try
            {
                int got;
                while (filled < MaxOutput &&
                       (got = run.Read(new IntPtr(pin.AddrOfPinnedObject().ToInt64() + filled), MaxOutput - filled)) > 0)
                    filled += got;
            }
            finally
            {
                pin.Free();
            }
            if (filled >= MaxOutput)
                run.Kill();
            var taken = new byte[filled];
            Buffer.BlockCopy(output, 0, taken, 0, filled);
            return taken;
        }

        // the command's own message: its stderr's last line less the command's name, or
        // null when that line is none of its messages
        internal static string ItsMessage(string stderr)
        {
            // the last line, after the last redraw of a progress bar in it
            string text = stderr.Trim();
            string last = text.Substring(text.LastIndexOf('\n') + 1);
            last = last.Substring(last.LastIndexOf('\r') + 1).Trim();
            return last.StartsWith(Prefix, StringComparison.Ordinal) ? last.Substring(Prefix.Length) : null;
        }

        // one line, absolute: the path of the model file
        private static byte[] TakePath(string name, byte[] output)
        {
            if (output.Length >= MaxOutput)
                throw Fail(name, Command + " printed more than a path");
            int length = output.Length > 0 && output[output.Length - 1] == (byte)'\n' ? output.Length - 1 : output.Length;
            var file = new byte[length];
            Buffer.BlockCopy(output, 0, file, 0, length);
            if (length == 0)
                throw Fail(name, Command + " printed no path");
            if (file[0] != (byte)'/' || Array.IndexOf(file, (byte)'\n') >= 0 || Array.IndexOf(file, (byte)0) >= 0)
                throw Fail(name, Command + " printed '" + Texts.Decode(file) + "', not the absolute path of a model file");
            return file;
        }

        private static QuillonException Fail(string name, string why)
        {
            return new QuillonException("model " + name + ": " + why);
        }
    }
}
