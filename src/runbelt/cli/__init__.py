"""The `runbelt` command: one argparse parser, a subcommand per module.

Each subcommand module in this package exposes `add_parser(subparsers)`, which
registers its parser and sets `run` (a callable taking the parsed arguments
and returning the exit status) as the parser's default.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Sequence
from typing import Any

from runbelt import __version__

# Imported lazily, so that `runbelt replay` does not pay for the simulator's
# imports and an optional extra that is missing only breaks its own command.
SUBCOMMANDS: tuple[str, ...] = ("replay", "info", "simulate", "monitor", "export", "summary", "report", "serve",
                               "gateway", "ingest")


def build_parser(command: str | None = None) -> argparse.ArgumentParser:
    """The whole command line; with `command` (one of SUBCOMMANDS), only that subcommand's module is imported."""
    parser = argparse.ArgumentParser(
        prog="runbelt",
        description="Field tools for treadmills that speak the runbelt protocol.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for name in SUBCOMMANDS if command not in SUBCOMMANDS else (command,):
        try:
            module = importlib.import_module(f"runbelt.cli.{name}")
        except ImportError as e:
            _add_unavailable(subparsers, name, e)
        else:
            module.add_parser(subparsers)
    return parser


def _add_unavailable(subparsers: Any, name: str, error: ImportError) -> None:
    """Registers a command whose imports failed, so that only it fails, saying why."""
    missing = error.name or str(error)
    sub = subparsers.add_parser(name, help=f"(unavailable: needs {missing})", add_help=False)
    sub.add_argument("rest", nargs=argparse.REMAINDER)

    def run(_args: argparse.Namespace) -> int:
        print(f"runbelt {name}: needs the package {missing}, which is not installed; "
              f"reinstall runbelt_sdk with its dependencies", file=sys.stderr)
        return 10

    sub.set_defaults(run=run)


def _subcommand(parser: argparse.ArgumentParser, name: str) -> argparse.ArgumentParser:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            sub: argparse.ArgumentParser = action.choices[name]
            return sub
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    if argv is None:
        argv = sys.argv[1:]
    # The top-level options take no value: the first word that is no option names the command.
    parser = build_parser(next((word for word in argv if not word.startswith("-")), None))
    args, extra = parser.parse_known_args(argv)
    if extra:
        # argparse leaves a subcommand's surplus arguments to the top-level
        # parser, whose usage says nothing about that subcommand.
        _subcommand(parser, args.command).error(f"unrecognized arguments: {' '.join(extra)}")
    try:
        status: int = args.run(args)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (`runbelt replay ... | head`): not an error of
        # ours. Point stdout at nothing so the interpreter's final flush does
        # not raise a second time.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return status
