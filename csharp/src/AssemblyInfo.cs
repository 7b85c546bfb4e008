// The tests read the binding's count of documents received and freed.
using System.Runtime.CompilerServices;

[assembly: InternalsVisibleTo("Quillon.Tests")]
