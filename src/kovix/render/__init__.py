"""Scene objects: one module per kind (panel, text, chart, ...), each a subclass of ``Kobj``."""
