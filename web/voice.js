// The voice placeholder: speaks the overlay protocol without holding a call. It reports ready
// once it listens for commands, answers "start" with "connecting" and, 700 ms later, an error
// saying that voice isn't available yet, and publishes each state it shows.
(function () {
  "use strict";
  var UNAVAILABLE = "Voice calls arrive with the next web update. Nothing is listening yet.";
  var api = window.__ORVANTA__;
  var card = document.getElementById("card");
  var bubble = document.getElementById("bubble");
  var muteButton = document.getElementById("mute");
  var muted = false;

  // The page ignores what its calls answer, refusals included.
  function call(command, args) {
    try {
      Promise.resolve(api.core.invoke(command, args)).catch(function () {});
    } catch (ignored) {
      // nothing to do
    }
  }

  function publish(phase, error) {
    card.hidden = phase === "idle";
    bubble.hidden = !error;
    bubble.textContent = error || "";
    muteButton.disabled = phase !== "live";
    var snapshot = { phase: phase, muted: muted, agentSpeaking: false };
    if (error) snapshot.error = error;
    call("voice_overlay_publish", { snapshot: snapshot });
  }

  function onCommand(event) {
    switch (event && event.payload) {
      case "start":
        publish("connecting");
        setTimeout(function () { publish("error", UNAVAILABLE); }, 700);
        break;
      case "end":
        publish("idle");
        break;
      case "toggle-mute":
        muted = !muted;
        break;
      default:
        break;
    }
  }

  document.getElementById("end").addEventListener("click", function () { publish("idle"); });
  muteButton.addEventListener("click", function () { muted = !muted; });

  try {
    Promise.resolve(api.event.listen("voice-overlay://command", onCommand)).then(
      function () { call("voice_overlay_ready"); },
      function () {});
  } catch (ignored) {
    // Without the listener the page never reports ready.
  }
})();
