#!/usr/bin/python3
"""Forwards FTP control connections to servers on this host and holds every
byte a server sends for a fixed time before passing it on to the client.

    hold_replies.py MILLISECONDS LISTEN_PORT:SERVER_PORT...

Prints "ready" once every port listens; runs until killed.

Why: curl 7.88 in passive mode, when the server's 227 reply is readable the
moment curl first looks for it, sets the data connection up without starting
it and sleeps in its poll for up to a second (see run.sh). Over TLS that hits
every server, most uploads of a run. Held for a couple of milliseconds, each
reply of each server arrives after curl has started waiting for it, so none
stalls; every server's replies are held alike, and data connections go to the
servers directly. Client-to-server bytes are not held.
"""
import asyncio
import sys
import time


async def forward(reader, writer, hold):
    """Copies reader to writer, each chunk `hold` seconds after it arrived, in order."""
    queue = asyncio.Queue()

    async def send():
        try:
            while True:
                due, chunk = await queue.get()
                if not chunk:
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                writer.write(chunk)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass

    sender = asyncio.create_task(send())
    try:
        while True:
            chunk = await reader.read(65536)
            queue.put_nowait((time.monotonic() + hold, chunk))
            if not chunk:
                break
    except (ConnectionError, OSError):
        queue.put_nowait((0, b""))
    await sender


def serve(server_port, hold):
    async def connection(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", server_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(forward(client_reader, server_writer, 0.0),
                             forward(server_reader, client_writer, hold))
        for w in (client_writer, server_writer):
            w.close()

    return connection


async def main():
    hold = float(sys.argv[1]) / 1000
    servers = []
    for pair in sys.argv[2:]:
        listen_port, server_port = (int(p) for p in pair.split(":"))
        servers.append(await asyncio.start_server(serve(server_port, hold), "127.0.0.1", listen_port))
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
