#!/usr/bin/python3
"""A stand-in for the backup engine whose backup command never ends by itself.

The repository argument after "-r" names a scenario directory. The unlock
command exits at once. The backup command:
  - forks a helper process (as restic may start ssh or rclone) that shares
    its standard streams and its process group, and writes
    "<engine pid> <helper pid>" to the file "started";
  - in both processes, takes SIGINT and SIGTERM by appending
    "<pid> <signal name>" to "signals.log" and carrying on; with a file
    "exit_on_sigint" in the directory, SIGINT ends the process with status
    130 instead, as it ends restic;
  - writes nothing and sleeps until it is killed.
"""
import os
import signal
import sys
import time


def main():
    args = sys.argv[1:]
    scenario = args[args.index("-r") + 1]
    if "unlock" in args:
        return 0
    exit_on_sigint = os.path.exists(os.path.join(scenario, "exit_on_sigint"))

    def on_signal(number, _frame):
        with open(os.path.join(scenario, "signals.log"), "a", encoding="ascii") as log:
            log.write(f"{os.getpid()} {signal.Signals(number).name}\n")
        if number == signal.SIGINT and exit_on_sigint:
            os._exit(130)

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    helper = os.fork()
    if helper != 0:
        started = os.path.join(scenario, "started")
        with open(started + ".tmp", "w", encoding="ascii") as f:
            f.write(f"{os.getpid()} {helper}\n")
        os.rename(started + ".tmp", started)
    while True:
        time.sleep(60)


if __name__ == "__main__":
    sys.exit(main())
