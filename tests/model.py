"""Plain-Python models of the scan and the line count, written from the rules
rather than from the implementation: every regular file is named by the
canonical form of its path relative to the canonical form of the root, with
no shortcut for entries that are not links."""

import os
import stat

OK, ROOT_NOT_FOUND, ROOT_NOT_DIRECTORY, FS_FAILURE = 0, -1, -2, -3
NOT_FOUND_ERRORS = (FileNotFoundError, NotADirectoryError)


def scan(root: bytes) -> tuple[int, list[tuple[bytes, int]]]:
    """The status and the records (name, size) in walk order, partial on failure."""
    records: list[tuple[bytes, int]] = []
    try:
        if not stat.S_ISDIR(os.stat(root).st_mode):
            return ROOT_NOT_DIRECTORY, records
    except NOT_FOUND_ERRORS:
        return ROOT_NOT_FOUND, records
    except OSError:
        return FS_FAILURE, records
    status = _walk(root, root, records)
    return status, records


def _walk(root: bytes, directory: bytes, records: list[tuple[bytes, int]]) -> int:
    try:
        entries = list(os.scandir(directory))  # listing order, like the walk
    except PermissionError:
        return OK
    except OSError:
        return FS_FAILURE
    for entry in entries:
        path = os.path.join(directory, entry.name)
        if entry.is_symlink():
            try:
                mode = os.stat(path).st_mode
            except NOT_FOUND_ERRORS:
                continue
            except OSError:
                return FS_FAILURE
            if not stat.S_ISREG(mode):
                continue  # a link to a directory is never entered
        elif entry.is_dir(follow_symlinks=False):
            status = _walk(root, path, records)
            if status != OK:
                return status
            continue
        elif not entry.is_file(follow_symlinks=False):
            continue  # fifos, sockets and devices hold no bytes to count
        name = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
        try:
            size = os.stat(path).st_size
        except OSError:
            return FS_FAILURE
        records.append((name, size))
    return OK


def line_count(data: bytes) -> int:
    """Lines as a line-by-line reader sees them: one per line feed, and one
    for bytes after the last line feed."""
    return len(data.split(b"\n")) - (1 if data.endswith(b"\n") or not data else 0)
