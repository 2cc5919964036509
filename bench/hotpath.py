#!/usr/bin/env python3
"""Feeds the benchmark stream through one path, for a profiler to watch.

    valgrind --tool=callgrind --callgrind-out-file=/tmp/rb.cg \\
        python bench/hotpath.py did --chunking frame --passes 3
    callgrind_annotate --inclusive=yes /tmp/rb.cg | head -60

Paths: did (did_receive_data), parser (MessageParser.receive_data), feed
(MessageParser.feed, its records dropped),
stream (async for over subscribe(), items waiting), peer (the pure-Python
pipeline). Instruction counts under callgrind do not drift with the
machine's load, so they are the figures to compare before and after a change.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import peer  # noqa: E402
import streams  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("path", choices=("did", "parser", "feed", "stream", "peer"))
    ap.add_argument("--chunking", choices=tuple(streams.CHUNKINGS), default="frame")
    ap.add_argument("--passes", type=int, default=3)
    args = ap.parse_args()

    import runbelt_sdk as rb

    pb = streams.load_pb()
    stream = streams.build_stream(pb)
    chunks = stream.chunked(args.chunking)
    count = [0]

    def on_message(device: str, text: str) -> None:
        count[0] += 1

    rb.set_msg_resp_callback(on_message)
    if args.path == "stream":
        parser = rb.MessageParser("hotpath", rb.MsgType.Treadmill)
        sub = parser.subscribe()
        for _ in range(args.passes):
            for chunk in chunks:
                parser.receive_data(chunk)
        wanted = min(count[0], 16384)

        async def drain() -> int:
            n = 0
            async for _item in sub:
                n += 1
                if n == wanted:
                    break
            return n

        print(f"read {asyncio.run(drain())} items")
        return 0
    if args.path == "did":
        feed = rb.did_receive_data
    elif args.path == "parser":
        feed = rb.MessageParser("hotpath", rb.MsgType.Treadmill).receive_data
    elif args.path == "feed":
        feed = rb.MessageParser("hotpath", rb.MsgType.Treadmill).feed
    else:
        feed = peer.PeerParser(pb.SensorApp, on_message).receive_data
    for _ in range(args.passes):
        for chunk in chunks:
            feed(chunk)
    print(f"{count[0]} messages from {len(stream.frames) * args.passes} frames")
    return 0


if __name__ == "__main__":
    sys.exit(main())
