#!/usr/bin/env python3
"""Directs Kelvaro's avatar from Python: she smiles, looks to the left, nods, and is let go.

    python3 drive_avatar.py [PORT]        (Kelvaro's port, 8765 by default)

It needs the websockets package: `apt install python3-websockets` on Debian, or
`pip install websockets`. It prints each step as it starts it.
"""

import asyncio
import json
import math
import sys

import websockets


async def send(ws, message):
    await ws.send(json.dumps(message))


async def keep_sending(ws, message, seconds):
    """Sends a message every quarter of a second for a while: a gaze or a parameter value is let
    go a second after it was last sent."""
    for _ in range(round(seconds * 4)):
        await send(ws, message)
        await asyncio.sleep(0.25)


async def read_frames(ws):
    """Reads the frames Kelvaro streams to every client, as a viewer would show them."""
    async for _ in ws:
        pass


async def direct(ws):
    print("Smiling", flush=True)
    await send(ws, {"type": "expression", "name": "Smile"})
    await asyncio.sleep(1)  # the expression fades in over half a second

    print("Looking left", flush=True)
    await keep_sending(ws, {"type": "look_at", "x": -0.8, "y": 0}, seconds=2)

    print("Nodding", flush=True)
    for step in range(31):  # two nods in a second: the head down and up again, twice
        angle = -12 * (1 - math.cos(4 * math.pi * step / 30))  # 0 to -24 and back
        await send(ws, {"type": "parameter", "id": "ParamAngleY", "value": angle})
        await asyncio.sleep(1 / 30)

    print("Letting go", flush=True)
    await send(ws, {"type": "expression", "name": None})
    await send(ws, {"type": "look_at", "x": None, "y": None})
    # ParamAngleY eases back into her own animation by itself, a second after its last value.


async def main(port):
    try:
        ws = await websockets.connect(f"ws://localhost:{port}")
    except OSError:
        sys.exit(f"Kelvaro is not running on localhost:{port} (start it with: make run)")
    try:
        await ws.recv()  # the first frame: her model is loaded, and she takes directions
        frames = asyncio.create_task(read_frames(ws))
        await direct(ws)
        frames.cancel()
    finally:
        await ws.close()


asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 8765))
