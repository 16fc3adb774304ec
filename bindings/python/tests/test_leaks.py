"""Nothing of the library outlives a script that released it all: objects, sinks,
host objects, handler cycles, parked exceptions."""

import os
import subprocess
import sys

import korvex

SCENARIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "leak_scenario.py")


def test_everything_released_lets_the_library_unload():
    done = subprocess.run([sys.executable, SCENARIO], capture_output=True, text=True,
                          timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    facts = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    assert facts == {
        "started before": "False",
        "raised": "True",
        "alive while used": str(korvex.S_FALSE),
        "worker finished": "True",
        "unload after": str(korvex.S_OK),
    }
