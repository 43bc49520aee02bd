// Sorvanel's interface: wires the parts of the page together.

import { getJson } from "./api.js";
import { initAccount } from "./account.js";
import { initChat } from "./chat.js";
import { initDocuments } from "./documents.js";
import { $, notify, wireDialogs } from "./dom.js";
import { initMake } from "./make.js";
import { initProjects } from "./projects.js";
import { initStage } from "./stage.js";
import "./leave-guard.js";

// Two tabs, "Make a page" and "Chat with the agent"; arrow keys move between them.
function wireTabs() {
  const tabs = [$("tab-make"), $("tab-chat")];
  const select = (chosen) => {
    for (const tab of tabs) {
      const selected = tab === chosen;
      tab.setAttribute("aria-selected", String(selected));
      tab.tabIndex = selected ? 0 : -1;
      $(tab.getAttribute("aria-controls")).hidden = !selected;
    }
    $(chosen === tabs[0] ? "composer-text" : "chat-text").focus();
  };
  tabs.forEach((tab, index) => {
    tab.addEventListener("click", () => select(tab));
    tab.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowRight" && event.key !== "ArrowLeft") return;
      event.preventDefault();
      const next = tabs[(index + (event.key === "ArrowRight" ? 1 : tabs.length - 1)) % tabs.length];
      next.focus();
      select(next);
    });
  });
}

async function openHelp() {
  const result = await getJson("/api/open?page=help");
  notify(result.ok ? "The help pages have opened in your browser." : result.message, result.ok ? "info" : "error");
}

wireDialogs();
wireTabs();
initStage();
initMake();
initChat();
initProjects();
initDocuments();
initAccount();
$("help-button").addEventListener("click", openHelp);
document.documentElement.dataset.ready = "true";
