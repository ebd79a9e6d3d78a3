// Proves module scripts load (served as text/javascript) and records what the page saw.
window.testState = { module: true, events: [], deepLinks: [] };
wexmor.listen("deep-link", (url) => window.testState.deepLinks.push(url));
