"""Decodes a treadmill capture from the field with runbelt_sdk.

    python examples/replay.py CAPTURE [--handle 0x0010] [--plot session.png]

CAPTURE is a Bluetooth HCI snoop log (btsnoop, as Android and BlueZ write
it), a hex dump (one received chunk per line, optionally led by a time stamp;
xxd and hexdump -C output work too) or the raw received bytes; the format is
recognised from the contents unless --format says otherwise. From a btsnoop
log the tool takes the ATT notifications of one attribute handle, by default
the one with the most notifications.

Standard output gets one JSON line per decoded message, in the order the SDK
published them:

    {"n":57,"t":12.3456,"time":"2025-03-14T09:30:12.345600Z","SensorApp":{...}}
    {"n":88,"n_from":85,"t":40.5,"time":"...","DfuFrame":{...}}

"n" is the number of the notification (line, chunk) whose arrival completed
the message, "t" its time in seconds from the start of the capture and "time"
the date and time, where the capture records them. "SensorApp" is the message
exactly as the SDK renders it (null if the SDK could not render it; "error"
then says why). A firmware-update record ("DfuFrame") reaches an application
only through a parser's stream, never through a callback, so its notification
is known only to lie between "n_from" and "n"; the time is that of "n".
With --problems, the SDK's complaints about the bytes join the output as
{"n":..,"problem":"checksum","log":"..."} lines.

Statistics go to standard error at the end, with progress bars while a long
capture is read when standard error is a terminal (or always with --progress).
--plot draws speed, gradient and gait events over time into a PNG; it needs
matplotlib (`pip install 'runbelt_sdk[plot]'`).
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import json
import os
import sys
from collections import Counter, deque
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

import captures
import tally

# Captures from which a terminal gets progress bars without asking.
LONG_FILE = 1 << 20  # bytes
LONG_CAPTURE = 2000  # chunks


@dataclass
class Progress:
    """A one-line progress bar on standard error."""

    label: str
    enabled: bool
    width: int = 30
    _shown: int = -1

    def __call__(self, done: int, total: int) -> None:
        if not self.enabled or total <= 0:
            return
        percent = done * 100 // total
        if percent == self._shown:
            return
        self._shown = percent
        filled = self.width * done // total
        sys.stderr.write(f"\r{self.label:<9} [{'#' * filled}{'.' * (self.width - filled)}] {percent:3d}%")
        if done >= total:
            sys.stderr.write("\n")
        sys.stderr.flush()


@dataclass
class Series:
    """What the plot shows, collected while decoding."""

    belt: list[tuple[float, int, int, int]] = field(default_factory=list)  # t, target, real, gradient
    steps: list[tuple[float, str, str, int]] = field(default_factory=list)  # t, foot, pattern, duration
    abnormal: list[tuple[float, str]] = field(default_factory=list)

    def add(self, x: float, message: dict[str, Any]) -> None:
        if (tm := message.get("tmData")) is not None:
            self.belt.append((x, tm.get("targetSpeed", 0), tm.get("realSpeed", 0), tm.get("gradient", 0)))
        if (ga := message.get("gaResult")) is not None:
            if ga.get("pattern") or ga.get("gaitDuration"):
                self.steps.append((x, ga.get("foot", ""), ga.get("pattern", ""), ga.get("gaitDuration", 0)))
            if ga.get("abnormalGait"):
                self.abnormal.append((x, ga["abnormalGait"]))


@dataclass
class Replay:
    """Feeds one capture to a MessageParser and writes what comes out."""

    capture: captures.Capture
    out: IO[str]
    problems: bool = False
    kinds: Counter[str] = field(default_factory=Counter)  # output lines by kind
    content: Counter[str] = field(default_factory=Counter)  # SensorApp members
    lost: int = 0  # stream items overwritten before they were read
    series: Series = field(default_factory=Series)
    position: int = 0  # index of the chunk being fed

    def stamp(self, index: int) -> dict[str, Any]:
        """The "n", "t" and "time" members for chunk `index`."""
        chunk = self.capture.chunks[index]
        members: dict[str, Any] = {"n": index + 1}
        start = self.capture.start
        if chunk.time is not None and start is not None:
            members["t"] = round(chunk.time - start, 6)
            if self.capture.wall_clock:
                when = dt.datetime.fromtimestamp(chunk.time, dt.timezone.utc)
                members["time"] = when.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        return members

    def x(self, index: int) -> float:
        """Where chunk `index` sits on a plot's time axis."""
        chunk = self.capture.chunks[index]
        start = self.capture.start
        return chunk.time - start if chunk.time is not None and start is not None else float(index + 1)

    def write(self, members: dict[str, Any], key: str, body: str) -> None:
        """One output line; `body` is JSON text and goes in unchanged."""
        head = json.dumps(members, separators=(",", ":"))[:-1]
        self.out.write(f'{head},"{key}":{body}}}\n')

    def on_problem(self, problem: tally.Problem) -> None:
        if self.problems:
            members = self.stamp(self.position)
            members.update(problem=problem.kind, log=problem.message)
            self.out.write(json.dumps(members, separators=(",", ":")) + "\n")

    async def run(self, progress: Progress) -> None:
        import runbelt_sdk

        # Every decoded message reaches the callback inside the call that
        # completed it, and then the stream in the same order; the callback
        # says which chunk it was, the stream adds the firmware-update records.
        decoded: deque[tuple[int, str]] = deque()
        runbelt_sdk.set_msg_resp_callback(lambda _device, text: decoded.append((self.position, text)))
        parser = runbelt_sdk.MessageParser("replay", runbelt_sdk.MsgType.Treadmill)
        stream = parser.subscribe()
        lower = 0  # the earliest chunk the next stream item can come from

        async def read_one(upper: int) -> bool:
            """Reads one stream item and writes its line; False at the end."""
            nonlocal lower
            try:
                item = await anext(stream)
            except RuntimeError as e:
                text = str(e)
                if text == "Stream ended unexpectedly":
                    return False
                if text.startswith("Lagged("):
                    self.lost += int(text[len("Lagged("):-1])
                    return True
                # A message the SDK decoded but cannot render; the callback got "".
                index, _ = decoded.popleft()
                lower = index
                members = self.stamp(index)
                members["error"] = text
                self.write(members, "SensorApp", "null")
                self.kinds["SensorApp"] += 1
                self.content["unrenderable"] += 1
                return True
            ((kind, body),) = json.loads(item)["Treadmill"].items()
            if kind == "DfuFrame":
                members = self.stamp(upper)
                if lower != upper:
                    members = {"n": members.pop("n"), "n_from": lower + 1, **members}
                self.write(members, "DfuFrame", json.dumps(body, separators=(",", ":")))
                self.kinds["DfuFrame"] += 1
                return True
            index, text = decoded.popleft()
            lower = index
            message = json.loads(text)
            self.content.update(k for k in message if k != "msgId")
            self.series.add(self.x(index), message)
            self.write(self.stamp(index), "SensorApp", text)
            self.kinds["SensorApp"] += 1
            return True

        try:
            total = len(self.capture.chunks)
            for self.position, chunk in enumerate(self.capture.chunks):
                parser.receive_data(chunk.data)
                # Everything the callback has seen is on the stream by now.
                while decoded:
                    await read_one(self.position)
                progress(self.position + 1, total)
            # Without its parser the stream hands out what is left, then ends.
            del parser
            while await read_one(max(total - 1, 0)):
                pass
        finally:
            runbelt_sdk.set_msg_resp_callback(lambda _device, _text: None)


def statistics(replay: Replay, errors: tally.ErrorTally, path: Path) -> str:
    capture = replay.capture
    lines = [f"replay: {path} ({capture.format})"]
    if (bt := capture.btsnoop) is not None:
        handles = ", ".join(f"0x{h:04x} {n}" for h, n in sorted(bt.notifications.items())) or "none"
        lines.append(f"  btsnoop     {bt.records} records, {bt.acl_packets} ACL packets, {bt.att_pdus} ATT PDUs; "
                     f"notifications by handle: {handles}")
        trouble = []
        if bt.broken_pdus:
            trouble.append(f"{bt.broken_pdus} L2CAP PDUs lost to broken fragmentation")
        if bt.truncated_records:
            trouble.append(f"{bt.truncated_records} records cut short by the logger")
        if bt.dropped_by_logger:
            trouble.append(f"{bt.dropped_by_logger} packets dropped by the logger")
        if bt.truncated_file:
            trouble.append("the file ends inside a record")
        if trouble:
            lines.append("  btsnoop     " + "; ".join(trouble))
    size = sum(len(c.data) for c in capture.chunks)
    span = ""
    if capture.start is not None and capture.chunks and capture.chunks[-1].time is not None:
        span = f", {capture.chunks[-1].time - capture.start:.3f} s"
    source = f" of handle 0x{capture.handle:04x}" if capture.handle is not None else ""
    lines.append(f"  input       {len(capture.chunks)} {capture.unit}{source}, {size} bytes{span}")
    kinds = ", ".join(f"{k} {n}" for k, n in replay.kinds.most_common()) or "none"
    lines.append(f"  messages    {sum(replay.kinds.values())}: {kinds}")
    if replay.content:
        lines.append("  contents    " + ", ".join(f"{k} {n}" for k, n in replay.content.most_common()))
    rejected = sum(errors.counts[k] for k in
                   ("checksum", "decrypt", "decode", "dfu_record", "unsupported", "short_header"))
    lines.append(f"  frames      {sum(replay.kinds.values()) + rejected}: "
                 f"{sum(replay.kinds.values())} delivered, {rejected} rejected")
    lines.append(f"  problems    {errors.summary()}")
    if replay.lost:
        lines.append(f"  lost        {replay.lost} messages overwritten on the stream before they were read")
    return "\n".join(lines)


def plot(series: Series, path: Path, title: str, timed: bool) -> None:
    # An optional extra: without it, type checkers have no module to read.
    import matplotlib  # type: ignore[import-not-found,unused-ignore]

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # type: ignore[import-not-found,unused-ignore]

    fig, (speed_ax, grade_ax, gait_ax) = plt.subplots(3, 1, sharex=True, figsize=(11, 7.5),
                                                      gridspec_kw={"height_ratios": [3, 2, 3]})
    fig.suptitle(title)
    if series.belt:
        xs = [b[0] for b in series.belt]
        speed_ax.step(xs, [b[1] for b in series.belt], where="post", label="target", color="tab:gray",
                      linestyle="--")
        speed_ax.step(xs, [b[2] for b in series.belt], where="post", label="actual", color="tab:blue")
        grade_ax.step(xs, [b[3] for b in series.belt], where="post", color="tab:green")
        speed_ax.legend(loc="upper left")
    speed_ax.set_ylabel("speed")
    grade_ax.set_ylabel("gradient")
    grade_ax.axhline(0, color="black", linewidth=0.5)
    styles = {("WALK", "LEFT_FOOT"): ("tab:blue", "<"), ("WALK", "RIGHT_FOOT"): ("tab:blue", ">"),
              ("RUN", "LEFT_FOOT"): ("tab:orange", "<"), ("RUN", "RIGHT_FOOT"): ("tab:orange", ">")}
    for (pattern, foot), (color, marker) in styles.items():
        pts = [(s[0], s[3]) for s in series.steps if s[2] == pattern and s[1] == foot]
        if pts:
            gait_ax.scatter([p[0] for p in pts], [p[1] for p in pts], color=color, marker=marker, s=28,
                            label=f"{pattern.lower()}, {foot.split('_')[0].lower()} foot")
    others = [(s[0], s[3]) for s in series.steps if (s[2], s[1]) not in styles]
    if others:
        gait_ax.scatter([p[0] for p in others], [p[1] for p in others], color="tab:gray", marker="o", s=20,
                        label="other step")
    for x, kind in series.abnormal:
        for ax in (speed_ax, grade_ax, gait_ax):
            ax.axvline(x, color="tab:red", linewidth=1, alpha=0.7)
        gait_ax.annotate(kind.replace("_", " ").lower(), (x, 1), xycoords=("data", "axes fraction"),
                         rotation=90, va="top", ha="right", fontsize=8, color="tab:red")
    gait_ax.set_ylabel("step duration (ms)")
    if series.steps or others:
        gait_ax.legend(loc="lower left", fontsize=8)
    gait_ax.set_xlabel("time (s)" if timed else "notification")
    for ax in (speed_ax, grade_ax, gait_ax):
        ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="replay.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("capture", type=Path, help="btsnoop log, hex dump or raw bytes")
    ap.add_argument("--format", choices=["auto", "btsnoop", "hex", "raw"], default="auto",
                    help="the capture's format (default: recognise it)")
    ap.add_argument("--handle", type=lambda s: int(s, 0),
                    help="attribute handle of the device's data notifications in a btsnoop log, "
                         "e.g. 0x0010 (default: the handle with the most notifications)")
    ap.add_argument("-o", "--output", type=Path, help="write the JSON lines here instead of standard output")
    ap.add_argument("--problems", action="store_true", help="add a JSON line for each problem the SDK logs")
    ap.add_argument("--plot", type=Path, metavar="FILE.png",
                    help="draw speed, gradient and gait events over time (needs matplotlib)")
    bar = ap.add_mutually_exclusive_group()
    bar.add_argument("--progress", action="store_true", default=None, help="show a progress bar")
    bar.add_argument("--no-progress", dest="progress", action="store_false", help="never show one")
    args = ap.parse_args(argv)

    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print("replay: --plot needs matplotlib: pip install 'runbelt_sdk[plot]'", file=sys.stderr)
            return 2
    # On a terminal the bars appear by themselves for long captures only.
    auto = sys.stderr.isatty() and args.progress is None
    try:
        long_file = args.capture.stat().st_size >= LONG_FILE
    except OSError:
        long_file = False

    # Counting starts before the first byte goes in.
    replay: Replay | None = None
    errors = tally.attach(lambda p: replay.on_problem(p) if replay else None)

    fmt = None if args.format == "auto" else args.format
    try:
        capture = captures.read_capture(args.capture, fmt=fmt, handle=args.handle,
                                        progress=Progress("reading", bool(args.progress) or auto and long_file))
    except (OSError, captures.CaptureError, UnicodeDecodeError) as e:
        print(f"replay: {args.capture}: {e}", file=sys.stderr)
        return 2
    if capture.format == "btsnoop" and not capture.chunks:
        seen = capture.btsnoop.notifications if capture.btsnoop else Counter()
        which = f" on handle 0x{args.handle:04x}" if args.handle is not None else ""
        handles = ", ".join(f"0x{h:04x}" for h in sorted(seen)) or "none"
        print(f"replay: {args.capture}: no notifications{which} (handles with notifications: {handles})",
              file=sys.stderr)
        return 1

    out = args.output.open("w", encoding="utf-8") if args.output else sys.stdout
    try:
        replay = Replay(capture, out, problems=args.problems)
        show = bool(args.progress) or auto and len(capture.chunks) >= LONG_CAPTURE
        asyncio.run(replay.run(Progress("decoding", show)))
        out.flush()
    except BrokenPipeError:
        # The reader (say `head`) has had enough; that is not a failure. Point
        # stdout at nothing so that the interpreter's last flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    finally:
        if args.output:
            out.close()
    print(statistics(replay, errors, args.capture), file=sys.stderr)
    if args.plot is not None:
        plot(replay.series, args.plot, f"{args.capture.name}: {sum(replay.kinds.values())} messages",
             timed=capture.start is not None)
        print(f"  plot        {args.plot}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
