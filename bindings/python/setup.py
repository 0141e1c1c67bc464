"""Wheels of the binding. Without settings: a pure wheel that loads an installed
library. With TARVORPC_WHEEL_LIBRARY (the library to carry: libtarvorpc.so.0 or
tarvorpc.dll) and TARVORPC_WHEEL_PLATFORM (its wheel platform tag: linux_x86_64,
win32 or win_amd64): a platform wheel with the library inside the package."""

import os
import shutil

from setuptools import Distribution, setup

LIBRARY_NAMES = ("libtarvorpc.so.0", "tarvorpc.dll")
library = os.environ.get("TARVORPC_WHEEL_LIBRARY")
platform = os.environ.get("TARVORPC_WHEEL_PLATFORM")
here = os.path.dirname(os.path.abspath(__file__))

for name in LIBRARY_NAMES:
    stale = os.path.join(here, "tarvorpc", name)
    if os.path.exists(stale):
        os.remove(stale)
if library:
    if not platform:
        raise SystemExit("TARVORPC_WHEEL_PLATFORM must name the library's platform tag")
    name = "tarvorpc.dll" if library.endswith(".dll") else "libtarvorpc.so.0"
    shutil.copyfile(library, os.path.join(here, "tarvorpc", name))


class LibraryDistribution(Distribution):
    """A distribution that carries a compiled library installs to the platform's
    folder, not the pure-Python one."""

    def has_ext_modules(self):
        return bool(library)


def platform_wheel_command():
    """bdist_wheel tagged with the carried library's platform (any Python 3, no ABI).
    Only a platform wheel needs it: the pure wheel is setuptools' own, so that an
    install from source needs nothing but setuptools (and, before setuptools 70.1,
    the wheel package that setuptools then asks for itself)."""
    try:
        from setuptools.command.bdist_wheel import bdist_wheel  # setuptools 70.1 and later
    except ImportError:
        from wheel.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            return "py3", "none", platform

    return PlatformWheel


setup(distclass=LibraryDistribution,
      cmdclass={"bdist_wheel": platform_wheel_command()} if library else {})
