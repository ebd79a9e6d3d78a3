// The real front-end over the fake shell, for screenshots: demo.html#<scene>.
import { useBackend } from "../frontend/js/shell.js";
import { fake, configure, emit, ids, data } from "./fake_shell.js";
import { App } from "../frontend/js/app.js";

const scene = location.hash.slice(1) || "chat";
if (scene === "busy") configure({ startError: "STORE_BUSY: Wexmor is already open on this computer. Close the other window first." });
if (scene === "keymissing") configure({ startError: "KEY_MISSING: this computer has Wexmor data but its key is not in the keychain. Your chats are kept. Restore the key or remove the account in Settings." });
if (scene === "first" || scene === "restore") configure({ noName: true });
useBackend(fake);
const app = new App(document.getElementById("app"));
window.__app = app;
window.__fake = { emit, data, ids };
await app.start();
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
if (scene === "chat" || scene === "dialog") {
  await wait(30);
  const bob = ids.hex16("1");
  app.openConv({ conv: bob, peer: ids.BOB });
  await wait(50);
  emit("engine", JSON.stringify({ type: "typing", identity: ids.BOB, conv: bob, on: true, state: "typing" }));
  if (scene === "dialog") { await wait(20); document.querySelector(".conv-head .btn").click(); }
}
if (scene === "restore") { configure({ noName: true }); }
if (scene === "progress") {
  await wait(30);
  app.openConv({ conv: ids.hex16("1"), peer: ids.BOB });
  await wait(50);
  app.store.fileStarted("ee".repeat(32), { name: "draft-v3.pdf", size: 482133, dest: "/tmp/draft-v3.pdf",
                                           messageId: (2 + 16).toString(16).padStart(2, "0").repeat(16) });
  emit("engine", JSON.stringify({ type: "progress", file: "ee".repeat(32), have: 5, total: 8 }));
}
if (scene === "big") { await wait(30); app.openConv({ conv: ids.hex16("6"), peer: ids.BOB }); await wait(80); }
if (scene === "group") { await wait(30); app.go("groups"); app.openConv({ conv: ids.hex16("9"), group: true }); }
if (scene === "devices") { await wait(30); app.go("devices");
  emit("engine", JSON.stringify({ type: "linkPending", device: "f8".repeat(32), unlockAt: 0 })); }
if (scene === "settings") { await wait(30); app.go("settings"); }
if (scene === "invite") { await wait(30); document.querySelector(".pane-head .btn.primary").click(); }
if (scene === "restore") { await wait(30); document.getElementById("tab-restore").click();
  const t = document.querySelector("textarea"); t.value = "abandon ab"; t.dispatchEvent(new Event("input")); await wait(30); }
document.body.dataset.ready = "1";

