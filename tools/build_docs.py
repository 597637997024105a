"""Build the HTML API reference of kovix into build/docs (``make docs``); any warning fails the build."""

from __future__ import annotations

import logging
import os
import pkgutil
import sys
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]


def _is_public(name: str) -> bool:
    parts = name.split(".")
    return not any(part.startswith("_") for part in parts) and not parts[-1].endswith("_pb2")


def module_specs() -> list[str]:
    """pdoc module specs covering every public module once: private and generated modules are left out.

    pdoc walks a package's submodules itself unless the package's ``__all__`` hides them, so a module
    is named only when no package named before already brings it.
    """
    from pdoc.extract import walk_specs

    import kovix

    names = ["kovix"] + [info.name for info in pkgutil.walk_packages(kovix.__path__, "kovix.")]
    specs: list[str] = []
    covered: set[str] = set()
    for name in sorted(n for n in names if _is_public(n)):
        if name not in covered:
            specs.append(name)
            covered.update(walk_specs([name]))
    hidden = sorted(n for n in covered if not _is_public(n))
    return specs + [f"!{name}" for name in hidden]


def main(out_dir: str = str(REPO / "build" / "docs")) -> int:
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
    import pdoc
    import pdoc.render

    pdoc.render.configure(docformat="google", footer_text="kovix", show_source=False)
    messages: list[str] = []

    class Collect(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            messages.append(record.getMessage())

    logging.getLogger("pdoc").addHandler(Collect(logging.WARNING))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pdoc.pdoc(*module_specs(), output_directory=Path(out_dir))
    # Only pdoc's own findings count: frameworks warn about themselves when they are imported.
    messages += [str(w.message) for w in caught if "pdoc" in w.filename]
    for message in messages:
        print(f"docs warning: {message}", file=sys.stderr)
    if messages:
        return 1
    print(f"API reference written to {out_dir}/index.html")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
