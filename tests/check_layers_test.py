#!/usr/bin/env python3
# The layering check (scripts/check_layers.py) on small trees: what it refuses, with the line it
# names, and what it lets through. Usage: python3 tests/check_layers_test.py
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "check_layers.py")

# A tree that keeps every rule: each layer uses the ones below it, the tools their libraries.
CLEAN = {
    "lib/base/text.h": '#pragma once\n#include <string>\n',
    "lib/base/text.cpp": '#include "base/text.h"\n#include "text.h"\n',
    "lib/image/voraImage.h": '#include "base/text.h"\n',
    "fwpack/main.cpp": '#include "image/voraImage.h"\n#include "base/text.h"\n#include "fwpack/list.h"\n',
    "fwpack/list.h": '#include <vector>\n',
    "blocksieve/blocksieve.cpp": '#include "base/text.h"\n#include "blocksieve/sieve.h"\n',
    "blocksieve/sieve.h": '',
    "lib/fwverify/verify.h": '#include <cstdint>\n',
    "fwverify/main.cpp": '#include "fwverify/verify.h"\n#include "base/text.h"\n',
    "tests/any_test.cpp": '#include "fwpack/list.h"\n#include "blocksieve/sieve.h"\n#include "helper.h"\n',
}

# (what, files added to or replacing CLEAN's, the faults expected: each a part of one line)
REFUSED = [
    ("a lower layer includes a higher one", {"lib/base/text.cpp": '#include "image/voraImage.h"\n'},
     ['lib/base/text.cpp:1: #include "image/voraImage.h": lib/base may not include lib/image']),
    ("the image layer includes a command", {"lib/image/voraImage.h": '\n#include "fwpack/list.h"\n'},
     ['lib/image/voraImage.h:2: #include "fwpack/list.h": lib/image may not include fwpack']),
    ("blocksieve includes the image layer", {"blocksieve/sieve.h": '#include "image/voraImage.h"\n'},
     ["blocksieve may not include lib/image"]),
    ("blocksieve includes fwpack", {"blocksieve/sieve.h": '#include <fwpack/list.h>\n'},
     ['blocksieve/sieve.h:1: #include <fwpack/list.h>: blocksieve may not include fwpack']),
    ("the verifier library includes lib/base", {"lib/fwverify/verify.h": '#include "base/text.h"\n'},
     ["lib/fwverify may not include lib/base"]),
    ("the verifier tool includes the image layer", {"fwverify/main.cpp": '#include "image/voraImage.h"\n'},
     ["fwverify may not include lib/image"]),
    ("a quoted include names nothing", {"fwpack/list.h": '#include "fwpack/gone.h"\n'},
     ['fwpack/list.h:1: #include "fwpack/gone.h" names no file of the tree']),
    ("a folder without a layer", {"lib/newlib/x.h": ""}, ["lib/newlib/x.h: its folder has no layer"]),
    ("two files include each other", {"fwpack/a.h": '#include "b.h"\n', "fwpack/b.h": '#include "fwpack/a.h"\n'},
     ["include loop: fwpack/a.h -> fwpack/b.h -> fwpack/a.h"]),
    ("a loop of three, in tests too",
     {"tests/a.h": '#include "b.h"\n', "tests/b.h": '#include "c.h"\n', "tests/c.h": '#include "a.h"\n'},
     ["include loop: tests/a.h -> tests/b.h -> tests/c.h -> tests/a.h"]),
    ("a file includes itself", {"lib/base/text.h": '#include "base/text.h"\n'},
     ["include loop: lib/base/text.h -> lib/base/text.h"]),
]


def check(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return r.returncode, r.stderr


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        status, err = check(CLEAN)
        self.assertEqual((status, err), (0, ""))

    def test_each_fault_is_refused_with_its_line(self):
        for what, changed, expected in REFUSED:
            with self.subTest(what):
                status, err = check({**CLEAN, **changed})
                self.assertEqual(status, 1, err)
                lines = err.splitlines()
                self.assertEqual(len(lines), len(expected), err)
                for part in expected:
                    self.assertTrue(any(part in line for line in lines), f"{part!r} not in:\n{err}")


if __name__ == "__main__":
    unittest.main()
