// The C library's calls that .NET has no portable form of: paths as bytes (stat, access),
// its words for an errno, and starting a program with exact bytes for its arguments.
// Only layouts that are the same on every Linux architecture are used (statx, not stat).
using System;
using System.Runtime.InteropServices;

namespace Quillon
{
    internal static class Posix
    {
        private const string Libc = "libc.so.6";
        private const string Libdl = "libdl.so.2";

        internal const int EINTR = 4;
        internal const int ENOENT = 2;
        internal const int SIGKILL = 9;
        private const int SIGPIPE = 13;
        private const int SIGXFSZ = 25;
        private const int AT_FDCWD = -100;
        private const int R_OK = 4;
        private const int X_OK = 1;
        private const int O_RDONLY = 0;
        private const int O_CLOEXEC = 0x80000;
        private const uint STATX_TYPE = 0x1, STATX_MODE = 0x2, STATX_SIZE = 0x200;
        private const int StatxSize = 256, StatxModeAt = 28, StatxSizeAt = 40;
        private const int S_IFMT = 0xF000, S_IFDIR = 0x4000, S_IFREG = 0x8000;
        private const short POSIX_SPAWN_SETSIGDEF = 0x04, POSIX_SPAWN_SETSIGMASK = 0x08;
        // glibc's opaque spawn types, with room to spare (336 and 80 bytes on x86-64)
        private const int SpawnAttrRoom = 1024, FileActionsRoom = 512, SigsetRoom = 256;

        internal const int RTLD_NOW = 2, RTLD_GLOBAL = 0x100;

        [StructLayout(LayoutKind.Sequential)]
        internal struct DlInfo
        {
            public IntPtr FileName;
            public IntPtr FileBase;
            public IntPtr SymbolName;
            public IntPtr SymbolAddress;
        }

        [DllImport(Libdl)] internal static extern IntPtr dlopen(byte[] file, int mode);
        [DllImport(Libdl)] internal static extern IntPtr dlerror();
        [DllImport(Libdl)] internal static extern IntPtr dlsym(IntPtr handle, byte[] symbol);
        [DllImport(Libdl)] internal static extern int dladdr(IntPtr address, out DlInfo info);

        [DllImport(Libc)] private static extern IntPtr strerror(int errnum);
        [DllImport(Libc, SetLastError = true)]
        private static extern int statx(int dirfd, byte[] path, int flags, uint mask, byte[] buffer);
        [DllImport(Libc, SetLastError = true)] private static extern int access(byte[] path, int mode);
        [DllImport(Libc, SetLastError = true)] private static extern IntPtr getcwd(byte[] buffer, UIntPtr size);
        [DllImport(Libc, SetLastError = true)] private static extern int pipe2(int[] fds, int flags);
        [DllImport(Libc, SetLastError = true)] private static extern int close(int fd);
        [DllImport(Libc, SetLastError = true)] private static extern IntPtr read(int fd, IntPtr buffer, UIntPtr count);
        [DllImport(Libc, SetLastError = true)] private static extern int waitpid(int pid, out int status, int options);
        [DllImport(Libc, SetLastError = true)] internal static extern int kill(int pid, int signal);
        [DllImport(Libc)] private static extern int posix_spawn(out int pid, byte[] path, IntPtr fileActions,
                                                                IntPtr attributes, IntPtr argv, IntPtr envp);
        [DllImport(Libc)] private static extern int posix_spawn_file_actions_init(IntPtr actions);
        [DllImport(Libc)] private static extern int posix_spawn_file_actions_destroy(IntPtr actions);
        [DllImport(Libc)] private static extern int posix_spawn_file_actions_adddup2(IntPtr actions, int fd, int to);
        [DllImport(Libc)] private static extern int posix_spawn_file_actions_addopen(IntPtr actions, int fd, byte[] path,
                                                                                     int flags, uint mode);
        [DllImport(Libc)] private static extern int posix_spawnattr_init(IntPtr attributes);
        [DllImport(Libc)] private static extern int posix_spawnattr_destroy(IntPtr attributes);
        [DllImport(Libc)] private static extern int posix_spawnattr_setflags(IntPtr attributes, short flags);
        [DllImport(Libc)] private static extern int posix_spawnattr_setsigmask(IntPtr attributes, IntPtr mask);
        [DllImport(Libc)] private static extern int posix_spawnattr_setsigdefault(IntPtr attributes, IntPtr signals);
        [DllImport(Libc)] private static extern int sigemptyset(IntPtr set);
        [DllImport(Libc)] private static extern int sigaddset(IntPtr set, int signal);

        /// <summary>The C library's words for an errno, as the quillon tool prints them.</summary>
        internal static string StrError(int errno)
        {
            return Texts.FromNative(strerror(errno));
        }

        internal static int Errno()
        {
            return Marshal.GetLastWin32Error();
        }

        /// <summary>What stat says of a path (following links), or null with the errno.</summary>
        internal sealed class FileStatus
        {
            public int Mode;
            public long Size;
            public bool IsDirectory { get { return (Mode & S_IFMT) == S_IFDIR; } }
            public bool IsRegular { get { return (Mode & S_IFMT) == S_IFREG; } }
        }

        internal static FileStatus Stat(byte[] cpath, out int errno)
        {
            var buffer = new byte[StatxSize];
            errno = 0;
            if (statx(AT_FDCWD, cpath, 0, STATX_TYPE | STATX_MODE | STATX_SIZE, buffer) != 0)
            {
                errno = Errno();
                return null;
            }
            return new FileStatus
            {
                Mode = BitConverter.ToUInt16(buffer, StatxModeAt),
                Size = (long)BitConverter.ToUInt64(buffer, StatxSizeAt),
            };
        }

        /// <summary>0 when the path can be read, else the errno.</summary>
        internal static int Readable(byte[] cpath)
        {
            return access(cpath, R_OK) == 0 ? 0 : Errno();
        }

        internal static bool Executable(byte[] cpath)
        {
            return access(cpath, X_OK) == 0;
        }

        /// <summary>The current folder's bytes, which a string could not hold when not UTF-8.</summary>
        internal static byte[] CurrentFolder()
        {
            for (int size = 4096; size <= 1 << 20; size *= 4)
            {
                var buffer = new byte[size];
                if (getcwd(buffer, (UIntPtr)size) != IntPtr.Zero)
                {
                    int length = Array.IndexOf(buffer, (byte)0);
                    var folder = new byte[length];
                    Buffer.BlockCopy(buffer, 0, folder, 0, length);
                    return folder;
                }
            }
            return Texts.Encode(Environment.CurrentDirectory);
        }

        internal static int[] Pipe()
        {
            var fds = new int[2];
            if (pipe2(fds, O_CLOEXEC) != 0)
                throw new QuillonException("cannot make a pipe: " + StrError(Errno()));
            return fds;
        }

        internal static void Close(int fd)
        {
            if (fd >= 0)
                close(fd);
        }

        /// <summary>Up to count bytes from fd into buffer; 0 at its end, -1 with the errno on failure.</summary>
        internal static int Read(int fd, IntPtr buffer, int count, out int errno)
        {
            while (true)
            {
                long got = (long)read(fd, buffer, (UIntPtr)count);
                errno = got < 0 ? Errno() : 0;
                // the runtime's own signals (a garbage collection's) may cut a read short
                if (got >= 0 || errno != EINTR)
                    return (int)got;
            }
        }

        /// <summary>The wait status of a child once it ended.</summary>
        internal static int Wait(int pid)
        {
            while (true)
            {
                int status;
                if (waitpid(pid, out status, 0) == pid)
                    return status;
                int errno = Errno();
                if (errno != EINTR)
                    throw new QuillonException("cannot wait for process " + pid + ": " + StrError(errno));
            }
        }

        /// <summary>How a wait status ended: "exit status N" or "signal N"; N is the exit status or -signal.</summary>
        internal static int ExitCode(int status)
        {
            int signal = status & 0x7f;
            return signal == 0 ? (status >> 8) & 0xff : -signal;
        }

        /// <summary>Starts the program at path with argv (each without its NUL), its stdin
        /// /dev/null, its stdout and stderr the fds given (-1: this process's own). Returns
        /// 0 and the pid, or the errno that kept it from starting. No shell is involved.</summary>
        internal static int Spawn(byte[] path, byte[][] argv, byte[][] environment, int stdoutFd, int stderrFd,
                                  out int pid)
        {
            IntPtr actions = Marshal.AllocHGlobal(FileActionsRoom);
            IntPtr attributes = Marshal.AllocHGlobal(SpawnAttrRoom);
            IntPtr mask = Marshal.AllocHGlobal(SigsetRoom);
            IntPtr defaults = Marshal.AllocHGlobal(SigsetRoom);
            IntPtr args = IntPtr.Zero, env = IntPtr.Zero;
            posix_spawn_file_actions_init(actions);
            posix_spawnattr_init(attributes);
            try
            {
                posix_spawn_file_actions_addopen(actions, 0, Texts.CString(Texts.Encode("/dev/null"), "path"), O_RDONLY, 0);
                if (stdoutFd >= 0)
                    posix_spawn_file_actions_adddup2(actions, stdoutFd, 1);
                if (stderrFd >= 0)
                    posix_spawn_file_actions_adddup2(actions, stderrFd, 2);
                // the runtime blocks and ignores signals of its own, which a child would inherit
                sigemptyset(mask);
                sigemptyset(defaults);
                sigaddset(defaults, SIGPIPE);
                sigaddset(defaults, SIGXFSZ);
                posix_spawnattr_setsigmask(attributes, mask);
                posix_spawnattr_setsigdefault(attributes, defaults);
                posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
                args = StringArray(argv);
                env = StringArray(environment);
                return posix_spawn(out pid, Texts.CString(path, "program"), actions, attributes, args, env);
            }
            finally
            {
                FreeStringArray(args, argv.Length);
                FreeStringArray(env, environment.Length);
                posix_spawnattr_destroy(attributes);
                posix_spawn_file_actions_destroy(actions);
                Marshal.FreeHGlobal(defaults);
                Marshal.FreeHGlobal(mask);
                Marshal.FreeHGlobal(attributes);
                Marshal.FreeHGlobal(actions);
            }
        }

        // a char *[] with a NULL after the last, in memory of its own
        private static IntPtr StringArray(byte[][] texts)
        {
            var cs = new byte[texts.Length][];
            for (int i = 0; i < texts.Length; i++)
                cs[i] = Texts.CString(texts[i], "argument");
            IntPtr array = Marshal.AllocHGlobal(IntPtr.Size * (texts.Length + 1));
            for (int i = 0; i < texts.Length; i++)
            {
                byte[] c = cs[i];
                IntPtr text = Marshal.AllocHGlobal(c.Length);
                Marshal.Copy(c, 0, text, c.Length);
                Marshal.WriteIntPtr(array, i * IntPtr.Size, text);
            }
            Marshal.WriteIntPtr(array, texts.Length * IntPtr.Size, IntPtr.Zero);
            return array;
        }

        private static void FreeStringArray(IntPtr array, int count)
        {
            if (array == IntPtr.Zero)
                return;
            for (int i = 0; i < count; i++)
            {
                IntPtr text = Marshal.ReadIntPtr(array, i * IntPtr.Size);
                if (text != IntPtr.Zero)
                    Marshal.FreeHGlobal(text);
            }
            Marshal.FreeHGlobal(array);
        }
    }
}
