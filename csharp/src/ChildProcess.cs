// A program the package runs (ffmpeg, quillon-models): found on PATH, started with its
// arguments as exact bytes (a path need not be UTF-8) and no shell, its stdout read by
// the caller and its stderr drained alongside, so that it never blocks on a full pipe.
using System;
using System.Collections;
using System.IO;
using System.Text;
using System.Threading;

namespace Quillon
{
    internal sealed class ChildProcess : IDisposable
    {
        // what of stderr is kept for a message: its first and its last bytes
        private const int StderrKept = 2048;

        internal sealed class CannotStart : Exception
        {
            public readonly int Errno;

            public CannotStart(int errno) : base(Posix.StrError(errno))
            {
                Errno = errno;
            }
        }

        private readonly int pid;
        private int stdoutFd;
        private int stderrFd;
        private readonly Thread stderrReader;
        private readonly bool echoStderr;
        private readonly MemoryStream head = new MemoryStream();
        private byte[] tail = new byte[0];
        private long stderrTotal;
        private bool waited;
        private int status;

        private ChildProcess(int pid, int stdoutFd, int stderrFd, bool echoStderr)
        {
            this.pid = pid;
            this.stdoutFd = stdoutFd;
            this.stderrFd = stderrFd;
            this.echoStderr = echoStderr;
            stderrReader = new Thread(DrainStderr) { IsBackground = true, Name = "quillon child stderr" };
            stderrReader.Start();
        }

        /// <summary>Starts program (a name looked up on PATH, or a path) with args after
        /// it; echoStderr also copies its stderr to this process's as it comes.</summary>
        internal static ChildProcess Start(string program, byte[][] args, bool echoStderr)
        {
            byte[] path = Find(program);
            if (path == null)
                throw new CannotStart(Posix.ENOENT);
            var argv = new byte[args.Length + 1][];
            argv[0] = Texts.Encode(program);
            Array.Copy(args, 0, argv, 1, args.Length);
            int[] output = Posix.Pipe();
            int[] errors;
            try
            {
                errors = Posix.Pipe();
            }
            catch
            {
                Posix.Close(output[0]);
                Posix.Close(output[1]);
                throw;
            }
            int pid;
            int failed = Posix.Spawn(path, argv, Environment(), output[1], errors[1], out pid);
            Posix.Close(output[1]);
            Posix.Close(errors[1]);
            if (failed != 0)
            {
                Posix.Close(output[0]);
                Posix.Close(errors[0]);
                throw new CannotStart(failed);
            }
            return new ChildProcess(pid, output[0], errors[0], echoStderr);
        }

        // PATH searched here rather than by the C library, whose environment a .NET
        // runtime need not keep in step with Environment.SetEnvironmentVariable
        private static byte[] Find(string program)
        {
            if (program.Contains("/"))
                return Texts.Encode(program);
            string path = System.Environment.GetEnvironmentVariable("PATH") ?? "/usr/local/bin:/usr/bin:/bin";
            foreach (string folder in path.Split(':'))
            {
                string candidate = (folder.Length == 0 ? "." : folder) + "/" + program;
                byte[] c = Texts.CString(candidate, "program");
                Posix.FileStatus st = Posix.Stat(c, out int _);
                if (st != null && st.IsRegular && Posix.Executable(c))
                    return Texts.Encode(candidate);
            }
            return null;
        }

        private static byte[][] Environment()
        {
            var variables = System.Environment.GetEnvironmentVariables();
            var env = new byte[variables.Count][];
            int i = 0;
            foreach (DictionaryEntry entry in variables)
                env[i++] = Texts.Encode(entry.Key + "=" + entry.Value);
            return env;
        }

        /// <summary>Up to count bytes of its stdout; 0 at the end.</summary>
        internal int Read(IntPtr buffer, int count)
        {
            int errno;
            int got = Posix.Read(stdoutFd, buffer, count, out errno);
            if (got < 0)
                throw new QuillonException("cannot read from process " + pid + ": " + Posix.StrError(errno));
            return got;
        }

        internal void Kill()
        {
            if (!waited)
                Posix.kill(pid, Posix.SIGKILL);
        }

        /// <summary>Waits for its end: its exit status, or minus the signal that ended it.</summary>
        internal int Wait()
        {
            if (!waited)
            {
                status = Posix.ExitCode(Posix.Wait(pid));
                waited = true;
                stderrReader.Join();
            }
            return status;
        }

        /// <summary>What it wrote to stderr (its ends, when long), once it ended.</summary>
        internal string Stderr()
        {
            Wait();
            var all = new MemoryStream();
            head.WriteTo(all);
            if (stderrTotal > head.Length + tail.Length)
            {
                byte[] cut = Encoding.ASCII.GetBytes("\n[...]\n");
                all.Write(cut, 0, cut.Length);
            }
            all.Write(tail, 0, tail.Length);
            // as the library's texts are shown: a name that is not UTF-8, which ffmpeg quotes
            // byte for byte, still matches the file's own name
            return Texts.Decode(all.ToArray()).Trim();
        }

        private unsafe void DrainStderr()
        {
            var chunk = new byte[65536];
            Stream echo = echoStderr ? Console.OpenStandardError() : null;
            while (true)
            {
                int got, errno;
                fixed (byte* p = chunk)
                    got = Posix.Read(stderrFd, (IntPtr)p, chunk.Length, out errno);
                if (got <= 0)
                    break;
                stderrTotal += got;
                if (echo != null)
                {
                    echo.Write(chunk, 0, got);
                    echo.Flush();
                }
                int room = StderrKept - (int)head.Length;
                int toHead = Math.Max(0, Math.Min(room, got));
                head.Write(chunk, 0, toHead);
                Keep(chunk, toHead, got - toHead);
            }
            Posix.Close(stderrFd);
            stderrFd = -1;
        }

        private void Keep(byte[] chunk, int from, int count)
        {
            if (count == 0)
                return;
            int kept = Math.Min(StderrKept, tail.Length + count);
            var next = new byte[kept];
            int fromChunk = Math.Min(count, kept);
            int fromTail = kept - fromChunk;
            Buffer.BlockCopy(tail, tail.Length - fromTail, next, 0, fromTail);
            Buffer.BlockCopy(chunk, from + count - fromChunk, next, fromTail, fromChunk);
            tail = next;
        }

        public void Dispose()
        {
            Posix.Close(stdoutFd);
            stdoutFd = -1;
            if (!waited)
            {
                Kill();
                Wait();
            }
        }
    }
}
