import { util } from "./lib/util.mjs";
util();
