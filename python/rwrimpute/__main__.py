"""`python -m rwrimpute`: the command line."""

from .cli import main

raise SystemExit(main())
