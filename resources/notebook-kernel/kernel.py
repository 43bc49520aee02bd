#!/usr/bin/env python3
"""Sorvanel's on-device notebook.

Serves the notebook page and its small JSON API over HTTP on 127.0.0.1, port SV_NB_PORT
(8799 when unset). Cells run in a worker process of their own (this script started with
"--worker"), which keeps one namespace across cells until the user restarts it; a running cell
is interrupted with SIGINT to that worker, and the worker dies with this process.

Only the program's notebook window can run code: every /api/ request must carry the token of
this run, which the program hands to this process alone in SV_NB_TOKEN and to its window in the
address's fragment (never sent to a server); the page this process serves does not hold it, so a
local process that fetches the page learns nothing. Without SV_NB_TOKEN the kernel does not
start. Requests whose Host is not a loopback name, or whose Origin is another site, are refused,
so neither a foreign page in the user's browser nor a DNS-rebound name reaches the kernel.

Notebooks are saved to and opened from the user's documents folder as standard .ipynb files.
"""

import ast
import base64
import builtins
import contextlib
import hmac
import http.server
import importlib
import io
import json
import linecache
import os
import queue
import re
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tokenize
import traceback
from pathlib import Path

PACKAGES = ("numpy", "pandas", "matplotlib")
HOST = "127.0.0.1"
DEFAULT_PORT = 8799
KERNEL_FILE = os.path.abspath(__file__)
PAGE_DIR = Path(KERNEL_FILE).parent / "page"
MAX_BODY = 64 * 1024 * 1024
NAME_LIMIT = 200
OUTPUT_TYPES = ("stream", "execute_result", "display_data", "error")
CELL_TYPES = ("code", "markdown", "raw")
TOKEN_VARIABLE = "SV_NB_TOKEN"
TOKEN_MIN_LENGTH = 32
# What one cell keeps of its printed text and displayed data, in characters: a runaway loop
# cannot fill the memory of the worker, the kernel or the page.
OUTPUT_LIMIT = 2_000_000
# How often printed text of a running cell is sent on to its page, in seconds.
LIVE_INTERVAL = 0.1
NO_INPUT = (
    "input() cannot ask for text here: the notebook takes no typed input. "
    "Put the value in the cell instead, for example name = 'Ada'."
)


def log(message):
    print(f"[notebook] {message}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The worker: runs cells in one namespace and answers on a pipe, one JSON line per request.
# ---------------------------------------------------------------------------------------------


class _Interruptible:
    """SIGINT interrupts a running cell and is ignored between cells."""

    def __init__(self):
        self.running = False
        signal.signal(signal.SIGINT, self._on_signal)

    def _on_signal(self, signum, frame):
        if self.running:
            raise KeyboardInterrupt


class CellOutputs:
    """A cell's outputs in the order they come, collected in linear time and up to a limit.

    Printed text goes into a buffer per run of one stream, so many small writes cost no more
    than one large one. Past the limit, printed text and displayed data are dropped and the
    cell's outputs end with a line that says so; the cell itself runs on.
    """

    def __init__(self, limit=OUTPUT_LIMIT, live=None):
        self._items = []  # outputs; a stream output holds a StringIO until finish()
        self._room = limit
        self._limit = limit
        self._truncated = False
        self._live = live  # gets what is kept as it comes (a LiveOutputs), or None

    def write(self, name, text):
        if self._truncated:
            return
        if len(text) > self._room:
            text = text[: self._room]
            self._truncated = True
        self._room -= len(text)
        last = self._items[-1] if self._items else None
        if not (last and last["output_type"] == "stream" and last["name"] == name):
            last = {"output_type": "stream", "name": name, "text": io.StringIO()}
            self._items.append(last)
        last["text"].write(text)
        if self._live:
            self._live.write(name, text)

    def add(self, output):
        """A display or result output, kept when its data fits."""
        size = sum(len(value) for value in output.get("data", {}).values() if isinstance(value, str))
        if self._truncated or size > self._room:
            self._truncated = True
            return
        self._room -= size
        self._items.append(output)
        if self._live:
            self._live.add(output)

    def add_error(self, output):
        """An error is always kept, whatever came before it."""
        self._items.append(output)
        if self._live:
            self._live.add(output)

    def finish(self):
        outputs = []
        for item in self._items:
            if item["output_type"] == "stream":
                text = item["text"].getvalue()
                if not text:
                    continue
                item = dict(item, text=text)
            outputs.append(item)
        if self._truncated:
            note = (
                f"Output limit reached: this cell's output passed {self._limit:,} characters. "
                "The rest was not kept; the cell ran to its end.\n"
            )
            outputs.append({"output_type": "stream", "name": "stderr", "text": note})
        return outputs


class LiveOutputs:
    """Sends a running cell's outputs on as they come, so its page shows them before it ends.

    Printed text is gathered and sent at most every LIVE_INTERVAL seconds: a loop that prints
    a million short lines sends a few dozen messages, not a million. Other outputs are sent
    at once, after the text printed before them. Only a thread of its own sends: an interrupt
    that stops the cell's code never falls in the middle of a message.
    """

    def __init__(self, send, interval=LIVE_INTERVAL):
        self._send = send
        self._interval = interval
        self._changed = threading.Condition()
        self._pending = []  # outputs not sent yet; printed text as [name, text] runs
        self._urgent = False  # an output other than text waits: send without waiting
        self._closed = False
        self._thread = threading.Thread(target=self._sender, daemon=True)
        self._thread.start()

    def write(self, name, text):
        with self._changed:
            last = self._pending[-1] if self._pending else None
            if isinstance(last, list) and last[0] == name:
                last[1] += text
            else:
                self._pending.append([name, text])

    def add(self, output):
        with self._changed:
            self._pending.append(output)
            self._urgent = True
            self._changed.notify()

    def close(self):
        """Sends what is left; nothing is sent after this returns."""
        with self._changed:
            self._closed = True
            self._changed.notify()
        self._thread.join()

    def _sender(self):
        while True:
            with self._changed:
                if not (self._urgent or self._closed):
                    self._changed.wait(self._interval)
                pending, self._pending, self._urgent = self._pending, [], False
                closed = self._closed
            for item in pending:
                if isinstance(item, list):
                    item = {"output_type": "stream", "name": item[0], "text": item[1]}
                self._send({"output": item})
            if closed:
                return


class _StreamCapture(io.TextIOBase):
    """Sends printed text of one stream (stdout or stderr) to the cell's outputs."""

    encoding = "utf-8"

    def __init__(self, name, outputs):
        self.name = name
        self.outputs = outputs

    def writable(self):
        return True

    def write(self, text):
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        if text:
            self.outputs.write(self.name, text)
        return len(text)


def exit_with_parent():
    """Ends this process as soon as the process that started it has ended.

    The program stops the kernel by killing its process group; should the program itself be
    killed, the kernel and its worker notice that their parent is gone and end as well.
    """
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(1)

    threading.Thread(target=watch, daemon=True).start()


def probe_packages():
    """The version of each data package that imports, or None for one that does not."""
    found = {}
    for name in PACKAGES:
        try:
            module = importlib.import_module(name)
            found[name] = str(getattr(module, "__version__", ""))
        except Exception:
            found[name] = None
    return found


def _error_output(error):
    """An error output whose traceback shows the cell's frames, not this script's.

    A cell that does not compile raises from the kernel's own compile step; that error carries
    no frames at all (see _compile), so only the cell's line and the caret remain."""
    report = traceback.TracebackException.from_exception(error)
    report.stack = traceback.StackSummary.from_list(
        [frame for frame in report.stack if os.path.abspath(frame.filename) != KERNEL_FILE]
    )
    lines = list(report.format())
    return {
        "output_type": "error",
        "ename": type(error).__name__,
        "evalue": str(error),
        "traceback": [line.rstrip("\n") for line in lines],
    }


def _is_figure(value):
    return type(value).__module__.startswith("matplotlib.") and hasattr(value, "savefig")


def _figure_output(figure):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", bbox_inches="tight", dpi=100)
    return {
        "output_type": "display_data",
        "data": {"image/png": base64.b64encode(buffer.getvalue()).decode("ascii"), "text/plain": repr(figure)},
        "metadata": {},
    }


def _open_figures():
    """Every figure pyplot holds, as image outputs; pyplot lets go of them afterwards."""
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is None:
        return []
    outputs = [_figure_output(pyplot.figure(number)) for number in pyplot.get_fignums()]
    pyplot.close("all")
    return outputs


def _rich_data(value):
    """The data of a value's rich output: its text, and its HTML when it has one."""
    data = {"text/plain": repr(value)}
    to_html = getattr(value, "_repr_html_", None)
    if callable(to_html) and not isinstance(value, type):
        html = to_html()
        if isinstance(html, str):
            data["text/html"] = html
    return data


def _pyplot_figure(value):
    """pyplot when it holds the figure (it draws its figures at the end of the cell), else None."""
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None and getattr(value, "number", None) in pyplot.get_fignums():
        return pyplot
    return None


def _show(value, outputs, count=None):
    """Adds a value's rich output: a figure as an image, anything else as text and HTML.

    As the cell's value (with its count) a figure that pyplot holds is left to the end of the
    cell; shown with display() it is drawn now and pyplot lets go of it, so it is not drawn twice.
    """
    if _is_figure(value):
        pyplot = _pyplot_figure(value)
        if pyplot is None:
            outputs.add(_figure_output(value))
        elif count is None:
            outputs.add(_figure_output(value))
            pyplot.close(value)
    elif count is None:
        outputs.add({"output_type": "display_data", "data": _rich_data(value), "metadata": {}})
    else:
        outputs.add({"output_type": "execute_result", "execution_count": count, "data": _rich_data(value), "metadata": {}})


def _ends_in_semicolon(code):
    """True when the cell's last token (comments aside) is ";": its value is not shown."""
    last = None
    with contextlib.suppress(tokenize.TokenError, SyntaxError):
        for token in tokenize.generate_tokens(io.StringIO(code).readline):
            if token.type not in (tokenize.COMMENT, tokenize.NL, tokenize.NEWLINE, tokenize.INDENT,
                                  tokenize.DEDENT, tokenize.ENDMARKER):
                last = token
    return last is not None and last.type == tokenize.OP and last.string == ";"


def _compile(code, filename):
    """The cell's statements and its last expression (None when it shows no value).

    A syntax error is raised without frames: they would be the kernel's and Python's own.
    """
    try:
        tree = ast.parse(code, filename, "exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr) and not _ends_in_semicolon(code):
            last = compile(ast.Expression(tree.body.pop().value), filename, "eval")
        return compile(tree, filename, "exec"), last
    except SyntaxError as error:
        raise error.with_traceback(None) from None


def run_cell(code, count, namespace, interruptible, outputs):
    """Runs one cell, adding its notebook outputs to `outputs` (a CellOutputs)."""
    filename = f"<cell {count}>"
    # Tracebacks show the lines of the cell; an entry without a modification time stays cached.
    linecache.cache[filename] = (len(code), None, code.splitlines(True), filename)
    try:
        try:
            with contextlib.redirect_stdout(_StreamCapture("stdout", outputs)), contextlib.redirect_stderr(
                _StreamCapture("stderr", outputs)
            ):
                statements, last = _compile(code, filename)
                interruptible.running = True
                try:
                    exec(statements, namespace)
                    value = None if last is None else eval(last, namespace)
                finally:
                    interruptible.running = False
                if value is not None:
                    namespace["_"] = value
                    _show(value, outputs, count)
        except BaseException as error:  # the user's code may raise anything, SystemExit included
            outputs.add_error(_error_output(error))
        for output in _open_figures():
            outputs.add(output)
    except BaseException as error:  # drawing a figure failed
        outputs.add_error(_error_output(error))
    return outputs.finish()


class Cells:
    """The worker's side of the notebook: one namespace, and what notebooks provide in it."""

    def __init__(self, interruptible):
        self.interruptible = interruptible
        self.namespace = {"__name__": "__main__", "__builtins__": builtins}
        self.outputs = CellOutputs()
        # As in other notebooks, display() and input() are built in, for imported code too.
        builtins.display = self.display
        builtins.input = _no_input

    def display(self, *values, **options):
        """Shows each value as a cell's value is shown, at this point of the cell's output.
        The keyword options of other notebooks' display() are accepted and change nothing."""
        for value in values:
            _show(value, self.outputs)

    def run(self, code, count, send):
        """Runs a cell; `send` gets each output message while it runs."""
        live = LiveOutputs(send)
        self.outputs = CellOutputs(live=live)
        try:
            return run_cell(code, count, self.namespace, self.interruptible, self.outputs)
        finally:
            live.close()


def _no_input(prompt=""):
    raise EOFError(NO_INPUT)


def worker_main(requests_fd, answers_fd):
    exit_with_parent()
    cells = Cells(_Interruptible())
    answers = os.fdopen(answers_fd, "w", encoding="utf-8")
    writing = threading.Lock()  # live outputs come from a thread of their own

    def answer(message):
        with writing:
            answers.write(json.dumps(message) + "\n")
            answers.flush()

    answer({"packages": probe_packages()})
    with os.fdopen(requests_fd, "r", encoding="utf-8") as requests:
        for line in requests:
            request = json.loads(line)
            answer({"outputs": cells.run(request["code"], request["count"], answer)})


# ---------------------------------------------------------------------------------------------
# The kernel: owns the worker, restarts it, interrupts it.
# ---------------------------------------------------------------------------------------------


class Worker:
    """One worker process and the reader of its answers."""

    def __init__(self):
        requests_read, requests_write = os.pipe()
        answers_read, answers_write = os.pipe()
        env = dict(os.environ, MPLBACKEND="Agg")  # figures are drawn to images, never to windows
        self.process = subprocess.Popen(
            [sys.executable, KERNEL_FILE, "--worker", str(requests_read), str(answers_write)],
            pass_fds=(requests_read, answers_write),
            stdin=subprocess.DEVNULL,
            env=env,
        )
        os.close(requests_read)
        os.close(answers_write)
        self.requests = os.fdopen(requests_write, "w", encoding="utf-8")
        self.answers = queue.Queue()
        self.packages = None
        self.packages_known = threading.Event()
        self.count = 0
        self.busy = False
        threading.Thread(target=self._read, args=(answers_read,), daemon=True).start()

    def _read(self, fd):
        with os.fdopen(fd, "r", encoding="utf-8") as answers:
            for line in answers:
                message = json.loads(line)
                if "packages" in message:
                    self.packages = message["packages"]
                    self.packages_known.set()
                else:
                    self.answers.put(message)
        self.packages_known.set()
        self.answers.put(None)

    def run(self, code, on_output):
        """The cell's outputs, or None when the worker is gone. `on_output` gets each output
        while the cell runs."""
        self.count += 1
        try:
            self.requests.write(json.dumps({"code": code, "count": self.count}) + "\n")
            self.requests.flush()
        except (BrokenPipeError, ValueError):
            return None
        while True:
            answer = self.answers.get()
            if answer is None:
                self.answers.put(None)  # later runs find the worker gone as well
                return None
            if "outputs" in answer:
                return answer["outputs"]
            on_output(answer["output"])

    def stop(self):
        with contextlib.suppress(ProcessLookupError):
            self.process.kill()
        with contextlib.suppress(Exception):
            self.requests.close()
        threading.Thread(target=self.process.wait, daemon=True).start()


class Kernel:
    def __init__(self):
        self._lock = threading.Lock()  # guards the worker swap
        self._run_lock = threading.Lock()  # one cell at a time; later ones wait their turn
        # The worker starts with the first request that needs it (the page asks for the status
        # as it opens): its imports of the data packages take about a CPU-second, which the
        # program's start-up should not pay for a notebook that may never be opened.
        self._worker = None

    def worker(self):
        """The worker, started when there is none yet."""
        with self._lock:
            if self._worker is None:
                self._worker = Worker()
            return self._worker

    def _started_worker(self):
        """The worker if one has started, else None."""
        with self._lock:
            return self._worker

    def run(self, code, on_output=lambda output: None):
        """Runs a cell: its count and outputs; `on_output` gets each output as it comes."""
        with self._run_lock:
            worker = self.worker()
            worker.busy = True
            try:
                outputs = worker.run(code, on_output)
            finally:
                worker.busy = False
            if outputs is not None:
                return {"execution_count": worker.count, "outputs": outputs}
            with self._lock:
                replaced = self._worker is not worker
                if not replaced:
                    self._worker = Worker()
            worker.stop()
            if replaced:
                text = "The kernel was restarted while this cell ran; its variables are gone."
            else:
                text = "Python stopped while running this cell. It has been started again; its variables are gone."
            return {
                "execution_count": worker.count,
                "outputs": [{"output_type": "error", "ename": "KernelRestarted", "evalue": text, "traceback": [text]}],
            }

    def interrupt(self):
        worker = self._started_worker()
        if worker is None or not worker.busy:
            return False
        with contextlib.suppress(ProcessLookupError):
            worker.process.send_signal(signal.SIGINT)
        return True

    def restart(self):
        with self._lock:
            old, self._worker = self._worker, Worker()
        if old is not None:
            old.stop()

    def status(self):
        worker = self.worker()
        return {"packages": worker.packages, "busy": worker.busy}

    def stop(self):
        worker = self._started_worker()
        if worker is not None:
            worker.stop()


# ---------------------------------------------------------------------------------------------
# Notebook files: standard .ipynb (nbformat 4) in the user's documents folder.
# ---------------------------------------------------------------------------------------------


class RequestError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def documents_folder():
    """The user's documents folder as the desktop names it, else ~/Documents."""
    home = Path.home()
    config = Path(os.environ.get("XDG_CONFIG_HOME") or home / ".config")
    with contextlib.suppress(OSError):
        for line in (config / "user-dirs.dirs").read_text(encoding="utf-8").splitlines():
            match = re.fullmatch(r'\s*XDG_DOCUMENTS_DIR="(.*)"\s*', line)
            if match:
                value = match.group(1).replace("$HOME", str(home))
                if os.path.isabs(value) and os.path.normpath(value) != str(home):
                    return Path(value)
    return home / "Documents"


def notebook_path(folder, name):
    """The file of a notebook name given by the page: a plain file name inside the folder."""
    if not isinstance(name, str):
        raise RequestError(400, "Give the notebook a name.")
    name = name.strip()
    if not name.lower().endswith(".ipynb"):
        name += ".ipynb"
    stem = name[: -len(".ipynb")]
    if not stem.strip():
        raise RequestError(400, "Give the notebook a name.")
    if "/" in name or "\\" in name or "\0" in name or name.startswith("."):
        raise RequestError(400, "A notebook name cannot contain slashes or start with a dot.")
    if len(name) > NAME_LIMIT:
        raise RequestError(400, "That notebook name is too long.")
    return folder / name


def _text(value):
    """nbformat's multi-line text: a string or a list of strings."""
    if isinstance(value, list):
        return "".join(part for part in value if isinstance(part, str))
    return value if isinstance(value, str) else ""


def _lines(text):
    return text.splitlines(True)


def _is_json_mime(mime):
    return mime == "application/json" or (mime.startswith("application/") and mime.endswith("+json"))


# Besides text/*, the data types that nbformat writes as lists of lines.
_LINE_MIMES = ("application/javascript", "image/svg+xml")


def _bundle(data, for_file):
    """A mime bundle (an output's data, an attachment) with every type it holds.

    JSON types keep their value as it is; text is written to the file as a list of lines and
    given to the page as one string, as nbformat writes and reads it; anything else is kept.
    """
    if not isinstance(data, dict):
        return {}
    bundle = {}
    for mime, value in data.items():
        if not isinstance(mime, str):
            continue
        if _is_json_mime(mime):
            bundle[mime] = value
        elif for_file and isinstance(value, str) and (mime.startswith("text/") or mime in _LINE_MIMES):
            bundle[mime] = _lines(value)
        elif not for_file and isinstance(value, list) and all(isinstance(part, str) for part in value):
            bundle[mime] = "".join(value)
        else:
            bundle[mime] = value
    return bundle


def _dict(value):
    return value if isinstance(value, dict) else {}


def _count(value):
    return value if isinstance(value, int) else None


def _clean_output(output, for_file):
    """One output with everything nbformat defines for it, or None when it is not an output."""
    if not isinstance(output, dict) or output.get("output_type") not in OUTPUT_TYPES:
        return None
    kind = output["output_type"]
    if kind == "stream":
        name = output.get("name") if output.get("name") in ("stdout", "stderr") else "stdout"
        text = _text(output.get("text"))
        return {"output_type": kind, "name": name, "text": _lines(text) if for_file else text}
    if kind == "error":
        trace = output.get("traceback")
        return {
            "output_type": kind,
            "ename": str(output.get("ename", "")),
            "evalue": str(output.get("evalue", "")),
            "traceback": [str(line) for line in trace] if isinstance(trace, list) else [],
        }
    result = {"output_type": kind, "data": _bundle(output.get("data"), for_file), "metadata": _dict(output.get("metadata"))}
    if kind == "execute_result":
        result["execution_count"] = _count(output.get("execution_count"))
    return result


def _clean_cell(cell, for_file):
    """One cell with everything nbformat defines for it: what the page does not show (metadata,
    attachments, outputs of any type, counts) passes through unchanged."""
    if not isinstance(cell, dict):
        raise RequestError(400, "A cell of the notebook is not an object.")
    kind = cell.get("cell_type", "code")
    if kind not in CELL_TYPES:
        raise RequestError(400, f"Unknown cell type {kind!r}.")
    source = _text(cell.get("source"))
    cleaned = {
        "cell_type": kind,
        "id": cell["id"] if isinstance(cell.get("id"), str) and re.fullmatch(r"[A-Za-z0-9_-]{1,64}", cell["id"]) else secrets.token_hex(4),
        "metadata": _dict(cell.get("metadata")),
        "source": _lines(source) if for_file else source,
    }
    if kind == "code":
        outputs = cell.get("outputs") if isinstance(cell.get("outputs"), list) else []
        cleaned["execution_count"] = _count(cell.get("execution_count"))
        cleaned["outputs"] = [out for out in (_clean_output(o, for_file) for o in outputs) if out is not None]
    elif isinstance(cell.get("attachments"), dict):
        cleaned["attachments"] = {
            name: _bundle(bundle, for_file) for name, bundle in cell["attachments"].items() if isinstance(bundle, dict)
        }
    return cleaned


def notebook_document(cells, metadata):
    """The .ipynb document of the page's cells."""
    if not isinstance(cells, list):
        raise RequestError(400, "The notebook has no list of cells.")
    meta = dict(metadata) if isinstance(metadata, dict) else {}
    meta.setdefault("kernelspec", {"display_name": "Python 3", "language": "python", "name": "python3"})
    meta.setdefault("language_info", {"name": "python"})
    return {
        "cells": [_clean_cell(cell, for_file=True) for cell in cells],
        "metadata": meta,
        "nbformat": 4,
        "nbformat_minor": 5,
    }


def notebook_cells(document):
    """The page's cells and notebook metadata of an .ipynb document."""
    if not isinstance(document, dict) or not isinstance(document.get("cells"), list):
        raise RequestError(422, "This file is not a notebook (.ipynb) this version can read.")
    if not isinstance(document.get("nbformat"), int) or document["nbformat"] < 4:
        raise RequestError(422, "This notebook uses an old format (before version 4) that cannot be opened here.")
    cells = [_clean_cell(cell, for_file=False) for cell in document["cells"] if isinstance(cell, dict)]
    metadata = document.get("metadata") if isinstance(document.get("metadata"), dict) else {}
    return {"cells": cells, "metadata": metadata}


def write_atomically(path, text):
    """Replaces the file in one step, so a crash never leaves half a notebook."""
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, temporary = tempfile.mkstemp(prefix=".", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(handle, "w", encoding="utf-8") as out:
            out.write(text)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, 0o666 & ~_umask())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def save_notebook(folder, body):
    path = notebook_path(folder, body.get("name"))
    document = notebook_document(body.get("cells"), body.get("metadata"))
    if path.exists() and body.get("overwrite") is not True:
        raise RequestError(409, f"{path.name} already exists.")
    try:
        write_atomically(path, json.dumps(document, indent=1, ensure_ascii=False) + "\n")
    except OSError as error:
        raise RequestError(500, f"Could not save {path.name}: {error.strerror or error}.")
    return {"name": path.name, "path": str(path)}


def open_notebook(folder, body):
    path = notebook_path(folder, body.get("name"))
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise RequestError(404, f"There is no notebook {path.name} in {folder}.")
    except (OSError, UnicodeDecodeError) as error:
        raise RequestError(422, f"Could not read {path.name}: {getattr(error, 'strerror', None) or error}.")
    try:
        document = json.loads(text)
    except json.JSONDecodeError:
        raise RequestError(422, f"{path.name} is not a notebook: it is not JSON.")
    return dict(notebook_cells(document), name=path.name)


def list_notebooks(folder):
    found = []
    with contextlib.suppress(OSError):
        for entry in os.scandir(folder):
            if entry.name.lower().endswith(".ipynb") and not entry.name.startswith(".") and entry.is_file():
                found.append({"name": entry.name, "modified": int(entry.stat().st_mtime)})
    found.sort(key=lambda item: item["name"].lower())
    return {"folder": str(folder), "notebooks": found}


# ---------------------------------------------------------------------------------------------
# HTTP: the page, its files and the API, for this computer's own pages only.
# ---------------------------------------------------------------------------------------------

_IPV4_LOOPBACK = re.compile(r"127(\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}")


def is_loopback_host(host):
    """True for a Host header naming this computer: 127.x.x.x, localhost or [::1], any port."""
    host = host.strip().lower()
    if host.startswith("["):
        end = host.find("]")
        name, rest = host[: end + 1], host[end + 1 :]
    else:
        name, _, port = host.partition(":")
        rest = ":" + port if _ else ""
    if rest and not re.fullmatch(r":[0-9]{1,5}", rest):
        return False
    return name == "localhost" or name == "[::1]" or bool(_IPV4_LOOPBACK.fullmatch(name))


def own_origins(port):
    return {f"http://127.0.0.1:{port}", f"http://localhost:{port}"}


STATIC_FILES = {
    "/notebook.js": ("notebook.js", "text/javascript; charset=utf-8"),
    "/markdown.js": ("markdown.js", "text/javascript; charset=utf-8"),
    "/notebook.css": ("notebook.css", "text/css; charset=utf-8"),
}

PAGE_POLICY = (
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
)


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "SorvanelNotebook"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass  # one line per request would drown the program's log

    # Answers

    def _send(self, status, body, content_type, extra=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"), "application/json")

    def _error(self, status, message):
        self.close_connection = True  # the request's body may be left unread
        self._json(status, {"error": message})

    # Checks

    def _refusal(self, path):
        """Why this request is refused, or None."""
        host = self.headers.get("Host")
        if host is not None and not is_loopback_host(host):
            return "This notebook answers only to this computer's own address."
        origin = self.headers.get("Origin")
        if origin is not None and origin not in own_origins(self.server.server_port):
            return "Requests from other sites are refused."
        if path.startswith("/api/"):
            given = self.headers.get("X-Notebook-Token", "")
            if not hmac.compare_digest(given.encode("utf-8", "replace"), self.server.token.encode("ascii")):
                return "This request does not come from the notebook page."
        return None

    def _read_json(self):
        length = self.headers.get("Content-Length")
        if length is None or not length.isdigit():
            raise RequestError(411, "The request has no length.")
        if int(length) > MAX_BODY:
            raise RequestError(413, "The request is too large.")
        raw = self.rfile.read(int(length))
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise RequestError(400, "The request is not JSON.")
        if not isinstance(body, dict):
            raise RequestError(400, "The request is not a JSON object.")
        return body

    # Routes

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        refusal = self._refusal(path)
        if refusal:
            return self._error(403, refusal)
        kernel = self.server.kernel
        if path in ("/", "/index.html"):
            page = (PAGE_DIR / "index.html").read_bytes()
            headers = {"Content-Security-Policy": PAGE_POLICY, "X-Frame-Options": "DENY", "Referrer-Policy": "no-referrer"}
            return self._send(200, page, "text/html; charset=utf-8", headers)
        if path in STATIC_FILES:
            name, content_type = STATIC_FILES[path]
            return self._send(200, (PAGE_DIR / name).read_bytes(), content_type)
        if path == "/api/status":
            return self._json(200, dict(kernel.status(), folder=str(documents_folder())))
        if path == "/api/notebooks":
            return self._json(200, list_notebooks(documents_folder()))
        if path.startswith("/api/"):
            allowed = path in POST_ROUTES or path in STREAMED_ROUTES
            return self._error(405, "Use POST.") if allowed else self._error(404, "Not found.")
        return self._error(404, "Not found.")

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        refusal = self._refusal(path)
        if refusal:
            return self._error(403, refusal)
        if path not in POST_ROUTES and path not in STREAMED_ROUTES:
            return self._error(404, "Not found.")
        try:
            body = self._read_json()
            if path in STREAMED_ROUTES:
                return STREAMED_ROUTES[path](self.server.kernel, body, self._start_lines())
            return self._json(200, POST_ROUTES[path](self.server.kernel, body))
        except RequestError as error:
            return self._error(error.status, error.message)

    def _start_lines(self):
        """A sender of JSON lines, the answer's header sent with its first line. The answer
        ends with the connection. A page that has gone away gets no more lines."""
        started = False
        gone = False

        def send(message):
            nonlocal started, gone
            if gone:
                return
            try:
                if not started:
                    started = True
                    self.close_connection = True
                    self.send_response(200)
                    self.send_header("Content-Type", "application/x-ndjson; charset=utf-8")
                    self.send_header("Cache-Control", "no-store")
                    self.send_header("X-Content-Type-Options", "nosniff")
                    self.send_header("Connection", "close")
                    self.end_headers()
                self.wfile.write((json.dumps(message) + "\n").encode("utf-8"))
            except OSError:
                gone = True

        return send


def _run(kernel, body, send):
    """Runs a cell, answering with a line for each output as it comes, {"output": …}, and a
    last line with its count and outputs as kept, {"execution_count": …, "outputs": […]}."""
    code = body.get("code")
    if not isinstance(code, str):
        raise RequestError(400, "There is no code to run.")
    send(kernel.run(code, lambda output: send({"output": output})))


def _interrupt(kernel, body):
    return {"interrupted": kernel.interrupt()}


def _restart(kernel, body):
    kernel.restart()
    return {"restarted": True}


STREAMED_ROUTES = {"/api/run": _run}

POST_ROUTES = {
    "/api/interrupt": _interrupt,
    "/api/restart": _restart,
    "/api/save": lambda kernel, body: save_notebook(documents_folder(), body),
    "/api/open": lambda kernel, body: open_notebook(documents_folder(), body),
}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, kernel, token):
        self.kernel = kernel
        self.token = token
        super().__init__((HOST, port), Handler)


def port_from_environment():
    text = os.environ.get("SV_NB_PORT", "")
    if text.isdigit() and 0 < int(text) < 65536:
        return int(text)
    return DEFAULT_PORT


def token_from_environment():
    """The run's token, taken out of the environment so no process this one starts inherits it."""
    token = os.environ.pop(TOKEN_VARIABLE, "")
    if len(token) < TOKEN_MIN_LENGTH or not token.isascii() or not token.isprintable():
        return None
    return token


def main():
    exit_with_parent()
    token = token_from_environment()
    if token is None:
        log(f"{TOKEN_VARIABLE} holds no token of {TOKEN_MIN_LENGTH} characters or more: the kernel runs no code without one")
        return 2
    port = port_from_environment()
    kernel = Kernel()
    try:
        server = Server(port, kernel, token)
    except OSError as error:
        kernel.stop()
        log(f"cannot listen on {HOST}:{port}: {error.strerror or error}")
        return 1

    def stop(signum, frame):
        kernel.stop()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    log(f"listening on http://{HOST}:{port}/")
    server.serve_forever()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker_main(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit(main())
