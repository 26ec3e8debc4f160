"""`python3 -m testbed serve --dir DIR [--token TOKEN]`: see testbed.serve."""

import sys

from .serve import main

if sys.argv[1:2] == ["serve"]:
    sys.exit(main(sys.argv[2:]))
print("usage: python3 -m testbed serve --dir DIR [--token TOKEN]", file=sys.stderr)
sys.exit(2)
