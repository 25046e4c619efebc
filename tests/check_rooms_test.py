#!/usr/bin/env python3
"""The room check: which includes and which places it refuses, on a small scratch tree."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "scripts", "check-rooms.py")

# (case, files of the tree: path -> text, problems expected in the output or [] when it passes)
CASES = [
    ("a room uses one below it",
     {"ledger/Ledger.h": '#include "events/Bus.h"\n', "events/Bus.h": ""}, []),
    ("a room uses its own header and outside ones",
     {"core/Text.cpp": '#include "core/Text.h"\n#include "host/Text.h"\n#include <string>\n',
      "core/Text.h": ""}, []),
    ("the wiring uses every room",
     {"HostRunner.cpp": '#include "broker/Bridge.h"\n#include "process/Signals.h"\n'}, []),
    ("process/ uses core/ below it",
     {"process/Signals.cpp": '#include "core/SignalsBlocked.h"\n'}, []),
    ("core/, the bottom room, uses process/",
     {"core/Message.cpp": '#include "process/Service.h"\n'},
     ['core/Message.cpp:1: includes "process/Service.h"; core/ may use only core']),
    ("a room uses one above it",
     {"events/Event.cpp": '#include "ledger/CommandLedger.h"\n'},
     ['events/Event.cpp:1: includes "ledger/CommandLedger.h"']),
    ("a platform file uses one above its room",
     {"control/posix/Server.cpp": '#include "core/Text.h"\n#include "broker/Names.h"\n'},
     ['control/posix/Server.cpp:2: includes "broker/Names.h"']),
    ("a room includes the wiring",
     {"HostRunner.h": "", "channels/Care.cpp": '#include "HostRunner.h"\n'},
     ['channels/Care.cpp:1: includes "HostRunner.h", the wiring at the top']),
    ("the wiring includes its own files without a room",
     {"HostRunner.cpp": '#include "HostRunner.h"\n#include "CheckReport.h"\n',
      "HostRunner.h": "", "CheckReport.h": ""}, []),
    ("a room includes its own header without the room",
     {"config/Reader.cpp": '#include "Reader.h"\n', "config/Reader.h": ""},
     ['config/Reader.cpp:1: includes "Reader.h" without its room ("config/Reader.h")']),
    ("a file at the top that is not the wiring",
     {"HostRunner.cpp": "", "AnswerRouter.cpp": "", "AnswerRouter.h": ""},
     ["AnswerRouter.cpp: at the top, which holds the wiring only",
      "AnswerRouter.h: at the top, which holds the wiring only"]),
    ("a folder that is no room",
     {"misc/Thing.cpp": ""}, ["misc/Thing.cpp: in misc/, which is not a room"]),
    ("a folder deep in a room",
     {"ledger/sqlite/Rows.cpp": ""}, ["ledger/sqlite/Rows.cpp: a room holds its files"]),
]


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stderr


class RoomCheck(unittest.TestCase):
    def test_cases(self):
        for case, files, expected in CASES:
            with self.subTest(case):
                code, out = run_check(files)
                self.assertEqual(code, 1 if expected else 0, out)
                for problem in expected:
                    self.assertIn(problem, out)


if __name__ == "__main__":
    unittest.main()
