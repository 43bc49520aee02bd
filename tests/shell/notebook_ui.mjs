// Drives the notebook page in real Chromium against the real kernel, which the calling test has
// started with the home folder NOTEBOOK_HOME. NOTEBOOK_URL carries the kernel's token in its
// fragment, as the notebook window's address does.
//
//   node notebook_ui.mjs <scenario>
//
// Prints "scenario <name>: passed" and exits 0, or prints the failure and exits 1.

import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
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
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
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
