# An independent WebSocket server for interop tests: listens on 127.0.0.1 port 0,
# prints the port, sends the request path as a binary message, then echoes.
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    await ws.send(ws.path.encode())
    async for message in ws:
        await ws.send(message)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
