"""The catalog the binding tests' service answers from, shared by the Python and the
C# tests: `python3 catalog.py FILE` writes it to FILE and prints LONG_ADDRESS."""

import json
import sys

# One address longer than the bindings' first buffer (512 bytes), so that asking for
# it needs a second call with a larger one.
LONG_ADDRESS = "http://downloads.example/long/" + "x" * 1500 + ".bin"

CATALOG = {
    "entries": [
        {"kind": 1, "address": "http://downloads.example/kind1/client-setup.exe"},
        {"kind": 2, "number": 5, "address": "http://downloads.example/kind2/update-5.zip"},
        {"kind": 2, "number": 6, "address": LONG_ADDRESS},
        {"kind": 3, "number": 1, "address": "http://downloads.example/kind3/plugin-1.dll"},
        {"kind": 4, "number": 2, "address": "http://downloads.example/kind4/skin-2.pak"},
        {"kind": 5, "number": 3, "address": "http://downloads.example/kind5/language-3.dat"},
        {"kind": 6, "number": 4, "address": "http://downloads.example/kind6/patch-4.bin"},
        {"kind": 7, "address": "http://downloads.example/kind7/manifest.xml"},
        {"kind": 8, "text": "setup", "address": "http://downloads.example/kind8/setup.msi"},
        {"kind": 9, "text": "readme", "address": "http://downloads.example/kind9/readme.txt"},
        {"kind": 10, "text": "tools", "address": "http://downloads.example/kind10/tools.cab"},
    ]
}

if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        json.dump(CATALOG, out)
    print(LONG_ADDRESS)
