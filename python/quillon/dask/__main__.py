"""python3 -m quillon.dask: the quillon-dask command.

Its own file so that the package itself is imported under its own name, where the
workers find the functions sent to them by reference.
"""

import sys

from quillon.dask_cli import main

sys.exit(main())
