#!/usr/bin/env python3
"""Plays the browser for one native-messaging exchange with the host.

Starts the host with a chrome-extension origin, writes framed requests to its
standard input (4-byte native-order length, then the JSON body), prints every
framed answer it reads back, then closes the channel and reports how the host
ended. When run as root the host is started as an unprivileged user, because
the host refuses to run as root.

  scripts/nm-driver.py HOST [--origin ORIGIN] [--request JSON ...]
"""
import argparse
import json
import os
import pwd
import select
import struct
import subprocess
import sys
import time


def frame(body: bytes) -> bytes:
    return struct.pack("=I", len(body)) + body


def read_frames(stream, deadline):
    """Reads frames from `stream` until end of file or the deadline."""
    buffer = b""
    fd = stream.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        buffer += chunk
        while len(buffer) >= 4:
            (length,) = struct.unpack("=I", buffer[:4])
            if len(buffer) < 4 + length:
                break
            yield buffer[4:4 + length]
            buffer = buffer[4 + length:]
    if buffer:
        yield None  # bytes that are not a whole frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host")
    parser.add_argument("--origin", default="chrome-extension://abcdefghijklmnopabcdefghijklmnop/")
    parser.add_argument("--request", action="append", default=None,
                        help="extension message (JSON); default: one policy fetch")
    parser.add_argument("--wait", type=float, default=8.0, help="seconds to wait for answers")
    args = parser.parse_args()

    requests = args.request or [json.dumps({"text": json.dumps({"cmd": "policyfetch", "version": 1})})]
    kwargs = {}
    env = {"PATH": "/usr/bin:/bin"}
    if os.getuid() == 0:
        nobody = pwd.getpwnam("nobody")
        kwargs = {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
        env["HOME"] = "/tmp/korvane-demo-home"
        os.makedirs(env["HOME"], exist_ok=True)
        os.chown(env["HOME"], nobody.pw_uid, nobody.pw_gid)
    else:
        env["HOME"] = os.environ.get("HOME", "/tmp")

    host = subprocess.Popen([args.host, args.origin], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kwargs)
    for body in requests:
        print(f"--> {body}")
        try:
            host.stdin.write(frame(body.encode()))
            host.stdin.flush()
        except BrokenPipeError:
            print("    (the host closed its input)")
            break

    answers = 0
    for answer in read_frames(host.stdout, time.monotonic() + args.wait):
        if answer is None:
            print("<-- (bytes that are not a whole frame)")
        else:
            answers += 1
            print(f"<-- {answer.decode(errors='replace')}")
    if answers == 0:
        print("<-- (no answer)")
    try:
        host.stdin.close()
    except BrokenPipeError:
        pass
    status = host.wait(timeout=15)
    err = host.stderr.read().decode(errors="replace")
    print(f"host exit status: {status}")
    print("host standard error (its log echo):")
    for line in err.splitlines():
        print(f"    {line}")
    log_dir = os.path.join(env["HOME"], ".local/share/com.korvane.korvane")
    if os.path.isdir(log_dir):
        print(f"log files in {log_dir}: {sorted(os.listdir(log_dir))}")


if __name__ == "__main__":
    sys.exit(main())
