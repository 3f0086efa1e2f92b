"""How to install an optional extra of the package (``bpe``, ``plot``):
what the messages of a missing extra say."""

from __future__ import annotations

import sys
from importlib import metadata

DISTRIBUTION = "tarn-native-step"


def extra_requirements(extra: str) -> list[str]:
    """The requirements the installed package lists for ``extra``, or an
    empty list when its metadata is not at hand (running from the sources)."""
    try:
        listed = metadata.requires(DISTRIBUTION) or []
    except metadata.PackageNotFoundError:
        return []
    out = []
    for line in listed:
        requirement, _, marker = line.partition(";")
        if marker.replace("'", '"').split() == ["extra", "==", f'"{extra}"']:
            out.append(requirement.strip())
    return out


def install_hint(extra: str) -> str:
    """One line saying how to install ``extra`` into the running environment
    without building the package again, and how set-up does it in a checkout."""
    needs = extra_requirements(extra)
    what = " ".join(f"'{r}'" for r in needs) if needs else f"'{DISTRIBUTION}[{extra}]'"
    return (f"{sys.executable} -m pip install {what} (the {extra} extra; in a checkout, "
            f"TARN_EXTRAS={extra} scripts/setup.sh installs it without a rebuild)")
