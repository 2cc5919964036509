#!/usr/bin/env python3
"""Concurrency stress: many threads, event loops and callbacks at once.

    python tests/stress/stress.py --duration 60

Runs for the given time (with --min-frames, on until that much work was done),
then stops by itself and prints its figures as one JSON object. What runs at once:

- module feeders: threads calling did_receive_data with whole frames;
- parser feeders: threads with their own MessageParser, cutting their stream
  into random chunks with foreign bytes between frames;
- callbacks that give the interpreter lock away (sleep, a write to a pipe),
  feed did_receive_data again from inside, and register themselves again;
- stream readers: event loops in their own threads reading the feeders'
  streams, some of them cancelling reads by timeout;
- churn: a loop that creates parsers with pending reads and message-logging
  tasks and drops the parser while the reads wait;
- hoppers: event loops that keep opening a stream on a running feeder's
  parser, read a few items, and drop it (sometimes with a read pending)
  while the feeder publishes; every session must read a gapless run, since
  a message may be released only once no live stream still needs it;
- a watchdog that fails the run (exit status 2, stacks dumped) instead of
  letting a deadlock hang it.

Figures: frames sent, delivered to callbacks, read from streams, lost (sent
but never delivered to the callbacks; stream gaps that neither a lag report
nor a cancelled read explains), lag reports, cancelled reads and the items
they took, ended streams, deadlocks. Feeders stay within 4096 items of their
slowest reader, so no stream should lag. The run passes (exit status 0) when nothing was lost, nothing was
delivered twice and the watchdog stayed quiet.
"""

from __future__ import annotations

import argparse
import asyncio
import faulthandler
import gc
import json
import logging
import os
import random
import sys
import threading
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

import runbelt_sdk as rb  # noqa: E402
from conftest import NONCE, frame_v2, payload_key, varint  # noqa: E402

_AEAD = AESGCM(payload_key())
SOURCE_SPAN = 1_000_000  # msg ids are source * SOURCE_SPAN + sequence number
CHURN_SOURCE = 9


def frame_for(ident: int) -> bytes:
    """An encrypted frame identified by `ident`; every fourth carries a gait result."""
    if ident % 4 == 0:
        # ga_result { msg_id, timestamp, pattern: 1, abnormal_gait: 2 }
        body = b"\x08" + varint(ident) + b"\x10" + varint(ident) + b"\x20\x01\x50\x02"
        plain = b"\x22" + varint(len(body)) + body
    else:
        plain = b"\x08" + varint(ident)
    return frame_v2(_AEAD.encrypt(NONCE, plain, None))


def ident_of(doc: dict) -> int:
    """The frame identity of a decoded message (callback or stream JSON)."""
    if "Treadmill" in doc:
        doc = next(iter(doc["Treadmill"].values()))
        return doc["msgId"]
    return doc["gaResult"]["msgId"] if "gaResult" in doc else doc["msgId"]


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.sent = Counter()  # path -> frames
        self.sent_ids: set[int] = set()
        self.delivered: Counter = Counter()  # ident -> msg callback calls
        self.gait_calls = 0
        self.abnormal_calls = 0
        self.stream_reads = 0
        self.stream_lost = 0  # gaps that neither a lag report nor a cancelled read explains
        self.cancel_gaps = 0  # items taken by reads that were cancelled meanwhile
        self.lag_reports = 0
        self.lagged_items = 0
        self.cancelled_reads = 0
        self.streams_ended = 0
        self.churn_cycles = 0
        self.churn_lost = 0
        self.hop_sessions = 0
        self.hop_reads = 0
        self.hop_lost = 0  # gaps inside one hopper session that no lag report explains
        self.logged = 0
        self.progress = 0
        self.errors: list[str] = []

    def sent_frame(self, path: str, ident: int):
        with self.lock:
            self.sent[path] += 1
            self.sent_ids.add(ident)

    def error(self, text: str):
        with self.lock:
            self.errors.append(text)


class Callbacks:
    """The three callbacks; they count, give the lock away and re-register."""

    def __init__(self, figures: Figures, reenter: callable):
        self.f = figures
        self.reenter = reenter
        self.rng = random.Random(7)
        self.pipe_r, self.pipe_w = os.pipe()
        os.set_blocking(self.pipe_w, False)
        self.calls = 0

    def message(self, device: str, text: str):
        ident = ident_of(json.loads(text))
        with self.f.lock:
            self.f.delivered[ident] += 1
            self.f.progress += 1
            self.calls += 1
            n = self.calls
        r = n % 97
        if r == 0:
            time.sleep(0.0005)
        elif r == 1:
            try:
                os.write(self.pipe_w, b"x")
                os.read(self.pipe_r, 1)
            except BlockingIOError:
                pass
        elif r == 2:
            rb.set_msg_resp_callback(self.message)
        elif r == 3:
            self.reenter()

    def gait(self, *args):
        with self.f.lock:
            self.f.gait_calls += 1
        if args[0] % 13 == 0:
            rb.set_gait_data_callback(self.gait)
            time.sleep(0)

    def abnormal(self, *args):
        with self.f.lock:
            self.f.abnormal_calls += 1


class CountingHandler(logging.Handler):
    def __init__(self, figures: Figures):
        super().__init__(logging.DEBUG)
        self.f = figures

    def emit(self, record):
        if record.getMessage().startswith("Received message, device_id: "):
            with self.f.lock:
                self.f.logged += 1


def module_feeder(n: int, figures: Figures, stop: threading.Event):
    seq = 0
    while not stop.is_set():
        seq += 1
        ident = (100 + n) * SOURCE_SPAN + seq
        figures.sent_frame("did_receive_data", ident)
        rb.did_receive_data(frame_for(ident))


def parser_feeder(n: int, figures: Figures, stop: threading.Event, parser, progress: list, readers_ready,
                  live: list):
    rng = random.Random(n)
    readers_ready.wait()
    seq = 0
    pending = b""
    while not stop.is_set():
        # Stays well inside the channel's 16384 slots ahead of its slowest
        # reader: lag is reported correctly (tests/test_streams.py), and here
        # it would only hide lost items.
        while seq - min(progress[2 * n], progress[2 * n + 1]) > 4096 and not stop.is_set():
            time.sleep(0.001)
        seq += 1
        ident = (200 + n) * SOURCE_SPAN + seq
        figures.sent_frame("MessageParser", ident)
        # Foreign bytes (never a prefix) between frames, random cuts.
        pending += bytes(rng.choice(b"\x00\x13\x55\xaa") for _ in range(rng.randrange(3))) + frame_for(ident)
        while pending and (rng.random() < 0.7 or stop.is_set()):
            cut = rng.randrange(1, len(pending) + 1)
            parser.receive_data(pending[:cut])
            pending = pending[cut:]
    if pending:
        parser.receive_data(pending)
    live[n] = None  # hoppers let go, so the parser ends with this thread


def hopper(n: int, figures: Figures, live: list, feeder_no: int):
    """Opens streams on a running feeder's parser and drops them again, each
    after a few items, until that feeder is done."""
    rng = random.Random(1000 + n)
    base = (200 + feeder_no) * SOURCE_SPAN

    async def session(stream) -> bool:
        want = rng.randrange(1, 400)
        last = None
        lagged = gaps = 0
        for _ in range(want):
            try:
                item = await asyncio.wait_for(stream.__anext__(), 5.0)
            except asyncio.TimeoutError:
                break  # the feeder is between frames or done
            except RuntimeError as e:
                text = str(e)
                if text.startswith("Lagged("):
                    lagged += int(text[7:-1])
                    continue
                if text != "Stream ended unexpectedly":
                    figures.error(f"hopper {n}: {text}")
                return False
            ident = ident_of(json.loads(item)) - base
            if last is not None:
                if ident <= last:
                    figures.error(f"hopper {n}: {ident} after {last} (duplicate or reordered)")
                gaps += ident - last - 1
            last = ident
            with figures.lock:
                figures.hop_reads += 1
                figures.progress += 1
        if rng.random() < 0.3:
            # Dropped with a read still waiting in the channel.
            pending = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)
            pending.cancel()
        with figures.lock:
            figures.hop_sessions += 1
            figures.hop_lost += abs(gaps - lagged) if lagged else gaps
        return True

    async def main():
        while True:
            parser = live[feeder_no]
            if parser is None:
                return
            stream = parser.subscribe()
            del parser
            if not await session(stream):
                return
            del stream

    asyncio.run(main())


def stream_reader(n: int, figures: Figures, stream, cancels: bool, feeder_no: int, ready: threading.Event,
                  progress: list):
    """Reads one stream to its end. Items must arrive in order; a gap must be
    explained by the lag reports, or, for a reader that cancels reads, by its
    cancelled reads (a read cancelled after it took its item loses that item,
    one at most)."""
    base = (200 + feeder_no) * SOURCE_SPAN
    slot = 2 * feeder_no + (1 if cancels else 0)

    async def main():
        ready.set()
        expected = 1
        gaps = lagged_items = cancelled = 0
        while True:
            try:
                if cancels and expected % 50 == 0:
                    item = await asyncio.wait_for(stream.__anext__(), 0.0002)
                else:
                    item = await stream.__anext__()
            except asyncio.TimeoutError:
                cancelled += 1
                continue
            except RuntimeError as e:
                text = str(e)
                if text.startswith("Lagged("):
                    lagged_items += int(text[7:-1])
                    with figures.lock:
                        figures.lag_reports += 1
                    continue
                if text != "Stream ended unexpectedly":
                    figures.error(f"reader {n}: {text}")
                break
            ident = ident_of(json.loads(item)) - base
            if ident < expected:
                figures.error(f"reader {n}: {ident} after {expected - 1} (duplicate or reordered)")
            gaps += max(0, ident - expected)
            expected = ident + 1
            progress[slot] = ident
            with figures.lock:
                figures.stream_reads += 1
                figures.progress += 1
        progress[slot] = float("inf")  # a finished reader holds no feeder back
        with figures.lock:
            figures.streams_ended += 1
            figures.lagged_items += lagged_items
            figures.cancelled_reads += cancelled
            if cancels and lagged_items:
                # A cancelled read may have taken a lag report with it: the
                # gaps cannot be told apart any more, so none is counted.
                figures.cancel_gaps += gaps
            elif cancels:
                figures.cancel_gaps += min(gaps, cancelled)
                figures.stream_lost += max(0, gaps - cancelled)
            else:
                figures.stream_lost += abs(gaps - lagged_items)

    asyncio.run(main())


def churn(figures: Figures, stop: threading.Event):
    """Parsers dropped while reads wait on them."""

    async def cycle(i: int):
        p = rb.MessageParser(f"churn-{i}", rb.MsgType.Treadmill)
        await p.start_message_stream()
        streams = [p.subscribe() for _ in range(3)]
        waiting = [asyncio.ensure_future(s.__anext__()) for s in streams for _ in range(2)]
        idents = [CHURN_SOURCE * SOURCE_SPAN + i * 10 + k for k in range(1, 4)]
        for ident in idents:
            figures.sent_frame("MessageParser (dropped with reads pending)", ident)
        frames = [frame_for(ident) for ident in idents]
        for fr in frames:
            p.receive_data(fr)
        del p
        gc.collect()
        results = await asyncio.gather(*waiting, return_exceptions=True)
        tails = [await _drain(s) for s in streams]
        got = sum(1 for r in results if isinstance(r, bytes)) + sum(tails)
        with figures.lock:
            figures.churn_cycles += 1
            figures.churn_lost += 3 * len(frames) - got
            figures.progress += 1

    async def _drain(s):
        n = 0
        while True:
            try:
                await s.__anext__()
                n += 1
            except RuntimeError as e:
                if str(e) != "Stream ended unexpectedly":
                    figures.error(f"churn: {e}")
                return n

    async def main():
        i = 0
        while not stop.is_set():
            i += 1
            await cycle(i)

    asyncio.run(main())


def run(duration: float, module_feeders: int = 2, parser_feeders: int = 3, hoppers: int = 2,
        min_frames: int = 0, max_duration: float = 120.0) -> dict:
    """Load for `duration` seconds; with `min_frames`, go on past it until
    that many frames were sent and every kind of worker did some work, but
    never past `max_duration` (a slow or emulated machine still gets a run
    that means something, and a fast one is not held up)."""
    figures = Figures()
    stop = threading.Event()
    # Records are formatted and handed over, then dropped (no lastResort output).
    logging.getLogger("runbelt_sdk").addHandler(logging.NullHandler())
    logger = logging.getLogger("runbelt_sdk.proto.enums")
    handler = CountingHandler(figures)
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)

    reentries = Counter()

    def reenter():
        with figures.lock:
            reentries["n"] += 1
            ident = 99 * SOURCE_SPAN + reentries["n"]
        figures.sent_frame("did_receive_data (from a callback)", ident)
        rb.did_receive_data(frame_for(ident))

    cb = Callbacks(figures, reenter)
    rb.set_msg_resp_callback(cb.message)
    rb.set_gait_data_callback(cb.gait)
    rb.set_abnormal_event_callback(cb.abnormal)

    threads = []
    for n in range(module_feeders):
        threads.append(threading.Thread(target=module_feeder, args=(n, figures, stop), name=f"module-{n}"))
    readers = []
    progress = [0] * (2 * parser_feeders)
    live: list = [None] * parser_feeders
    for n in range(parser_feeders):
        parser = rb.MessageParser(f"feeder-{n}", rb.MsgType.Treadmill)
        live[n] = parser
        ready = [threading.Event(), threading.Event()]
        streams = [parser.subscribe(), parser.subscribe()]
        for k in range(2):
            readers.append(threading.Thread(target=stream_reader,
                                            args=(2 * n + k, figures, streams[k], k == 1, n, ready[k], progress),
                                            name=f"reader-{n}-{k}"))
        both = threading.Event()
        threading.Thread(target=lambda r=ready, b=both: (r[0].wait(), r[1].wait(), b.set()), daemon=True).start()
        threads.append(threading.Thread(target=parser_feeder,
                                        args=(n, figures, stop, parser, progress, both, live),
                                        name=f"feeder-{n}"))
        del parser, streams
    for n in range(hoppers if parser_feeders else 0):
        threads.append(threading.Thread(target=hopper, args=(n, figures, live, n % parser_feeders),
                                        name=f"hopper-{n}"))
    churner = threading.Thread(target=churn, args=(figures, stop), name="churn")

    deadline = time.monotonic() + duration
    last_deadline = deadline + max(0.0, max_duration - duration)
    finished = threading.Event()

    def enough() -> bool:
        with figures.lock:
            return (sum(figures.sent.values()) >= min_frames
                    and (min_frames == 0
                         or (figures.stream_reads > 100 and figures.churn_cycles > 0 and figures.gait_calls > 0
                             and figures.hop_sessions > 2 and figures.hop_reads > 100)))
    report = {"deadlocks": 0}

    def watchdog():
        last, last_change = -1, time.monotonic()
        grace = max(30.0, duration)
        while not finished.wait(1.0):
            with figures.lock:
                now_progress = figures.progress
            now = time.monotonic()
            if now_progress != last:
                last, last_change = now_progress, now
            if now - last_change > 20 or now > last_deadline + grace:
                report["deadlocks"] = 1
                print(json.dumps(summary(figures, report, duration)), flush=True)
                print("watchdog: no progress, stacks follow", file=sys.stderr, flush=True)
                faulthandler.dump_traceback(all_threads=True)
                os._exit(2)

    threading.Thread(target=watchdog, daemon=True, name="watchdog").start()
    started = time.monotonic()
    for t in readers + threads + [churner]:
        t.start()
    while time.monotonic() < deadline or (time.monotonic() < last_deadline and not enough()):
        time.sleep(0.05)
    stop.set()
    for t in threads + [churner]:
        t.join()
    # The feeders are done: their parsers go with them, so each stream reads
    # what is left and then ends.
    gc.collect()
    for t in readers:
        t.join()
    # The last dropped parser's logging task may still be writing.
    settle = time.monotonic() + 10
    while time.monotonic() < settle:
        with figures.lock:
            if figures.logged >= figures.sent["MessageParser (dropped with reads pending)"]:
                break
        time.sleep(0.01)
    report["elapsed"] = round(time.monotonic() - started, 2)
    finished.set()
    logger.removeHandler(handler)
    for setter in (rb.set_msg_resp_callback, rb.set_gait_data_callback, rb.set_abnormal_event_callback):
        setter(lambda *a: None)
    return summary(figures, report, duration)


def summary(f: Figures, report: dict, duration: float) -> dict:
    with f.lock:
        delivered_ids = set(f.delivered)
        out = {
            "duration": duration,
            "frames_sent": dict(f.sent),
            "frames_sent_total": sum(f.sent.values()),
            "delivered_to_callbacks": sum(f.delivered.values()),
            "delivered_twice": sum(1 for c in f.delivered.values() if c > 1),
            "gait_calls": f.gait_calls,
            "abnormal_calls": f.abnormal_calls,
            "lost_callbacks": len(f.sent_ids - delivered_ids),
            "unknown_deliveries": len(delivered_ids - f.sent_ids),
            "read_from_streams": f.stream_reads,
            "lost_streams": f.stream_lost,
            "items_lost_to_cancelled_reads": f.cancel_gaps,
            "lag_reports": f.lag_reports,
            "lagged_items": f.lagged_items,
            "cancelled_reads": f.cancelled_reads,
            "streams_ended": f.streams_ended,
            "churn_cycles": f.churn_cycles,
            "lost_churn": f.churn_lost,
            "hopper_sessions": f.hop_sessions,
            "hopper_reads": f.hop_reads,
            "lost_hoppers": f.hop_lost,
            "logged_by_logging_tasks": f.logged,
            "lost_logging_tasks": f.sent["MessageParser (dropped with reads pending)"] - f.logged,
            "errors": f.errors[:20],
        }
    out.update(report)
    return out


def passed(s: dict) -> bool:
    return (s["deadlocks"] == 0 and s["lost_callbacks"] == 0 and s["delivered_twice"] == 0
            and s["unknown_deliveries"] == 0 and s["lost_streams"] == 0 and s["lost_churn"] == 0
            and s["lost_hoppers"] == 0
            and s["lost_logging_tasks"] == 0
            and not s["errors"] and s["frames_sent_total"] > 0 and s["read_from_streams"] > 0)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--duration", type=float, default=60.0, help="seconds of load (default 60)")
    ap.add_argument("--module-feeders", type=int, default=2)
    ap.add_argument("--parser-feeders", type=int, default=3)
    ap.add_argument("--hoppers", type=int, default=2, help="threads opening and dropping streams")
    ap.add_argument("--min-frames", type=int, default=0,
                    help="go on past --duration until this many frames were sent and every worker did some work")
    ap.add_argument("--max-duration", type=float, default=120.0,
                    help="seconds after which --min-frames stops holding the run open (default 120)")
    args = ap.parse_args(argv)
    s = run(args.duration, args.module_feeders, args.parser_feeders, args.hoppers, args.min_frames, args.max_duration)
    print(json.dumps(s), flush=True)
    return 0 if passed(s) else 1


if __name__ == "__main__":
    sys.exit(main())
