#!/usr/bin/python3
"""Opens N control connections at once, logs each in and keeps them idle.

Prints the seconds from the first connect to the last 230, then waits for a
line on stdin before closing everything (so the caller can measure memory).
usage: logins.py PORT USER PASS N
"""
import asyncio
import sys
import time


async def login(port, user, password):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    async def reply():
        line = await reader.readline()
        while len(line) >= 4 and line[3:4] == b"-":
            line = await reader.readline()
        return line

    greeting = await reply()
    assert greeting.startswith(b"220"), greeting
    writer.write(f"USER {user}\r\n".encode())
    answer = await reply()
    if answer.startswith(b"331"):
        writer.write(f"PASS {password}\r\n".encode())
        answer = await reply()
    assert answer.startswith(b"230"), answer
    return writer


async def main():
    port, user, password, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    start = time.monotonic()
    writers = await asyncio.gather(*(login(port, user, password) for _ in range(n)))
    print(f"{time.monotonic() - start:.3f}", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for w in writers:
        w.close()


asyncio.run(main())
