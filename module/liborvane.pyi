"""Python bindings for liborvane file metadata analyzer"""

from typing import SupportsIndex

_Path = str | bytes | bytearray | None

def populate_data(arg0: _Path, /) -> int:
    """Scan directory and load metadata"""

def get_file_count() -> int:
    """Return number of loaded files"""

def get_total_bytes() -> int:
    """Return total byte size of loaded files"""

def sort_file_on_byte() -> None:
    """Sort files by size(Ascending)"""

def sort_file_on_name() -> None:
    """Sort files by name(a-z)"""

def search_file(arg0: _Path, /) -> int:
    """Search a file by name"""

def max_file() -> int:
    """Return largest file(based on size)"""

def line_count(arg0: _Path, /) -> int:
    """Count lines in a file"""

def get_file_name(arg0: SupportsIndex, /) -> str | None:
    """Returns the name of the file"""

def get_file_size(arg0: SupportsIndex, /) -> int:
    """Returns the size of the file"""

def get_files() -> list[str]:
    """Returns a list of scanned files"""
