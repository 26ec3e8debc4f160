"""`python3 -m testbed run [-v] [-k PATTERN] MODULE...`: runs test modules
(see testbed.runner); `python3 -m testbed serve --dir DIR [--token TOKEN]`:
the demo's bed (see testbed.serve); `python3 -m testbed soak [--runs N]
[--seed S] [--jobs J]`: the seeded soak (see testbed.soak)."""

import sys

if sys.argv[1:2] == ["run"]:
    from .runner import main
    sys.exit(main(sys.argv[2:]))
if sys.argv[1:2] == ["serve"]:
    from .serve import main
    sys.exit(main(sys.argv[2:]))
if sys.argv[1:2] == ["soak"]:
    from .soak import main
    sys.exit(main(sys.argv[2:]))
print("usage: python3 -m testbed run [-v] [-k PATTERN] MODULE...\n"
      "       python3 -m testbed serve --dir DIR [--token TOKEN]\n"
      "       python3 -m testbed soak [--runs N] [--seed S] [--jobs J]", file=sys.stderr)
sys.exit(2)
