#!/usr/bin/python3
"""A stand-in for the backup engine, for what the real one will not do on demand.

The repository argument after "-r" names a scenario directory:
  stdout.bin   bytes written to standard output by the backup command
  stderr.bin   bytes written to standard error by the backup command
  exit_code    exit status of the backup command (default 0)
  unlock_exit_code  exit status of the unlock command (default 0)
  unlock_stderr.bin bytes written to standard error by the unlock command
  delay        seconds to wait before writing anything (default 0)
  alarm        seconds after which the backup command is ended by SIGALRM, so
               that a program that stops reading cannot hold a test forever
Every call appends one JSON line to calls.jsonl in that directory: the
argument vector and the whole environment it was given.
"""
import json
import os
import signal
import sys
import time


def main():
    args = sys.argv[1:]
    scenario = args[args.index("-r") + 1]
    command = "unlock" if "unlock" in args else "backup"
    with open(os.path.join(scenario, "calls.jsonl"), "a", encoding="utf-8") as calls:
        calls.write(json.dumps({"command": command, "argv": sys.argv,
                                "env": dict(os.environ)}) + "\n")
    def read(name, default=b""):
        try:
            with open(os.path.join(scenario, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return default

    if command == "unlock":
        sys.stderr.buffer.write(read("unlock_stderr.bin"))
        sys.stderr.buffer.flush()
        return int(read("unlock_exit_code", b"0"))

    alarm = int(read("alarm", b"0"))
    if alarm:
        signal.alarm(alarm)
    delay = float(read("delay", b"0"))
    if delay:
        time.sleep(delay)
    sys.stderr.buffer.write(read("stderr.bin"))
    sys.stderr.buffer.flush()
    out = read("stdout.bin")
    for start in range(0, len(out), 65536):
        sys.stdout.buffer.write(out[start:start + 65536])
        sys.stdout.buffer.flush()
    return int(read("exit_code", b"0"))


if __name__ == "__main__":
    sys.exit(main())
