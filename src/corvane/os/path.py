"""``corvane.os.path``, the os.path functions that touch the disk.

``import corvane.os.path`` gives the module ``corvane.ospath`` itself:
corvane.os binds that module under this name when it is imported, before
any import of this file could run. The file exists so that type checkers,
which look for a file per module, find ``corvane.os.path``; if it is ever
run, it gives the same functions.
"""
from ..ospath import (
                      abspath,
                      exists,
                      getatime,
                      getctime,
                      getmtime,
                      getsize,
                      isdir,
                      isfile,
                      islink,
                      ismount,
                      lexists,
                      realpath,
                      samefile,
                      sameopenfile,
)

__all__ = ["abspath", "exists", "getatime", "getctime", "getmtime", "getsize", "isdir",
           "isfile", "islink", "ismount", "lexists", "realpath", "samefile", "sameopenfile"]
