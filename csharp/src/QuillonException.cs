// The package's one error: the library's message, or the package's own, and for a file
// that cannot be transcribed the file apart.
using System;

namespace Quillon
{
    /// <summary>A failure reported by the library or by the package around it.</summary>
    /// <remarks>
    /// <see cref="Exception.Message"/> is the library's text unchanged, e.g.
    /// <c>unknown language code: xx (use "auto" or e.g. "en","zh")</c>, or the package's own (a
    /// replaced or closed Model, the library not found). For a file that cannot be
    /// transcribed, <see cref="File"/> is its path, <see cref="Reason"/> says why in the words
    /// of the quillon tool and the other hosts (<c>No such file or directory</c>,
    /// <c>is a directory</c>, <c>hls playlists are refused: ...</c>, <c>longer than the limit
    /// of 3600 s of audio</c>), and Message is <c>FILE: REASON</c>, as the tool writes it.
    /// Texts that are not UTF-8 show each stray byte as <c>\xNN</c>.
    /// </remarks>
    [Serializable]
    public class QuillonException : Exception
    {
        /// <summary>The file that could not be transcribed, or null.</summary>
        public string File { get; private set; }

        /// <summary>Why: the whole message, or for a file failure the part after its path.</summary>
        public string Reason { get; private set; }

        /// <summary>A failure that is not a file's.</summary>
        public QuillonException(string message) : base(message)
        {
            Reason = message;
        }

        /// <summary>A failure of the file, for reason; its Message is "FILE: REASON".</summary>
        public QuillonException(string reason, string file) : base(file == null ? reason : file + ": " + reason)
        {
            Reason = reason;
            File = file;
        }
    }
}
