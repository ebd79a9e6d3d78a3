// Entry of the page: starts the application once the document is ready.
import { App } from "./app.js";

const app = new App(document.getElementById("app"));
app.start();
