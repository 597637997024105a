"""kovix: client library of a real-time 3D visualisation engine for machine-learning work.

.. include:: ../../docs/concepts.md
"""

from kovix.context import Context
from kovix.version import __version__

__all__ = ["Context", "__version__"]
