#!/usr/bin/env python3
"""A TCP proxy that holds every byte back for a fixed time in each direction.

    delay_proxy.py LISTEN_PORT_FILE TARGET_HOST TARGET_PORT DELAY_MS

Listens on 127.0.0.1 at a free port (written to LISTEN_PORT_FILE once it
listens) and forwards each connection to TARGET_HOST:TARGET_PORT. What
arrives from either side is passed on DELAY_MS later, in order, with no
bound on the bandwidth: a link of that latency, so that a round trip
through it takes twice DELAY_MS more than without it. Runs until killed.
"""
import asyncio
import os
import socket
import sys
import time


async def pump(reader, writer, delay):
    # Each piece is stamped as it arrives and written once its time has
    # come; pieces that arrive meanwhile queue behind it, so the delay holds
    # for every byte without slowing the stream.
    queue = asyncio.Queue()

    async def take():
        try:
            while True:
                data = await reader.read(1 << 20)
                queue.put_nowait((time.monotonic() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            queue.put_nowait((time.monotonic() + delay, b""))

    taker = asyncio.ensure_future(take())
    try:
        while True:
            due, data = await queue.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        taker.cancel()
        try:
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            pass


def nodelay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def main():
    port_file, host, port, delay_ms = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    delay = delay_ms / 1000.0

    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(host, port)
        except OSError:
            client_writer.close()
            return
        nodelay(client_writer)
        nodelay(server_writer)
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    listening = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{listening}\n")
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
