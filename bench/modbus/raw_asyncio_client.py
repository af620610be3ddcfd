"""Anchor of the Modbus client benchmark: a raw asyncio MBAP client that keeps `depth` reads of one holding
register in flight against a Modbus server on 127.0.0.1 and prints the requests per second it reached."""

import asyncio
import struct
import sys
import time


async def main(port, depth, total):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    def frame(tid):
        return struct.pack(">HHHBBHH", tid, 0, 6, 1, 3, 0, 1)

    sent = 0
    for tid in range(min(depth, total)):
        writer.write(frame(tid))
        sent += 1
    start = time.perf_counter()
    received = 0
    while received < total:
        header = await reader.readexactly(7)
        tid, _, length, _ = struct.unpack(">HHHB", header)
        await reader.readexactly(length - 1)
        received += 1
        if sent < total:
            writer.write(frame(tid))
            sent += 1
    elapsed = time.perf_counter() - start
    writer.close()
    print(f"{total / elapsed:.1f}")


asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
