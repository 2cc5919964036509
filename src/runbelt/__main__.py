"""`python -m runbelt`: the same as the `runbelt` command."""

from runbelt.cli import main

raise SystemExit(main())
