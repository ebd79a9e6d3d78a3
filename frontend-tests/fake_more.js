// The fake shell's answers for the further engine methods (search, polls, view-once,
// channels, lobby, policy, privacy ...), laid over the landed fake: calls are logged in
// the same data.calls, and a test sets answers or errors per method.
import { useBackend } from "../frontend/js/shell.js";
import { fake, data, ids } from "./fake_shell.js";

const { ME, BOB, CAROL, DAVE, hex16 } = ids;

function defaults() {
  return {
    search: () => [],
    "poll.tally": () => ({ counts: [0, 0], voters: [[], []], total: 0, closed: false }),
    "viewonce.state": () => ({ opened: false }),
    "viewonce.consume": () => ({ ok: true }),
    "gif.info": () => ({ gif: true, w: 320, h: 240, frames: 12, autoplay: true }),
    "location.live": () => [],
    "notify.classify": () => ({ level: "normal" }),
    "meta.get": (p) => ({ value: state.meta[p.key] ?? null }),
    "meta.put": (p) => { if (p.value) state.meta[p.key] = p.value; else delete state.meta[p.key]; return {}; },
    "invite.lobby": () => [],
    "invite.approve": () => ({ ok: true }),
    "invite.deny": () => ({ ok: true }),
    "invite.rotate": (p) => ({ id: p.id, link: "wexmor://i/" + "r".repeat(120), code: "WX-8K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF", expiresAt: 0 }),
    "invite.create": (p) => ({ id: "9e".repeat(16), link: "wexmor://i/" + "m".repeat(120), code: "WX-7K2M-Q9PX-4TRB-8VWN-C3HZ-6DJF",
                               expiresAt: 0, addrs: 1, multi: !!p.kind, maxUses: p.maxUses || 0, approval: !!p.approval }),
    "group.policy": () => ({ version: 1, creator: ME, admins: [], sendAdmins: false, infoAdmins: false, annAdmins: false }),
    "group.setPolicy": () => ({ ok: true }),
    "channel.list": () => state.channels,
    "channel.create": (p) => {
      const c = { id: "cc".repeat(16), name: p.name, owner: ME, admins: [], invite: "ab".repeat(40), subscribersKnown: 0 };
      state.channels.push(c);
      return { id: c.id, invite: c.invite };
    },
    "channel.join": () => ({ id: "dd".repeat(16), name: "Town news" }),
    "channel.posts": () => state.posts,
    "channel.publish": () => ({ forwardTo: [BOB], post: "fe".repeat(30) }),
    "channel.receive": () => ({ status: "new", author: BOB, body: "hello", forwardTo: [DAVE, BOB], ts: 1 }),
    "channel.neighbours": (p) => ({ n: (p.peers || []).length }),
    "channel.digest": () => ({ ids: ["01".repeat(16)] }),
    "channel.missing": () => ({ posts: ["ef".repeat(30)] }),
    "channel.admins": () => ({ list: "ad".repeat(40) }),
    "channel.adminsUpdate": () => ({ applied: true }),
    "meta.all": (p) => Object.fromEntries(Object.entries(state.meta).filter(([k]) => k.startsWith(p.prefix || ""))),
    "community.edit": () => ({ community: "c2".repeat(60) }),
    "community.create": () => ({ community: "c0".repeat(60), id: "c1".repeat(16) }),
    "community.check": () => ({ announce: "cc".repeat(16), groups: [hex16("9")], id: "c1".repeat(16), name: "Street", newer: true, owner: BOB, valid: true, version: 2 }),
    "history.offer": () => ({ manifest: "4d".repeat(40), key: "6b".repeat(32), messages: 42, size: 9000 }),
    "history.request": () => ({ asked: 2 }),
    "history.import": () => ({ chats: 3, messages: 42 }),
    "file.pause": () => ({}),
    "file.deliverOffline": (p) => ({ holders: p.holders }),
    "vouch.create": () => ({ a: "0a".repeat(50) }),
    "vouch.check": () => ({ counts: true, voucher: BOB, subject: CAROL, ts: 1 }),
    "protect.get": () => ({ on: false }),
    "protect.set": () => ({}),
    "onion.set": () => ({}),
    "helpers.set": () => ({}),
    "anchor.set": () => ({}),
    net: () => ({ ...data.net, onion: "seimbang", onionRelay: false }),
  };
}

export const state = { answers: defaults(), errors: {}, meta: {}, channels: [], posts: [] };

// Fresh answers; call after the scene started (it installs the landed fake).
export function installMore() {
  Object.assign(state, { answers: defaults(), errors: {}, meta: {}, channels: [], posts: [] });
  useBackend(moreBackend);
}

export const moreBackend = {
  async invoke(name, args = {}) {
    if (name === "plugin:opener|open_url") { data.calls.push([name, args]); return null; }
    if (name !== "engine_request" || !Object.hasOwn(state.answers, args.method)) return fake.invoke(name, args);
    data.calls.push([name, args]);
    await new Promise((r) => setTimeout(r, 1));
    if (Object.hasOwn(state.errors, args.method)) throw state.errors[args.method];
    // A copy of the value, as the page gets one from the shell.
    const v = await state.answers[args.method](args.params || {});
    return v === undefined ? v : JSON.parse(JSON.stringify(v));
  },
  listen: (event, fn) => fake.listen(event, fn),
};
