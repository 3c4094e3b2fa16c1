// The offline page: "Try again" goes back to the page the window wanted, given in the query
// key "retry", when that is an http or https URL. Retrying on a timer is the application's job.
(function () {
  "use strict";
  var retry = new URLSearchParams(window.location.search).get("retry");
  document.getElementById("retry").addEventListener("click", function () {
    if (retry !== null && /^https?:\/\//.test(retry)) {
      window.location.href = retry;
    }
  });
})();
