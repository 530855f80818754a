"""An archive handler for a mod manager, over `import qba`.

Mod managers register a handler per archive format with a few calls: list the archive's folder
tree (readDir), extract one file (extractFile) or everything (extractAll), and build an archive
(create, addFile, write). This one handles QBA archives; a write keeps the layout of the archive it
started from (names, order, unknown words) and changes only what was added.

    handler = QbaHandler()
    handler.open("game.qba")
    handler.readDir("TEXT")                  # ["MENU.TXT", ...]
    handler.extractFile("TEXT/MENU.TXT", "/tmp/MENU.TXT")
    handler.create("game.qba")               # start from the archive itself
    handler.addFile("TEXT/MENU.TXT", "/mods/menu.txt")
    handler.write("game-modded.qba")
"""
import os
import shutil
from typing import Dict, List, Optional, Union

import qba


class QbaHandler:
    def __init__(self) -> None:
        self._archive: Optional[qba.Archive] = None
        self._base: Optional[str] = None
        self._added: Dict[str, Union[str, bytes]] = {}

    # --- reading
    def open(self, path: str) -> None:
        self.close()
        self._archive = qba.open(path)

    def close(self) -> None:
        if self._archive is not None:
            self._archive.close()
            self._archive = None

    def readDir(self, folder: str = "") -> List[str]:
        """The names directly inside `folder` ("" for the top), folders with a trailing "/"."""
        prefix = folder.strip("/") + "/" if folder.strip("/") else ""
        found = set()
        for entry in self._open():
            if entry.path is None or not entry.path.startswith(prefix):
                continue
            rest = entry.path[len(prefix):]
            found.add(rest.split("/", 1)[0] + ("/" if "/" in rest else ""))
        return sorted(found)

    def extractFile(self, name: str, destination: str) -> None:
        """Writes one entry's bytes to the file `destination`, streamed."""
        os.makedirs(os.path.dirname(os.path.abspath(destination)), exist_ok=True)
        with self._open().open(name) as source, open(destination + ".part", "wb") as target:
            shutil.copyfileobj(source, target, 1 << 20)
        os.replace(destination + ".part", destination)

    def extractAll(self, folder: str, progress=None) -> qba.ExtractResult:
        """Everything into folder/__NAME/, as `qba extract -C folder` does."""
        return self._open().extract(folder, progress=progress)

    # --- writing
    def create(self, base: str) -> None:
        """Starts a new archive from `base`, whose layout the result keeps."""
        self._base = base
        self._added = {}

    def addFile(self, name: str, source: Union[str, bytes]) -> None:
        """Adds or replaces the entry `name` ("TEXT/MENU.TXT") with a file's contents or bytes."""
        self._added[name] = source

    def write(self, output: str) -> qba.WriteResult:
        if self._base is None:
            raise qba.Error("bad-argument", "create() names the archive to start from")
        return qba.update(self._base, files=self._added, out=output)

    def _open(self) -> qba.Archive:
        if self._archive is None:
            raise qba.Error("closed", "no archive is open")
        return self._archive
