// What the policy allows and refuses to the page's own script, recorded for the test.
const refused = fn => { try { fn(); return false; } catch (e) { return e.name; } };

// The smallest valid module: magic and version.
const wasm = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]);
let wasmCompiled;
try {
  wasmCompiled = (await WebAssembly.compile(wasm)) instanceof WebAssembly.Module;
} catch (e) {
  wasmCompiled = e.name;
}

window.testState = {
  evalRefused: refused(() => eval('1')),
  functionRefused: refused(() => new Function('return 1')),
  timerStringRan: false,
  wasmCompiled,
};
setTimeout('window.testState.timerStringRan = true', 0);
