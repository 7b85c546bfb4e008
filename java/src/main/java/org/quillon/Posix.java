package org.quillon;

import com.sun.jna.LastErrorException;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLong;
import com.sun.jna.Pointer;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * The C library's calls on paths given as bytes. java.nio takes a path as a String,
 * which cannot hold every name Linux can, so a file is looked at as the library will
 * open it: byte for byte. The words for a failure are the C library's strerror, as the
 * quillon tool prints them.
 */
final class Posix {
    interface LibC extends Library {
        int statx(int dirfd, byte[] path, int flags, int mask, byte[] buffer) throws LastErrorException;

        int access(byte[] path, int mode) throws LastErrorException;

        String strerror(int errnum);

        Pointer getcwd(byte[] buffer, NativeLong size) throws LastErrorException;

        int symlink(byte[] target, byte[] linkPath) throws LastErrorException;
    }

    private static final LibC C = Native.load("c", LibC.class);

    // statx has the same layout on every architecture, unlike struct stat
    private static final int AT_FDCWD = -100;
    private static final int STATX_BASIC_STATS = 0x7ff;
    private static final int STATX_SIZE = 256;
    private static final int STX_MODE = 28;
    private static final int STX_SIZE = 40;
    private static final int S_IFMT = 0170000;
    private static final int S_IFDIR = 0040000;
    private static final int S_IFREG = 0100000;
    private static final int R_OK = 4;
    private static final int EACCES = 13;
    private static final int PATH_MAX = 4096;

    /** What stat says of a path: its kind and size, or the errno that refused it. */
    record Status(int errno, int mode, long size) {
        boolean isDirectory() {
            return errno == 0 && (mode & S_IFMT) == S_IFDIR;
        }

        boolean isRegularFile() {
            return errno == 0 && (mode & S_IFMT) == S_IFREG;
        }
    }

    private Posix() {
    }

    /** stat(2) of a NUL-terminated path. */
    static Status stat(byte[] cPath) {
        byte[] buffer = new byte[STATX_SIZE];
        try {
            C.statx(AT_FDCWD, cPath, 0, STATX_BASIC_STATS, buffer);
        } catch (LastErrorException e) {
            return new Status(e.getErrorCode(), 0, 0);
        }
        ByteBuffer fields = ByteBuffer.wrap(buffer).order(ByteOrder.nativeOrder());
        return new Status(0, fields.getShort(STX_MODE) & 0xffff, fields.getLong(STX_SIZE));
    }

    static boolean readable(byte[] cPath) {
        try {
            return C.access(cPath, R_OK) == 0;
        } catch (LastErrorException e) {
            return false;
        }
    }

    static String strerror(int errno) {
        return C.strerror(errno);
    }

    static String permissionDenied() {
        return strerror(EACCES);
    }

    /** The path made absolute against the current folder, as bytes; not normalised, so
     * that "link/.." means what it meant to the library. */
    static byte[] absolute(byte[] path) {
        if (path.length > 0 && path[0] == '/') {
            return path;
        }
        byte[] buffer = new byte[PATH_MAX];
        C.getcwd(buffer, new NativeLong(buffer.length));
        byte[] cwd = Texts.withoutNul(java.util.Arrays.copyOf(buffer, indexOfNul(buffer) + 1));
        byte[] joined = new byte[cwd.length + 1 + path.length];
        System.arraycopy(cwd, 0, joined, 0, cwd.length);
        joined[cwd.length] = '/';
        System.arraycopy(path, 0, joined, cwd.length + 1, path.length);
        return joined;
    }

    /** A symbolic link at link to the target, both as bytes. */
    static void symlink(byte[] target, byte[] link) {
        try {
            C.symlink(Texts.cString(target, "path"), Texts.cString(link, "path"));
        } catch (LastErrorException e) {
            throw new QuillonException("cannot link " + Texts.decode(link) + " to " + Texts.decode(target)
                + ": " + strerror(e.getErrorCode()));
        }
    }

    private static int indexOfNul(byte[] bytes) {
        for (int i = 0; i < bytes.length; i++) {
            if (bytes[i] == 0) {
                return i;
            }
        }
        return bytes.length;
    }
}
