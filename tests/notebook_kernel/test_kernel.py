"""The notebook kernel (resources/notebook-kernel/kernel.py), run as the program runs it: a real
python3 process serving HTTP on a loopback port, given its token in SV_NB_TOKEN and talked to
over HTTP with that token, as the notebook window does."""

import base64
import contextlib
import http.client
import importlib.util
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
KERNEL = ROOT / "resources" / "notebook-kernel" / "kernel.py"
FIXTURES = Path(__file__).resolve().parent / "fixtures"
PYTHON = "/usr/bin/python3"  # Debian's, with numpy, pandas and matplotlib


def load_kernel_module():
    spec = importlib.util.spec_from_file_location("notebook_kernel", KERNEL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def process_gone(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except (FileNotFoundError, ProcessLookupError):
            return True
        time.sleep(0.05)
    return False


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            with contextlib.suppress(OSError):
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
    return found


def kernel_environment(home, port, token):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CONFIG_HOME", "PYTHONPATH", "SV_NB_PORT", "SV_NB_TOKEN")}
    env.update(HOME=home, SV_NB_PORT=str(port), SV_NB_TOKEN=token)
    return env


class RunningKernel:
    """kernel.py started with SV_NB_PORT on a free port, its token in SV_NB_TOKEN and a home
    folder of its own."""

    def __init__(self, extra_env=None, launcher=None):
        self.home = tempfile.TemporaryDirectory()
        self.port = free_port()
        self.token = secrets.token_hex(32)
        env = kernel_environment(self.home.name, self.port, self.token)
        env.update(extra_env or {})
        command = (launcher or []) + [PYTHON, str(KERNEL)]
        self.log_file = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, env=env, stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            with contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError(f"the kernel did not start: {self.log()}")
            time.sleep(0.05)

    def log(self):
        self.log_file.seek(0)
        return self.log_file.read().decode("utf-8", "replace")

    def request(self, method, path, body=None, headers=None, token=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        all_headers = dict(headers or {})
        if token is not None:
            all_headers["X-Notebook-Token"] = token
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            all_headers.setdefault("Content-Type", "application/json")
        connection.request(method, path, body=data, headers=all_headers)
        response = connection.getresponse()
        text = response.read().decode("utf-8")
        connection.close()
        return response.status, dict(response.getheaders()), text

    def api(self, path, body=None, expect=200):
        status, _, text = self.request("POST" if body is not None else "GET", path, body, token=self.token)
        if status != expect:
            raise AssertionError(f"{path} answered {status}, not {expect}: {text}")
        return json.loads(text)

    def run(self, code):
        """The cell's last answer line: its count and outputs as kept."""
        return self.run_live(code)[-1][1]

    def run_live(self, code, timeout=60):
        """Every line of a cell's answer as it came: (seconds since the request, message)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"X-Notebook-Token": self.token, "Content-Type": "application/json"}
        started = time.monotonic()
        connection.request("POST", "/api/run", body=json.dumps({"code": code}).encode("utf-8"), headers=headers)
        response = connection.getresponse()
        if response.status != 200:
            raise AssertionError(f"/api/run answered {response.status}: {response.read()!r}")
        lines = []
        for line in response:
            lines.append((time.monotonic() - started, json.loads(line)))
        connection.close()
        return lines

    def wait_packages(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            packages = self.api("/api/status")["packages"]
            if packages is not None:
                return packages
            time.sleep(0.1)
        raise AssertionError("the kernel never reported its packages")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        self.log_file.close()
        self.home.cleanup()


def outputs_of(kind, answer):
    return [output for output in answer["outputs"] if output["output_type"] == kind]


class KernelTestCase(unittest.TestCase):
    """Tests that share one running kernel."""

    @classmethod
    def setUpClass(cls):
        cls.kernel = RunningKernel()

    @classmethod
    def tearDownClass(cls):
        cls.kernel.stop()


class KernelTest(KernelTestCase):
    def test_code_runs_and_state_persists_across_cells(self):
        first = self.kernel.run("total = 40\nprint('hello')\nprint('oops', file=__import__('sys').stderr)\ntotal + 2")
        self.assertEqual(
            [(o["name"], o["text"]) for o in outputs_of("stream", first)], [("stdout", "hello\n"), ("stderr", "oops\n")]
        )
        self.assertEqual(outputs_of("execute_result", first)[0]["data"]["text/plain"], "42")
        second = self.kernel.run("def double(n):\n    return n * 2\ndouble(total)")
        self.assertEqual(outputs_of("execute_result", second)[0]["data"]["text/plain"], "80")
        self.assertEqual(second["execution_count"], first["execution_count"] + 1)
        # A cell that ends in a statement shows no value.
        self.assertEqual(self.kernel.run("total = 1")["outputs"], [])

    def test_a_plot_comes_back_as_an_image(self):
        answer = self.kernel.run(
            "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nax.plot([1, 4, 9])\nax.set_title('squares')\nNone"
        )
        images = [o for o in outputs_of("display_data", answer) if "image/png" in o["data"]]
        self.assertEqual(len(images), 1, answer)
        png = base64.b64decode(images[0]["data"]["image/png"])
        self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
        # Figures are let go after their cell: the next cell shows none again.
        self.assertEqual(self.kernel.run("1")["outputs"][0]["output_type"], "execute_result")
        # A figure made without pyplot is shown when it is the cell's value.
        own = self.kernel.run("from matplotlib.figure import Figure\nfigure = Figure()\nfigure.subplots().bar([1, 2], [3, 4])\nfigure")
        self.assertEqual([o["output_type"] for o in own["outputs"]], ["display_data"], own)
        self.assertIn("image/png", own["outputs"][0]["data"])

    def test_a_data_frame_comes_back_as_a_table(self):
        answer = self.kernel.run("import pandas as pd\npd.DataFrame({'city': ['Utrecht', 'Gent'], 'rain': [828, 791]})")
        data = outputs_of("execute_result", answer)[0]["data"]
        self.assertIn("<table", data["text/html"])
        self.assertIn("<td>Utrecht</td>", data["text/html"])
        self.assertIn("Utrecht", data["text/plain"])

    def test_an_exception_comes_back_with_its_traceback(self):
        answer = self.kernel.run("def ratio(a, b):\n    return a / b\n\nratio(1, 0)")
        errors = outputs_of("error", answer)
        self.assertEqual(len(errors), 1)
        self.assertEqual(errors[0]["ename"], "ZeroDivisionError")
        text = "\n".join(errors[0]["traceback"])
        self.assertIn(f"<cell {answer['execution_count']}>", text)
        self.assertIn("return a / b", text)
        self.assertNotIn("kernel.py", text)
        syntax = outputs_of("error", self.kernel.run("print('unclosed'"))[0]
        self.assertEqual(syntax["ename"], "SyntaxError")
        # Output printed before the error is kept.
        mixed = self.kernel.run("print('before')\nraise ValueError('bad value')")
        self.assertEqual([o["output_type"] for o in mixed["outputs"]], ["stream", "error"])
        self.assertEqual(mixed["outputs"][1]["evalue"], "bad value")

    def test_a_long_cell_can_be_interrupted_and_the_namespace_stays(self):
        self.kernel.run("kept = 'still here'")
        result = {}
        runner = threading.Thread(
            target=lambda: result.update(self.kernel.run("import time\nwhile True:\n    time.sleep(0.05)"))
        )
        runner.start()
        deadline = time.monotonic() + 20
        while not self.kernel.api("/api/status")["busy"]:
            self.assertLess(time.monotonic(), deadline, "the cell never started")
            time.sleep(0.05)
        time.sleep(0.3)
        self.assertEqual(self.kernel.api("/api/interrupt", {}), {"interrupted": True})
        runner.join(20)
        self.assertFalse(runner.is_alive(), "the interrupted cell did not end")
        self.assertEqual(outputs_of("error", result)[0]["ename"], "KeyboardInterrupt")
        self.assertEqual(outputs_of("execute_result", self.kernel.run("kept"))[0]["data"]["text/plain"], "'still here'")
        # Nothing runs now: an interrupt does nothing.
        self.assertEqual(self.kernel.api("/api/interrupt", {}), {"interrupted": False})

    def test_printed_lines_and_figures_come_while_the_cell_runs(self):
        code = (
            "import time, matplotlib.pyplot as plt\n"
            "for i in range(3):\n"
            "    print(f'tick {i}')\n"
            "    time.sleep(0.6)\n"
            "plt.plot([1, 2]); plt.show()\n"
            "display(plt.gcf())\n"
            "time.sleep(0.6)\n"
            "print('end')"
        )
        lines = self.kernel.run_live(code)
        live = [(at, message["output"]) for at, message in lines[:-1]]
        ended_at, final = lines[-1]
        ticks = [(at, output["text"]) for at, output in live if output["output_type"] == "stream"]
        self.assertEqual("".join(text for _, text in ticks), "tick 0\ntick 1\ntick 2\nend\n")
        # Each line came on its own, well before the cell ended.
        self.assertEqual([text for _, text in ticks[:3]], ["tick 0\n", "tick 1\n", "tick 2\n"])
        self.assertLess(ticks[0][0], ended_at - 1.5)
        self.assertLess(ticks[1][0], ended_at - 1.0)
        figures = [at for at, output in live if output["output_type"] == "display_data"]
        self.assertEqual(len(figures), 1)
        self.assertLess(figures[0], ended_at - 0.4)
        # The last line holds the cell's outputs as kept, in order.
        self.assertEqual([o["output_type"] for o in final["outputs"]], ["stream", "display_data", "stream"])
        self.assertEqual(final["outputs"][0]["text"], "tick 0\ntick 1\ntick 2\n")

    def test_a_flood_of_printed_lines_comes_in_few_messages(self):
        lines = self.kernel.run_live("for i in range(200000):\n    print(i)")
        text = "".join(message["output"]["text"] for _, message in lines[:-1])
        self.assertEqual(text, "".join(f"{i}\n" for i in range(200000)))
        self.assertLess(len(lines), 200, "printed text is gathered, not sent line by line")
        self.assertEqual(lines[-1][1]["outputs"][0]["text"], text)

    def test_restart_empties_the_namespace(self):
        self.kernel.run("forgotten = 1")
        self.kernel.api("/api/restart", {})
        answer = self.kernel.run("forgotten")
        self.assertEqual(outputs_of("error", answer)[0]["ename"], "NameError")
        self.assertEqual(answer["execution_count"], 1)

    def test_a_python_that_dies_is_reported_and_started_again(self):
        answer = self.kernel.run("import os\nos._exit(3)")
        self.assertIn("Python stopped", outputs_of("error", answer)[0]["evalue"])
        self.assertEqual(outputs_of("execute_result", self.kernel.run("2 + 2"))[0]["data"]["text/plain"], "4")

    def test_save_and_reopen_round_trip_through_ipynb(self):
        plot_code = "import matplotlib.pyplot as plt\nplt.plot([3, 1, 2])\nplt.show()"
        plot = self.kernel.run(plot_code)
        value = self.kernel.run("print('x')\n6 * 7")
        cells = [
            {"cell_type": "code", "source": plot_code, "outputs": plot["outputs"], "execution_count": plot["execution_count"]},
            {"cell_type": "markdown", "source": "# Findings\nRain *everywhere*.", "metadata": {"tags": ["intro"]}},
            {"cell_type": "code", "source": "print('x')\n6 * 7", "outputs": value["outputs"], "execution_count": value["execution_count"]},
        ]
        saved = self.kernel.api("/api/save", {"name": "rain study", "cells": cells, "metadata": {"authors": ["me"]}})
        self.assertEqual(saved["name"], "rain study.ipynb")
        path = Path(self.kernel.home.name) / "Documents" / "rain study.ipynb"
        self.assertEqual(saved["path"], str(path))

        document = json.loads(path.read_text(encoding="utf-8"))
        self.assertEqual((document["nbformat"], document["nbformat_minor"]), (4, 5))
        self.assertEqual(document["metadata"]["kernelspec"]["name"], "python3")
        self.assertEqual(document["metadata"]["authors"], ["me"])
        self.assertEqual([c["cell_type"] for c in document["cells"]], ["code", "markdown", "code"])
        for cell in document["cells"]:
            self.assertTrue({"cell_type", "id", "metadata", "source"} <= cell.keys())
            self.assertIsInstance(cell["source"], list)
        self.assertEqual(document["cells"][2]["source"], ["print('x')\n", "6 * 7"])
        self.assertEqual(document["cells"][2]["outputs"][0], {"output_type": "stream", "name": "stdout", "text": ["x\n"]})
        self.assertNotIn("outputs", document["cells"][1])

        listed = self.kernel.api("/api/notebooks")
        self.assertIn("rain study.ipynb", [n["name"] for n in listed["notebooks"]])
        opened = self.kernel.api("/api/open", {"name": "rain study.ipynb"})
        self.assertEqual([c["source"] for c in opened["cells"]], [c["source"] for c in cells])
        self.assertEqual(opened["cells"][1]["metadata"], {"tags": ["intro"]})
        self.assertEqual(opened["cells"][0]["outputs"], plot["outputs"])
        self.assertEqual(opened["cells"][2]["outputs"], value["outputs"])
        self.assertEqual(opened["cells"][2]["execution_count"], value["execution_count"])
        self.assertEqual(opened["metadata"]["authors"], ["me"])

        # An existing notebook is replaced only when the page says so.
        self.kernel.api("/api/save", {"name": "rain study.ipynb", "cells": []}, expect=409)
        self.assertEqual(len(json.loads(path.read_text())["cells"]), 3)
        self.kernel.api("/api/save", {"name": "rain study.ipynb", "cells": [], "overwrite": True})
        self.assertEqual(json.loads(path.read_text())["cells"], [])
        leftovers = [p.name for p in path.parent.iterdir() if p.name.startswith(".")]
        self.assertEqual(leftovers, [], "no temporary file is left")

    def test_notebooks_written_by_other_tools_open(self):
        folder = Path(self.kernel.home.name) / "Documents"
        folder.mkdir(exist_ok=True)
        other = {
            "nbformat": 4,
            "nbformat_minor": 4,
            "metadata": {},
            "cells": [
                {"cell_type": "code", "execution_count": 3, "metadata": {}, "source": ["a = 1\n", "a"],
                 "outputs": [{"output_type": "execute_result", "execution_count": 3, "metadata": {},
                              "data": {"text/plain": ["1"]}}]},
                {"cell_type": "raw", "metadata": {}, "source": "raw text"},
            ],
        }
        (folder / "other.ipynb").write_text(json.dumps(other), encoding="utf-8")
        opened = self.kernel.api("/api/open", {"name": "other"})
        self.assertEqual(opened["cells"][0]["source"], "a = 1\na")
        self.assertEqual(opened["cells"][0]["outputs"][0]["data"]["text/plain"], "1")
        self.assertEqual(opened["cells"][1]["cell_type"], "raw")

    def test_bad_notebook_names_and_files_are_refused(self):
        folder = Path(self.kernel.home.name) / "Documents"
        folder.mkdir(exist_ok=True)
        (folder / "broken.ipynb").write_text("{not json", encoding="utf-8")
        (folder / "ancient.ipynb").write_text(json.dumps({"nbformat": 3, "worksheets": []}), encoding="utf-8")
        cases = [
            ("/api/save", {"name": "../escape", "cells": []}, 400),
            ("/api/save", {"name": "a/b", "cells": []}, 400),
            ("/api/save", {"name": ".hidden", "cells": []}, 400),
            ("/api/save", {"name": "  ", "cells": []}, 400),
            ("/api/save", {"name": "fine", "cells": "not a list"}, 400),
            ("/api/save", {"name": "fine", "cells": [{"cell_type": "widget"}]}, 400),
            ("/api/open", {"name": "missing"}, 404),
            ("/api/open", {"name": "broken"}, 422),
            ("/api/open", {"name": "ancient"}, 422),
            ("/api/run", {"code": 42}, 400),
        ]
        for path, body, status in cases:
            with self.subTest(path=path, body=body):
                answer = self.kernel.api(path, body, expect=status)
                self.assertTrue(answer["error"])
        self.assertFalse((folder / "fine.ipynb").exists())
        self.assertFalse((Path(self.kernel.home.name) / "escape.ipynb").exists())


class OtherToolsNotebooksTest(KernelTestCase):
    """Notebooks written by other tools keep everything the page does not show when saved again."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = Path(cls.kernel.home.name) / "Documents"
        cls.folder.mkdir()

    def round_trip(self, fixture, edit):
        """Opens the fixture, lets `edit` change the cells as the page would, saves it again;
        gives the fixture with the same edit and the saved file, both read by nbformat."""
        import nbformat

        (self.folder / fixture).write_bytes((FIXTURES / fixture).read_bytes())
        opened = self.kernel.api("/api/open", {"name": fixture})
        edit(opened["cells"])
        self.kernel.api("/api/save", {"name": "saved " + fixture, "cells": opened["cells"], "metadata": opened["metadata"],
                                       "overwrite": True})
        saved = nbformat.read(self.folder / ("saved " + fixture), as_version=nbformat.NO_CONVERT)
        nbformat.validate(saved)
        expected = nbformat.read(FIXTURES / fixture, as_version=nbformat.NO_CONVERT)
        edit(expected.cells)
        return opened, expected, saved

    def test_widgets_attachments_and_metadata_survive_an_edit_and_a_save(self):
        def edit(cells):
            cells[3]["source"] = "total = sum(range(10))"

        opened, expected, saved = self.round_trip("widgets-and-attachments.ipynb", edit)
        self.assertEqual(saved, expected)
        # What the page was given: the widget's view as data, the attachment as it was.
        widget = opened["cells"][1]["outputs"][0]["data"]["application/vnd.jupyter.widget-view+json"]
        self.assertEqual(widget["model_id"], "5f0c1d2e3b4a49c8a1b2c3d4e5f60718")
        self.assertIn("red.png", opened["cells"][0]["attachments"])

    def test_outputs_of_every_type_and_counts_survive_a_save(self):
        def edit(cells):
            cells[1]["source"] = "Rain *everywhere*, still."

        opened, expected, saved = self.round_trip("rich-outputs.ipynb", edit)
        self.assertEqual(saved, expected)
        self.assertEqual([cell.get("execution_count") for cell in saved.cells], [12, None, 13])
        data = saved.cells[0].outputs[2].data
        self.assertEqual(data["application/vnd.sorvanel.chart+json"], {"kind": "bar", "values": [828, 791]})
        self.assertEqual(data["application/json"], {"gauges": [1, 2, {"late": None}]})

    def test_a_cell_run_again_replaces_only_its_own_outputs(self):
        fresh = self.kernel.run("1 + 1")

        def edit(cells):
            cells[2]["outputs"] = fresh["outputs"]
            cells[2]["execution_count"] = fresh["execution_count"]
            for output in cells[2]["outputs"]:
                output["execution_count"] = fresh["execution_count"]

        _, expected, saved = self.round_trip("rich-outputs.ipynb", edit)
        self.assertEqual(saved, expected)


class OutputLimitTest(KernelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.limit = load_kernel_module().OUTPUT_LIMIT

    def test_a_megabyte_of_printed_lines_comes_back_whole(self):
        # 160,000 short lines: collected in linear time, so well inside the request's deadline.
        answer = self.kernel.run("for i in range(160000):\n    print(f'line {i:06d}')")
        (stream,) = answer["outputs"]
        self.assertEqual(stream["name"], "stdout")
        self.assertEqual(len(stream["text"]), 160000 * 12)
        self.assertTrue(stream["text"].startswith("line 000000\nline 000001\n"))
        self.assertTrue(stream["text"].endswith("line 159999\n"))

    def test_a_runaway_cell_keeps_up_to_the_limit_and_says_so(self):
        cases = {
            "printed text": "for i in range(30000):\n    print('x' * 99)\n    print('e', file=sys.stderr)",
            "displayed values": "for i in range(3000):\n    display('y' * 1000)",
        }
        for name, loop in cases.items():
            with self.subTest(name):
                answer = self.kernel.run(f"import sys\nfinished = False\n{loop}\nfinished = True")
                *kept, note = answer["outputs"]
                self.assertEqual((note["output_type"], note["name"]), ("stream", "stderr"))
                self.assertIn("Output limit reached", note["text"])
                size = sum(len(o.get("text", "")) + sum(len(v) for v in o.get("data", {}).values()) for o in kept)
                self.assertLessEqual(size, self.limit)
                self.assertGreater(size, self.limit * 0.9)
                # The cell ran to its end; the next one starts with a clean slate.
                after = self.kernel.run("print(finished)")
                self.assertEqual(after["outputs"], [{"output_type": "stream", "name": "stdout", "text": "True\n"}])


class NotebookBuiltinsTest(KernelTestCase):
    """What notebooks from elsewhere call: display(), a trailing ";", input()."""

    def test_display_shows_values_in_order_as_a_cell_value_is_shown(self):
        answer = self.kernel.run(
            "import pandas as pd\n"
            "display(6 * 7, 'two')\n"
            "print('between')\n"
            "display(pd.DataFrame({'city': ['Gent']}))\n"
            "display('last')"
        )
        kinds = [(o["output_type"], o.get("data", {}).get("text/plain") or o.get("text")) for o in answer["outputs"]]
        self.assertEqual(kinds[:3], [("display_data", "42"), ("display_data", "'two'"), ("stream", "between\n")])
        table = answer["outputs"][3]
        self.assertEqual(table["output_type"], "display_data")
        self.assertIn("<td>Gent</td>", table["data"]["text/html"])
        # display() gives None: the cell shows no value of its own after it.
        self.assertEqual(kinds[4:], [("display_data", "'last'")])

    def test_display_draws_a_figure_once(self):
        answer = self.kernel.run(
            "import matplotlib.pyplot as plt\nfig, ax = plt.subplots()\nax.plot([1, 2])\ndisplay(fig)\nprint('after')"
        )
        self.assertEqual([o["output_type"] for o in answer["outputs"]], ["display_data", "stream"])
        self.assertIn("image/png", answer["outputs"][0]["data"])

    def test_a_trailing_semicolon_hides_the_value(self):
        cases = [
            ("1 + 1;", None),
            ("1 + 1;  # quiet", None),
            ("x = 5\nx ;\n", None),
            ("1 + 1", "2"),
            ("'a;'", "'a;'"),
            ("1 + 1  # ;", "2"),
            ("print('p');", None),
        ]
        for code, shown in cases:
            with self.subTest(code):
                answer = self.kernel.run(code)
                results = [o["data"]["text/plain"] for o in outputs_of("execute_result", answer)]
                self.assertEqual(results, [shown] if shown else [])
                self.assertEqual(outputs_of("error", answer), [])

    def test_input_says_that_the_notebook_takes_no_typed_input(self):
        error = outputs_of("error", self.kernel.run("name = input('Your name? ')"))[0]
        self.assertEqual(error["ename"], "EOFError")
        self.assertIn("the notebook takes no typed input", error["evalue"])
        caught = self.kernel.run("try:\n    input()\nexcept EOFError:\n    print('caught')")
        self.assertEqual(outputs_of("stream", caught)[0]["text"], "caught\n")

    def test_code_that_does_not_compile_shows_the_users_lines_only(self):
        cases = [
            ("for i in range(3):\nprint(i)", "IndentationError", "print(i)"),
            ("print('unclosed'", "SyntaxError", "print('unclosed'"),
            ("x = = 1", "SyntaxError", "x = = 1"),
        ]
        for code, ename, line in cases:
            with self.subTest(code):
                answer = self.kernel.run(code)
                (error,) = answer["outputs"]
                self.assertEqual(error["ename"], ename)
                text = "\n".join(error["traceback"])
                self.assertIn(f'File "<cell {answer["execution_count"]}>"', text)
                self.assertIn(line, text)
                self.assertNotIn("ast.py", text)
                self.assertNotIn("kernel.py", text)
                self.assertNotIn("Traceback (most recent call last)", text, "no frames of the kernel's own")


class SafetyTest(KernelTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.marker = Path(cls.kernel.home.name) / "ran"

    def code(self):
        return {"code": f"open({str(self.marker)!r}, 'a').write('x')"}

    def test_runs_code_only_for_its_own_page(self):
        port = self.kernel.port
        token = self.kernel.token
        refused = [
            ("no token", {}, None),
            ("a wrong token", {}, "0" * 64),
            ("the token with a trailing space", {}, token + " "),
            ("a foreign Host", {"Host": f"attacker.example:{port}"}, token),
            ("a Host that only starts like loopback", {"Host": f"127.0.0.1.attacker.example:{port}"}, token),
            ("a Host that only starts like localhost", {"Host": "localhost.attacker.example"}, token),
            ("a foreign Origin", {"Origin": "http://attacker.example"}, token),
            ("an opaque Origin", {"Origin": "null"}, token),
            ("another loopback port's Origin", {"Origin": "http://127.0.0.1:4272"}, token),
        ]
        for name, headers, given in refused:
            with self.subTest(name):
                status, _, text = self.kernel.request("POST", "/api/run", self.code(), headers=headers, token=given)
                self.assertEqual(status, 403, text)
                self.assertIn("error", json.loads(text))
        self.assertFalse(self.marker.exists(), "a refused request ran code")

        allowed = [
            ("the page's own request", {"Origin": f"http://127.0.0.1:{port}"}),
            ("localhost", {"Host": f"localhost:{port}", "Origin": f"http://localhost:{port}"}),
            ("another 127 address", {"Host": "127.0.0.2"}),
            ("IPv6 loopback", {"Host": f"[::1]:{port}"}),
        ]
        for name, headers in allowed:
            with self.subTest(name):
                status, _, text = self.kernel.request("POST", "/api/run", self.code(), headers=headers, token=token)
                self.assertEqual(status, 200, text)
        self.assertEqual(self.marker.read_text(), "x" * len(allowed))

    def test_a_local_process_that_fetches_the_page_learns_no_token(self):
        # As the confined engine tried: fetch everything the kernel serves without an Origin,
        # then post code with whatever looks like a token.
        served = ""
        for path in ("/", "/index.html", "/notebook.js", "/notebook.css"):
            status, headers, text = self.kernel.request("GET", path)
            self.assertEqual(status, 200, path)
            served += text + json.dumps(headers)
        self.assertNotIn(self.kernel.token, served)
        for guess in set(re.findall(r"[0-9a-f]{32,}", served)) | {""}:
            status, _, _ = self.kernel.request("POST", "/api/run", self.code(), token=guess)
            self.assertEqual(status, 403)
        self.assertFalse(self.marker.exists(), "code ran without the token")

    def test_cells_and_what_they_start_do_not_inherit_the_token(self):
        answer = self.kernel.run(
            "import os, subprocess\n"
            "(os.environ.get('SV_NB_TOKEN'), subprocess.run(['env'], capture_output=True, text=True).stdout)"
        )
        shown = outputs_of("execute_result", answer)[0]["data"]["text/plain"]
        self.assertTrue(shown.startswith("(None, "), shown)
        self.assertNotIn("SV_NB_TOKEN", shown)
        self.assertNotIn(self.kernel.token, shown)

    def test_the_page_and_files_need_a_loopback_host(self):
        status, headers, page = self.kernel.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        for path in ("/", "/notebook.js"):
            with self.subTest(path):
                status, _, page = self.kernel.request("GET", path, headers={"Host": "rebound.attacker.example"})
                self.assertEqual(status, 403)
                self.assertNotIn(self.kernel.token, page)
        status, _, _ = self.kernel.request("GET", "/api/notebooks")
        self.assertEqual(status, 403, "listing the documents needs the token")

    def test_listens_on_loopback_only(self):
        listening = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with contextlib.suppress(FileNotFoundError):
                for line in Path(table).read_text().splitlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == self.kernel.port:
                        listening.append(local.rsplit(":", 1)[0])
        self.assertEqual(listening, ["0100007F"])  # 127.0.0.1

    def test_the_token_never_reaches_the_log(self):
        self.kernel.run("print('logged?')")
        self.kernel.request("POST", "/api/run", self.code(), token="0" * 64)
        self.assertIn("listening on http://127.0.0.1:", self.kernel.log())
        self.assertNotIn(self.kernel.token, self.kernel.log())


class TokenRequiredTest(unittest.TestCase):
    def test_without_a_token_the_kernel_does_not_start(self):
        cases = [("unset", None), ("empty", ""), ("too short to be secret", "0123456789abcdef")]
        for name, token in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                port = free_port()
                env = kernel_environment(home, port, token or "")
                if token is None:
                    del env["SV_NB_TOKEN"]
                finished = subprocess.run([PYTHON, str(KERNEL)], env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(finished.returncode, 2)
                self.assertIn("SV_NB_TOKEN holds no token", finished.stderr)
                self.assertNotIn("listening", finished.stderr)
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()


class PackagesTest(unittest.TestCase):
    def test_all_three_packages_are_found(self):
        kernel = RunningKernel()
        try:
            packages = kernel.wait_packages()
            self.assertEqual(sorted(packages), ["matplotlib", "numpy", "pandas"])
            self.assertTrue(all(packages.values()), packages)
        finally:
            kernel.stop()

    def test_a_missing_package_is_named_and_plain_python_works(self):
        with tempfile.TemporaryDirectory() as shadow:
            # A pandas that cannot be imported shadows the installed one.
            (Path(shadow) / "pandas").mkdir()
            (Path(shadow) / "pandas" / "__init__.py").write_text("raise ImportError('No module named pandas')\n")
            kernel = RunningKernel(extra_env={"PYTHONPATH": shadow})
            try:
                packages = kernel.wait_packages()
                self.assertIsNone(packages["pandas"])
                self.assertTrue(packages["numpy"])
                answer = kernel.run("sum(range(5))")
                self.assertEqual(outputs_of("execute_result", answer)[0]["data"]["text/plain"], "10")
                failed = kernel.run("import pandas")
                self.assertEqual(outputs_of("error", failed)[0]["ename"], "ImportError")
            finally:
                kernel.stop()


class LifetimeTest(unittest.TestCase):
    def test_the_worker_starts_with_the_first_request_that_needs_it(self):
        # Its imports cost about a CPU-second, which a program start should not pay for a
        # notebook nobody opens. An interrupt or a stop has nothing to act on before it.
        kernel = RunningKernel()
        try:
            self.assertEqual(children(kernel.process.pid), [], "the worker started with the kernel")
            self.assertEqual(kernel.api("/api/interrupt", {}), {"interrupted": False})
            self.assertEqual(children(kernel.process.pid), [])
            self.assertEqual(sorted(kernel.wait_packages()), ["matplotlib", "numpy", "pandas"])
            self.assertEqual(len(children(kernel.process.pid)), 1)
        finally:
            kernel.stop()

    def test_sigterm_before_the_worker_started_ends_the_kernel_cleanly(self):
        kernel = RunningKernel()
        kernel.process.send_signal(signal.SIGTERM)
        self.assertEqual(kernel.process.wait(timeout=10), 0, kernel.log())
        kernel.stop()

    def test_the_kernel_and_its_worker_end_with_the_process_that_started_them(self):
        # A stand-in for the program: starts the kernel and is then killed with signal 9.
        launcher = [PYTHON, "-c", "import subprocess, sys, time; subprocess.Popen(sys.argv[1:]); time.sleep(300)"]
        kernel = RunningKernel(launcher=launcher)
        try:
            kernel.wait_packages()
            (kernel_pid,) = children(kernel.process.pid)
            (worker_pid,) = children(kernel_pid)
            kernel.process.kill()
            kernel.process.wait()
            self.assertTrue(process_gone(kernel_pid), "the kernel outlived the program")
            self.assertTrue(process_gone(worker_pid), "the worker outlived the kernel")
        finally:
            kernel.stop()

    def test_sigterm_stops_the_worker_too(self):
        kernel = RunningKernel()
        kernel.wait_packages()
        (worker_pid,) = children(kernel.process.pid)
        kernel.stop()
        self.assertTrue(process_gone(worker_pid))


class HostRuleTest(unittest.TestCase):
    def test_loopback_names(self):
        kernel = load_kernel_module()
        cases = {
            "127.0.0.1": True,
            "127.0.0.1:8799": True,
            "127.255.3.4:1": True,
            "LOCALHOST:8799": True,
            "localhost": True,
            "[::1]": True,
            "[::1]:8799": True,
            "128.0.0.1": False,
            "127.0.0.256": False,
            "127.0.0": False,
            "127.0.0.1.nip.io": False,
            "localhost.attacker.example": False,
            "attacker.example": False,
            "[::2]:8799": False,
            "127.0.0.1:80:80": False,
            "localhost:port": False,
            "": False,
        }
        for host, expected in cases.items():
            with self.subTest(host=host):
                self.assertEqual(kernel.is_loopback_host(host), expected)


if __name__ == "__main__":
    unittest.main()
