// Screens of the real front-end over the fake shell, by scene name. Used by the
// screenshot page (demo.html#<scene>) and by the screen tests of the test page.
import { useBackend } from "../frontend/js/shell.js";
import { fake, configure, emit, ids, reset, data } from "./fake_shell.js";
import { App } from "../frontend/js/app.js";

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

export async function runScene(scene, root) {
  reset();
  if (scene === "busy") configure({ startError: "STORE_BUSY: Wexmor is already open on this computer. Close the other window first." });
  if (scene === "keymissing") configure({ startError: "KEY_MISSING: this computer has Wexmor data but its key is not in the keychain. Your chats are kept. Restore the key or remove the account in Settings." });
  if (scene === "first" || scene === "restore") configure({ noName: true });
  if (scene === "storage") {
    data.net = { ...data.net, storageRollback: true, storageDamaged: ["n01"] };
    emit("engine", JSON.stringify({ type: "storeDamaged", files: ["n01", "k7"] }));
  }
  useBackend(fake);
  const app = new App(root);
  await app.start();
  await wait(30);
  const bob = ids.hex16("1");
  if (scene === "chat" || scene === "dialog" || scene === "progress") {
    app.openConv({ conv: bob, peer: ids.BOB });
    await wait(50);
  }
  if (scene === "chat" || scene === "dialog")
    emit("engine", JSON.stringify({ type: "typing", identity: ids.BOB, conv: bob, on: true, state: "typing" }));
  if (scene === "dialog") { await wait(20); root.querySelector(".conv-head .btn").click(); }
  if (scene === "progress") {
    app.store.fileStarted("ee".repeat(32), { name: "draft-v3.pdf", size: 482133, dest: "/tmp/draft-v3.pdf",
                                             messageId: (2 + 16).toString(16).padStart(2, "0").repeat(16) });
    emit("engine", JSON.stringify({ type: "progress", file: "ee".repeat(32), have: 5, total: 8 }));
  }
  if (scene === "big") { app.openConv({ conv: ids.hex16("6"), peer: ids.BOB }); await wait(80); }
  if (scene === "group") { app.go("groups"); app.openConv({ conv: ids.hex16("9"), group: true }); }
  if (scene === "devices") {
    app.go("devices");
    emit("engine", JSON.stringify({ type: "linkPending", device: "f8".repeat(32), unlockAt: 0 }));
  }
  if (scene === "settings") app.go("settings");
  if (scene === "invite") root.querySelector(".pane-head .btn.primary").click();
  if (scene === "restore") {
    root.querySelector("#tab-restore").click();
    const t = root.querySelector("textarea");
    t.value = "abandon ab";
    t.dispatchEvent(new Event("input"));
  }
  await wait(60);
  return app;
}
