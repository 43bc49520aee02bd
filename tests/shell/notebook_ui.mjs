// Drives the notebook page in real Chromium against the real kernel, which the calling test has
// started with the home folder NOTEBOOK_HOME. NOTEBOOK_URL carries the kernel's token in its
// fragment, as the notebook window's address does.
//
//   node notebook_ui.mjs <scenario>
//
// Prints "scenario <name>: passed" and exits 0, or prints the failure and exits 1.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const URL = process.env.NOTEBOOK_URL || "http://127.0.0.1:8799/";
const HOME = process.env.NOTEBOOK_HOME || "";
const ARTIFACTS = process.env.NOTEBOOK_ARTIFACTS || "";
const FIXTURES = fileURLToPath(new globalThis.URL("../notebook_kernel/fixtures/", import.meta.url));

async function screenshot(page, name) {
  if (!ARTIFACTS) return;
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

const cell = (page, n) => page.locator("#cells > li").nth(n);

// Types code into a cell and runs it with Shift+Enter; waits until it has run.
async function runInCell(page, n, code) {
  const source = cell(page, n).locator("textarea");
  await source.fill(code);
  await source.press("Shift+Enter");
  await page.waitForFunction((index) => {
    const item = document.querySelectorAll("#cells > li")[index];
    return item && item.dataset.state === "idle" && /\[\d+\]/.test(item.querySelector(".prompt").textContent);
  }, n, { timeout: 60000 });
}

async function waitReady(page) {
  await page.waitForSelector("html[data-ready='true']");
  assert.equal(await page.title(), "Sorvanel Notebook");
  await page.waitForFunction(() => document.getElementById("kernel-state").textContent === "Python is ready.", null, { timeout: 60000 });
}

async function load(page) {
  await page.goto(URL);
  await waitReady(page);
  // The token left the address bar as soon as the page had it.
  assert.equal(await page.evaluate(() => location.href), URL.split("#")[0]);
}

const source = (page, n) => cell(page, n).locator("textarea");

// Asks the page to reload and answers the question it asks first; "none" when it reloads
// without asking.
async function reload(page, answer) {
  let onDialog;
  const asked = new Promise((resolve) => {
    onDialog = async (dialog) => {
      resolve(dialog.type());
      await (answer === "leave" ? dialog.accept() : dialog.dismiss());
    };
    page.once("dialog", onDialog);
  });
  const loaded = page.waitForEvent("load", { timeout: 60000 }).then(() => "none", () => "no load");
  page.evaluate(() => location.reload()).catch(() => {});
  const type = await Promise.race([asked, loaded]);
  page.off("dialog", onDialog);
  if (type !== "none" && answer === "leave") await loaded;
  return type;
}

// A notebook as nbformat reads it: multi-line text (sources, printed text, text data of
// outputs and attachments) as one string, JSON data as it is.
function normalised(notebook) {
  const join = (value) => (Array.isArray(value) ? value.join("") : value);
  const isJson = (mime) => mime === "application/json" || (mime.startsWith("application/") && mime.endsWith("+json"));
  const bundle = (data) =>
    Object.fromEntries(Object.entries(data).map(([mime, value]) => [mime, isJson(mime) ? value : join(value)]));
  const copy = structuredClone(notebook);
  for (const cell of copy.cells) {
    cell.source = join(cell.source);
    for (const [name, attachment] of Object.entries(cell.attachments || {})) cell.attachments[name] = bundle(attachment);
    for (const output of cell.outputs || []) {
      if (output.text !== undefined) output.text = join(output.text);
      if (output.data) output.data = bundle(output.data);
    }
  }
  return copy;
}

// A two-by-two red PNG, and a small JPEG drawn by Python's imaging library (matplotlib's).
const RED_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==";
const jpeg = () =>
  execFileSync("/usr/bin/python3", ["-c", "import base64, io, PIL.Image as I; b = io.BytesIO(); I.new('RGB', (4, 3), (0, 72, 192)).save(b, 'JPEG'); print(base64.b64encode(b.getvalue()).decode())"])
    .toString()
    .trim();

// A notebook as another tool writes it, made to attack the page that holds the kernel's token:
// markdown with a script, an event attribute and script links beside ordinary markdown, an
// attached image, and image outputs of every kind, an SVG among them that carries a script.
function foreignNotebook() {
  const hostileSvg = `<svg xmlns="http://www.w3.org/2000/svg" width="3" height="3" onload="window.hacked='svg onload'"><script>window.hacked='svg script'</script><rect width="3" height="3" fill="green"/></svg>`;
  const markdown = (id, source, attachments) => ({ cell_type: "markdown", id, metadata: {}, source, ...(attachments ? { attachments } : {}) });
  const output = (mime, value) => ({ output_type: "display_data", data: { [mime]: value, "text/plain": [`<${mime}>`] }, metadata: {} });
  return {
    cells: [
      markdown("intro", [
        "# Rain in *Utrecht*\n", "\n", "Measured **daily**, see [the source](https://example.org/rain) and `rain.csv`.\n", "\n",
        "- first gauge\n", "- second gauge\n", "\n", "| city | mm |\n", "|---|---|\n", "| Utrecht | 828 |\n",
      ]),
      markdown("hostile", [
        "<script>window.hacked = 'script'</script>\n", "\n",
        "<img src=\"x\" onerror=\"window.hacked = 'onerror'\"> <a href=\"javascript:window.hacked='link'\">a script link</a>\n", "\n",
        "[another script link](javascript:window.hacked='markdown') and <b onclick=\"window.hacked='click'\">bold</b>\n", "\n",
        "<iframe src=\"javascript:parent.hacked='frame'\"></iframe><svg><script>window.hacked='inline svg'</script></svg>\n",
        "![far away](http://127.0.0.2:9/tracker.png)\n",
      ]),
      markdown("picture", ["![a red square](attachment:red.png)"], { "red.png": { "image/png": RED_PNG } }),
      {
        cell_type: "code", id: "images", metadata: {}, execution_count: 3, source: ["show()"],
        outputs: [output("image/png", RED_PNG), output("image/jpeg", jpeg()), output("image/svg+xml", hostileSvg.match(/.{1,40}/g))],
      },
    ],
    metadata: { kernelspec: { display_name: "Python 3", language: "python", name: "python3" } },
    nbformat: 4,
    nbformat_minor: 5,
  };
}

// The page's question before something happens: answers it and gives its text, or null when
// nothing was asked before `act` ended.
async function answerQuestion(page, act, answer) {
  let text = null;
  const onDialog = async (dialog) => {
    text = dialog.message();
    await (answer === "accept" ? dialog.accept() : dialog.dismiss());
  };
  page.once("dialog", onDialog);
  await act();
  page.off("dialog", onDialog);
  return text;
}

const outputText = (page, n) => cell(page, n).locator(".outputs").textContent();

const scenarios = {
  // Everything a user does with a notebook whose kernel has all its packages.
  notebook: async (page) => {
    await load(page);
    assert.ok(await page.locator("#packages-notice").isHidden(), "every package is there");

    // A plot: Shift+Enter runs the cell, shows the figure and moves to a new cell.
    await runInCell(page, 0, "import matplotlib.pyplot as plt\nimport numpy as np\nx = np.linspace(0, 6.3, 200)\nplt.plot(x, np.sin(x))\nplt.title('A sine wave')\nplt.show()");
    const figure = cell(page, 0).locator(".output img");
    await figure.waitFor();
    assert.ok(await figure.evaluate((img) => img.complete && img.naturalWidth > 100), "the figure is a drawn image");
    assert.equal(await page.locator("#cells > li").count(), 2);
    assert.ok(await cell(page, 1).locator("textarea").evaluate((element) => element === document.activeElement), "focus moved on");

    // A table, and state kept from the cell before.
    await runInCell(page, 1, "import pandas as pd\npd.DataFrame({'x': x[:3].round(2), 'sin': np.sin(x[:3]).round(3)})");
    const table = cell(page, 1).locator(".output table");
    await table.waitFor();
    assert.equal(await table.locator("thead th").nth(1).textContent(), "x");

    // An error shows its traceback.
    await runInCell(page, 2, "undefined_name + 1");
    const error = cell(page, 2).locator(".output.error");
    await error.waitFor();
    assert.match(await error.textContent(), /NameError: name 'undefined_name' is not defined/);

    // A cell that runs says so and can be interrupted.
    await cell(page, 3).locator("textarea").fill("import time\nwhile True:\n    time.sleep(0.05)");
    await cell(page, 3).getByRole("button", { name: "Run", exact: true }).click();
    await cell(page, 3).locator(".run-state").getByText(/Running…/).waitFor();
    await screenshot(page, "notebook-running");
    await cell(page, 3).locator(".run-state").getByRole("button", { name: "Interrupt" }).click();
    await cell(page, 3).locator(".output.error").getByText(/KeyboardInterrupt/).waitFor({ timeout: 20000 });

    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, "notebook");

    // Cells move and go away.
    await cell(page, 3).getByRole("button", { name: "Move cell up" }).click();
    assert.match(await cell(page, 2).locator("textarea").inputValue(), /while True/);
    await cell(page, 2).getByRole("button", { name: "Delete cell" }).click();
    assert.equal(await page.locator("#cells > li").count(), 3);

    // Save to the documents folder, then open it again.
    await page.getByRole("button", { name: "Save…" }).click();
    await page.getByLabel("Name").fill("sine study");
    await page.locator("#save-dialog").getByRole("button", { name: "Save" }).click();
    await page.getByText(/Saved to .*sine study\.ipynb/).waitFor();
    if (HOME) {
      const saved = JSON.parse(readFileSync(path.join(HOME, "Documents", "sine study.ipynb"), "utf8"));
      assert.equal(saved.cells.length, 3);
      assert.ok(saved.cells[0].outputs.some((output) => output.data && output.data["image/png"]), "the figure is in the file");
    }
    await cell(page, 0).getByRole("button", { name: "Delete cell" }).click();
    page.once("dialog", (dialog) => dialog.accept());
    await page.getByRole("button", { name: "Open…" }).click();
    await page.locator("#open-dialog").getByRole("button", { name: "Open sine study.ipynb" }).click();
    await page.getByText("Opened sine study.ipynb.").waitFor();
    assert.equal(await page.locator("#cells > li").count(), 3);
    await cell(page, 0).locator(".output img").waitFor();
    assert.equal(await page.locator("#file-name").textContent(), "sine study.ipynb");
  },

  // Python typed as a person types it: Tab and Shift+Tab indent, Enter keeps the indentation.
  editing: async (page) => {
    await load(page);
    const code = source(page, 0);
    await code.click();
    await page.keyboard.type("for i in range(3):");
    await page.keyboard.press("Enter");
    await page.keyboard.type("if i:");
    await page.keyboard.press("Enter");
    await page.keyboard.type("print(i)");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.type("print('done')");
    assert.equal(await code.inputValue(), "for i in range(3):\n    if i:\n        print(i)\nprint('done')");
    await code.press("Shift+Enter");
    await page.waitForFunction(() => /\[\d+\]/.test(document.querySelector("#cells > li .prompt").textContent), null, { timeout: 60000 });
    assert.equal(await cell(page, 0).locator(".output").textContent(), "1\n2\ndone\n");

    // The selected lines move together; the caret alone gets spaces to the next stop.
    await code.focus();
    // A selection that ends where a line starts leaves that line alone.
    await code.evaluate((element) => element.setSelectionRange(0, element.value.indexOf("        print(i)")));
    await page.keyboard.press("Tab");
    assert.equal(await code.inputValue(), "    for i in range(3):\n        if i:\n        print(i)\nprint('done')");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await code.inputValue(), "for i in range(3):\nif i:\n        print(i)\nprint('done')");
    await code.evaluate((element) => element.setSelectionRange(element.value.length, element.value.length));
    await page.keyboard.press("Enter");
    await page.keyboard.type("ab");
    await page.keyboard.press("Tab");
    await page.keyboard.type("#");
    assert.match(await code.inputValue(), /\nab  #$/);
    // The browser's undo takes the indentation back as it takes typing back.
    await page.keyboard.press("Control+z");
    await page.keyboard.press("Control+z");
    assert.match(await code.inputValue(), /\nab$/);

    // Esc, then Tab, leaves the cell.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Tab");
    assert.equal(await code.evaluate((element) => element === document.activeElement), false);
  },

  // Unsaved cells are not lost to a reload without a question; saved ones reload quietly, and
  // the page keeps its token for the kernel across the reload.
  unsaved: async (page) => {
    await load(page);
    await source(page, 0).click();
    await page.keyboard.type("kept = 'unsaved work'");
    assert.equal(await reload(page, "stay"), "beforeunload");
    assert.equal(await source(page, 0).inputValue(), "kept = 'unsaved work'", "staying keeps the cell");

    assert.equal(await reload(page, "leave"), "beforeunload");
    await waitReady(page);
    assert.equal(await source(page, 0).inputValue(), "");
    await runInCell(page, 0, "6 * 7");
    assert.equal(await cell(page, 0).locator(".output").textContent(), "42", "the reloaded page still runs cells");

    await page.getByRole("button", { name: "Save…" }).click();
    await page.getByLabel("Name").fill("answer");
    await page.locator("#save-dialog").getByRole("button", { name: "Save" }).click();
    await page.getByText(/Saved to .*answer\.ipynb/).waitFor();
    assert.equal(await reload(page, "stay"), "none", "nothing unsaved: no question");
    await waitReady(page);
  },

  // A notebook from another tool, opened, changed and saved again, keeps what the page does
  // not show: attachments, widget outputs, metadata, counts.
  "other-tools": async (page) => {
    const documents = path.join(HOME, "Documents");
    mkdirSync(documents, { recursive: true });
    const names = ["widgets-and-attachments.ipynb", "rich-outputs.ipynb"];
    for (const name of names) copyFileSync(path.join(FIXTURES, name), path.join(documents, name));
    await load(page);
    for (const name of names) {
      const original = JSON.parse(readFileSync(path.join(FIXTURES, name), "utf8"));
      await page.getByRole("button", { name: "Open…" }).click();
      await page.locator("#open-dialog").getByRole("button", { name: `Open ${name}` }).click();
      await page.getByText(`Opened ${name}.`).waitFor();
      const last = original.cells.length - 1;
      await source(page, last).fill("edited = True");
      await page.getByRole("button", { name: "Save…" }).click();
      await page.getByLabel("Name").fill(`saved ${name}`);
      await page.locator("#save-dialog").getByRole("button", { name: "Save" }).click();
      await page.getByText(`Saved to ${path.join(documents, `saved ${name}`)}.`).waitFor();

      const saved = JSON.parse(readFileSync(path.join(documents, `saved ${name}`), "utf8"));
      original.cells[last].source = "edited = True";
      assert.deepEqual(normalised(saved), normalised(original), name);
    }
    await screenshot(page, "notebook-other-tools");
  },

  // Printed lines show while their cell runs, and the page follows them down.
  live: async (page) => {
    await load(page);
    const code = "import time\nfor i in range(60):\n    print(f'line {i}')\n    time.sleep(0.05 if i else 1.5)\ntime.sleep(4)\nprint('end')";
    await source(page, 0).fill(code);
    await cell(page, 0).getByRole("button", { name: "Run", exact: true }).click();
    const running = () => cell(page, 0).evaluate((item) => item.dataset.state);
    await page.waitForFunction(() => /line 0/.test(document.querySelector("#cells > li .outputs").textContent));
    assert.equal(await running(), "running", "the first line shows while the cell runs");
    assert.doesNotMatch(await outputText(page, 0), /line 1\b/);
    await page.waitForFunction(() => /line 59/.test(document.querySelector("#cells > li .outputs").textContent));
    assert.equal(await running(), "running", "every line shows before the cell ends");
    // The lines no longer fit: the page has scrolled along and the last one is in view.
    const view = await page.evaluate(() => {
      const box = document.querySelector("#cells > li .outputs").getBoundingClientRect();
      return { scrolled: window.scrollY, bottom: box.bottom, height: window.innerHeight, tall: box.height };
    });
    assert.ok(view.tall > view.height / 2, `the output is long (${view.tall} px)`);
    assert.ok(view.scrolled > 0 && view.bottom <= view.height, `the end of the output is in view: ${JSON.stringify(view)}`);
    await screenshot(page, "notebook-live");
    await page.waitForFunction(() => document.querySelector("#cells > li").dataset.state === "idle", null, { timeout: 60000 });
    const lines = (await outputText(page, 0)).trim().split("\n");
    assert.equal(lines.length, 61);
    assert.equal(lines.at(-1), "end");
  },

  // Restart asks first; staying keeps every variable.
  restart: async (page) => {
    await load(page);
    await runInCell(page, 0, "kept = 41");
    const restart = () => page.getByRole("button", { name: "Restart" }).click();
    const question = await answerQuestion(page, restart, "dismiss");
    assert.match(question || "", /^Restart Python\? Every variable/, "Restart asks first");
    await runInCell(page, 1, "kept + 1");
    assert.equal(await outputText(page, 1), "42", "staying keeps the variables");
    assert.ok(await answerQuestion(page, restart, "accept"));
    await page.getByText("Python was restarted: every variable is gone.").waitFor();
    await runInCell(page, 1, "kept + 1");
    assert.match(await outputText(page, 1), /NameError/);
  },

  // A notebook from another tool: its text cells read as formatted text, its images show, and
  // nothing it carries runs or reaches out.
  foreign: async (page) => {
    const documents = path.join(HOME, "Documents");
    mkdirSync(documents, { recursive: true });
    writeFileSync(path.join(documents, "foreign.ipynb"), JSON.stringify(foreignNotebook()));
    const requests = [];
    page.on("request", (request) => requests.push(request.url()));
    await load(page);
    await page.getByRole("button", { name: "Open…" }).click();
    await page.locator("#open-dialog").getByRole("button", { name: "Open foreign.ipynb" }).click();
    await page.getByText("Opened foreign.ipynb.").waitFor();

    const intro = cell(page, 0).locator(".rendered");
    assert.equal(await intro.locator("h1").textContent(), "Rain in Utrecht");
    assert.equal(await intro.locator("h1 em").textContent(), "Utrecht");
    assert.equal(await intro.locator("strong").textContent(), "daily");
    assert.equal(await intro.locator("code").textContent(), "rain.csv");
    assert.equal(await intro.locator("li").count(), 2);
    assert.equal(await intro.locator("td").nth(1).textContent(), "828");
    assert.equal(await intro.getByRole("link", { name: "the source" }).getAttribute("href"), "https://example.org/rain");
    assert.ok(await cell(page, 0).locator("textarea").isHidden(), "the markdown source is not shown as raw text");

    const hostile = cell(page, 1).locator(".rendered");
    assert.equal(await hostile.locator("script, iframe, svg, [onerror], [onclick], [onload]").count(), 0);
    assert.equal(await hostile.locator("b").textContent(), "bold");
    for (const name of ["a script link", "another script link"]) {
      assert.equal(await hostile.getByText(name).getAttribute("href"), null, `${name} leads nowhere`);
    }
    await hostile.getByText("a script link").click();
    await hostile.locator("b").click();
    assert.equal(await hostile.locator("img").count(), 0, "no image from a server, none that failed");

    const attached = cell(page, 2).locator(".rendered img");
    assert.equal(await attached.getAttribute("alt"), "a red square");
    assert.match(await attached.getAttribute("src"), /^data:image\/png;base64,/);

    const images = cell(page, 3).locator(".output img");
    assert.equal(await images.count(), 3);
    const sources = await images.evaluateAll((all) => all.map((img) => img.src.slice(0, 24)));
    assert.deepEqual(sources, ["data:image/png;base64,iV", "data:image/jpeg;base64,/", "data:image/svg+xml;base6"]);
    await page.waitForFunction(() => [...document.querySelectorAll("#cells .output img, #cells .rendered img")].every((img) => img.complete && img.naturalWidth > 0));
    assert.equal(await page.locator("svg").count(), 0, "SVG is shown as an image, never inline");

    // Editing a text cell shows its source; Shift+Enter shows it as it reads again.
    await cell(page, 0).getByRole("button", { name: "Edit text" }).click();
    assert.match(await source(page, 0).inputValue(), /^# Rain in \*Utrecht\*/);
    await source(page, 0).fill("## Changed *text*");
    await source(page, 0).press("Shift+Enter");
    assert.equal(await cell(page, 0).locator(".rendered h2").textContent(), "Changed text");

    await screenshot(page, "notebook-foreign");
    assert.equal(await page.evaluate(() => window.hacked), undefined, "nothing in the notebook ran");
    const outside = requests.filter((url) => !url.startsWith("http://127.0.0.1:8799/") && !url.startsWith("data:"));
    assert.deepEqual(outside, [], "the page fetched nothing from elsewhere");
  },

  // A kernel whose python cannot import pandas: the page names it, plain Python still runs.
  missing: async (page) => {
    await load(page);
    const notice = page.locator("#packages-notice");
    assert.ok(await notice.isVisible(), "the missing package is named");
    assert.match(await notice.textContent(), /^Not installed: pandas\. /);
    await runInCell(page, 0, "sum(range(5))");
    assert.equal(await cell(page, 0).locator(".output").textContent(), "10");
    await screenshot(page, "notebook-missing");
  },
};

// Console errors a scenario expects. Chromium reports each event attribute that the page's
// policy refuses as HTML is parsed, before the page drops it: the foreign notebook's hostile
// attributes are reported so, and whether any of them ran is asserted in the scenario itself.
const TOLERATED = {
  foreign: /^Executing inline event handler violates the following Content Security Policy directive 'script-src 'self''/,
};

async function main(name) {
  const scenario = scenarios[name];
  if (!scenario) throw new Error(`no scenario ${name}`);
  const profile = mkdtempSync(path.join(tmpdir(), "sorvanel-notebook-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1120, height: 840 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  // A loaded two-core machine can take longer than Playwright's 30 s default to load a page or
  // show an element; the waits still end as soon as the page is there.
  context.setDefaultTimeout(90_000);
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error" && !TOLERATED[name]?.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  try {
    await scenario(page);
    assert.deepEqual(problems, [], "the page reports no errors");
    console.log(`scenario ${name}: passed`);
  } catch (error) {
    await screenshot(page, `${name}-failure`).catch(() => {});
    console.log(`scenario ${name}: failed\n${error.stack || error}`);
    process.exitCode = 1;
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

await main(process.argv[2] || "notebook");
