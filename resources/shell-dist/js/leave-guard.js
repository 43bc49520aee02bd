// Leaving the page (quitting the program, closing its window, a reload) while a page is being
// built or the agent is answering asks first: leaving would stop that work. A reply under way
// in either log carries aria-busy until it has ended.
window.addEventListener("beforeunload", (event) => {
  if (!document.querySelector(".log > .entry.reply[aria-busy='true']")) return;
  event.preventDefault();
  event.returnValue = "";
});
