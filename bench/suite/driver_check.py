#!/usr/bin/env python3
"""Checks the engine driver against the scripted server: answers decoded and
written in list order even when the first one comes last, a failure in its
place, and the exit status that tells a run with failures from a good one.

    driver_check.py DRIVER SCRIPTED_SERVER.py
"""

import json
import os
import subprocess
import sys
import tempfile

SCRIPT = {
    "routes": [
        {"path": "/late", "response": {"delay": 0.3, "json": {"first": True}}},
        {"method": "POST", "path": "/echo", "response": {"echo": True}},
        {"path": "/text", "response": {"json": {"name": "caf\u00e9", "n": 2.5}}},
    ]
}


def main():
    driver, server_script = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as folder:
        script_path = os.path.join(folder, "script.json")
        with open(script_path, "w") as f:
            json.dump(SCRIPT, f)
        # The server exits by itself when its stdin closes with this process.
        server = subprocess.Popen(
            [sys.executable, server_script, "--script", script_path,
             "--lifetime", "60"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            port = int(server.stdout.readline().split()[1])
            base = f"http://127.0.0.1:{port}"
            requests_path = os.path.join(folder, "requests.tsv")
            with open(requests_path, "w") as f:
                f.write(f"GET\t{base}/late\t\n")
                f.write(f'POST\t{base}/echo\t{{"b":2,"a":[1,true,null]}}\n')
                f.write(f"GET\t{base}/text?x=1\t\n")
                f.write(f"GET\t{base}/missing\t\n")
            output_path = os.path.join(folder, "result.json")
            done = subprocess.run(
                [driver, "--limit", "2", "--requests", requests_path,
                 "--output", output_path], timeout=60)
            with open(output_path, encoding="utf-8") as f:
                text = f.read()
        finally:
            server.stdin.close()
            server.wait(timeout=30)

    expected = [
        {"first": True},
        {"a": [1, True, None], "b": 2},
        {"n": 2.5, "name": "caf\u00e9"},
        {"failure": "404 Not Found"},
    ]
    problems = []
    if done.returncode != 1:
        problems.append(f"exit status {done.returncode}, expected 1")
    if json.loads(text) != expected:
        problems.append(f"results {text!r}")
    if not text.startswith('[\n\t{\n\t\t"first": true\n\t},\n\t{\n\t\t"a": ['):
        problems.append(f"not indented one tab a level: {text[:40]!r}")
    if problems:
        sys.exit("\n".join(problems))


if __name__ == "__main__":
    main()
