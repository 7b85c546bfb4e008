// Texts between .NET and the library: C strings out (NUL-terminated UTF-8 or the caller's
// bytes), and texts back that may quote a path that is not UTF-8 byte for byte.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Quillon
{
    internal static class Texts
    {
        private static readonly UTF8Encoding Utf8 = new UTF8Encoding(false, false);

        /// <summary>The bytes as UTF-8, each byte that is not part of valid UTF-8 written as
        /// \xNN (lowercase hex), as every host shows such a text.</summary>
        internal static string Decode(byte[] bytes, int count)
        {
            var text = new StringBuilder(count);
            int i = 0;
            while (i < count)
            {
                int length = ValidSequenceAt(bytes, i, count);
                if (length == 0)
                {
                    text.Append("\\x").Append(bytes[i].ToString("x2"));
                    i += 1;
                    continue;
                }
                text.Append(Utf8.GetString(bytes, i, length));
                i += length;
            }
            return text.ToString();
        }

        internal static string Decode(byte[] bytes)
        {
            return Decode(bytes, bytes.Length);
        }

        // The length of the well-formed UTF-8 sequence at i (no overlong forms, no
        // surrogates, nothing past U+10FFFF), or 0.
        private static int ValidSequenceAt(byte[] b, int i, int count)
        {
            byte first = b[i];
            if (first < 0x80)
                return 1;
            int length;
            byte low = 0x80, high = 0xBF;
            if (first >= 0xC2 && first <= 0xDF) length = 2;
            else if (first == 0xE0) { length = 3; low = 0xA0; }
            else if (first >= 0xE1 && first <= 0xEC) length = 3;
            else if (first == 0xED) { length = 3; high = 0x9F; }
            else if (first >= 0xEE && first <= 0xEF) length = 3;
            else if (first == 0xF0) { length = 4; low = 0x90; }
            else if (first >= 0xF1 && first <= 0xF3) length = 4;
            else if (first == 0xF4) { length = 4; high = 0x8F; }
            else return 0;
            if (i + length > count)
                return 0;
            if (b[i + 1] < low || b[i + 1] > high)
                return 0;
            for (int k = 2; k < length; k++)
                if (b[i + k] < 0x80 || b[i + k] > 0xBF)
                    return 0;
            return length;
        }

        /// <summary>The C string at p, copied out; the memory stays its owner's.</summary>
        internal static byte[] CopyCString(IntPtr p)
        {
            int length = 0;
            while (Marshal.ReadByte(p, length) != 0)
                length++;
            var bytes = new byte[length];
            Marshal.Copy(p, bytes, 0, length);
            return bytes;
        }

        internal static string FromNative(IntPtr p)
        {
            return p == IntPtr.Zero ? "" : Decode(CopyCString(p));
        }

        /// <summary>value and a NUL after it, for a const char * argument.</summary>
        internal static byte[] CString(byte[] value, string what)
        {
            if (value == null)
                throw new ArgumentNullException(what);
            if (Array.IndexOf(value, (byte)0) >= 0)
                throw new ArgumentException(what + " contains a NUL character", what);
            var c = new byte[value.Length + 1];
            Buffer.BlockCopy(value, 0, c, 0, value.Length);
            return c;
        }

        internal static byte[] CString(string value, string what)
        {
            if (value == null)
                throw new ArgumentNullException(what);
            return CString(Encode(value), what);
        }

        internal static byte[] Encode(string value)
        {
            return Utf8.GetBytes(value);
        }

        /// <summary>A language for the library: null stays NULL (the library detects it).</summary>
        internal static byte[] Language(string language)
        {
            return language == null ? null : CString(language, "language");
        }
    }
}
