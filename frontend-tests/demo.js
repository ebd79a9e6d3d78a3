// The real front-end over the fake shell, for screenshots: demo.html#<scene>.
import { runScene } from "./scenes.js";

window.__csp = [];
document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
await runScene(location.hash.slice(1) || "chat", document.getElementById("app"));
document.body.dataset.ready = "1";
