// Shared by the page-script test pages. e2eReport(data) posts one JSON object to the fake
// platform's report log on the page's own origin. The body goes as plain text, so that no
// preflight is needed, also from a sandboxed frame whose origin is opaque. The promise never
// rejects.
window.e2eReport = function (data) {
  return fetch("/__fake/report", {
    method: "POST",
    headers: {"Content-Type": "text/plain"},
    body: JSON.stringify(data),
    keepalive: true,
  }).then(function () { return true; }, function () { return false; });
};
