"""quillon-models: pulls whisper models by name into the cache and says where they are.

    quillon-models pull NAME...
    quillon-models list [--available]
    quillon-models path NAME [--no-download]
    quillon-models remove NAME...
    quillon-models convert CHECKPOINT OUTPUT [--type f16|f32]

Errors go to stderr as "quillon-models: MESSAGE" with exit status 1; usage errors exit 2.
"""

import argparse
import contextlib
import sys
from typing import List, Optional

from .._types import QuillonError

PROG = "quillon-models"


def _size(n: int) -> str:
    return "%.1f MiB" % (n / (1 << 20))


def _pull(args: argparse.Namespace) -> None:
    from . import pull

    for name in args.names:
        print("%s  %s" % (name, pull(name)))


def _list(args: argparse.Namespace) -> None:
    from . import all_names, list as pulled

    rows = [(m["name"], _size(m["size"]), m["path"]) for m in pulled()]
    if args.available:
        have = {r[0] for r in rows}
        rows += [(n, "-", "not pulled") for n in all_names() if n not in have]
    width = max([len(r[0]) for r in rows] + [4])
    for name, size, where in rows:
        print("%-*s  %10s  %s" % (width, name, size, where))


def _path(args: argparse.Namespace) -> None:
    from . import path

    # stdout is the path alone, which the tool and the server read: whatever a pull
    # might print on the way goes to stderr
    with contextlib.redirect_stdout(sys.stderr):
        found = path(args.name, download=not args.no_download)
    print(found)


def _remove(args: argparse.Namespace) -> None:
    from . import remove

    for name in args.names:
        remove(name)


def _convert(args: argparse.Namespace) -> None:
    try:
        from ._convert import convert
    except ImportError as exc:
        raise QuillonError("converting needs numpy (%s): pip install 'quillon[models]'" % exc)
    convert(args.checkpoint, args.output, weight_type=args.type)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, description="Whisper models by name (tiny, base.en, small-q8_0, ...) in the "
        "cache $QUILLON_MODELS_DIR, else ${XDG_CACHE_HOME:-~/.cache}/quillon/models.")
    sub = p.add_subparsers(dest="command", metavar="COMMAND", required=True)
    c = sub.add_parser("pull", help="download (and convert or quantize) models into the cache")
    c.add_argument("names", nargs="+", metavar="NAME")
    c.set_defaults(run=_pull)
    c = sub.add_parser("list", help="the pulled models: name, size, path")
    c.add_argument("--available", action="store_true", help="also the names not pulled yet")
    c.set_defaults(run=_list)
    c = sub.add_parser("path", help="the checked model file of NAME, pulled first if missing")
    c.add_argument("name", metavar="NAME")
    c.add_argument("--no-download", action="store_true", help="fail rather than pull a missing one")
    c.set_defaults(run=_path)
    c = sub.add_parser("remove", help="delete pulled models from the cache")
    c.add_argument("names", nargs="+", metavar="NAME")
    c.set_defaults(run=_remove)
    c = sub.add_parser("convert", help="a transformers Whisper checkpoint folder into a model file")
    c.add_argument("checkpoint", metavar="CHECKPOINT")
    c.add_argument("output", metavar="OUTPUT")
    c.add_argument("--type", choices=("f16", "f32"), default="f16")
    c.set_defaults(run=_convert)
    return p


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    try:
        args.run(args)
    except QuillonError as exc:
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    except OSError as exc:  # the cache folder cannot be made or written
        print("%s: %s" % (PROG, exc), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("%s: interrupted" % PROG, file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
