// Sends errors of this page to the program's log, so that a failure the user only sees as
// "nothing happens" leaves a trace. A classic script, loaded before the modules, so that a
// module that fails to load is reported as well.
(function () {
  "use strict";
  var MAX_REPORTS = 20; // a page stuck in an error loop must not flood the log
  var sent = 0;

  function text(value) {
    if (value === undefined || value === null) return "";
    try {
      return String(value);
    } catch (e) {
      return "(unprintable)";
    }
  }

  function report(where, message, detail) {
    if (sent >= MAX_REPORTS) return;
    sent += 1;
    var body = JSON.stringify({
      where: where,
      message: text(message).slice(0, 2000),
      page: location.pathname + location.search,
      detail: text(detail).slice(0, 4000),
    });
    try {
      fetch("/api/clientlog", {
        method: "POST",
        // The secret that the application window gave this page (see apiFetch in api.js).
        headers: { "Content-Type": "application/json", "X-Sorvanel-Token": window.sorvanelToken || "" },
        body: body,
        keepalive: true,
      }).catch(function () {});
    } catch (e) {
      // Reporting must never raise an error of its own.
    }
  }

  window.addEventListener("error", function (event) {
    // Errors of elements (an image that did not load) have no message; they are not script errors.
    if (!event.message && !event.error) return;
    var error = event.error;
    var where = event.filename ? event.filename + ":" + event.lineno + ":" + event.colno : "";
    var stack = error && error.stack ? error.stack : "";
    report("window", event.message || text(error), [where, stack].filter(Boolean).join(" "));
  });

  window.addEventListener("unhandledrejection", function (event) {
    var reason = event.reason;
    var message = reason && reason.message ? reason.message : text(reason);
    report("promise", message, reason && reason.stack ? reason.stack : "");
  });

  window.sorvanelReportError = report;
})();
