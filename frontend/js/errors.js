// Turns the error texts of the shell and the engine into sentences for people.
//
// Both answer "{CODE}: {detail}" (the engine also "invalid argument: {text}" and
// "io: {text}"). The sentence people read is chosen here by the code alone; the detail
// after it is for developers and never matched, so rewording it in the shell or the
// engine changes nothing a person sees.

// The shell's refusals (desktop/refusals.h, the keychain, the profile lock, the path
// guard, the Recovery Key's check).
const SHELL = {
  STORE_BUSY: "Wexmor is already open on this computer. Close the other window first.",
  KEY_MISSING: "This computer has Wexmor data, but its key is not in the keyring. Your chats are kept. Restore the key to the keyring, or remove the account in Settings and set it up again.",
  KEYSTORE_UNAVAILABLE: "Wexmor cannot reach the keyring (the system's password store), so it cannot open your chats. Log in to a desktop session that runs a keyring, such as GNOME Keyring, then try again.",
  KEYSTORE_LOCKED: "The keyring did not open, so Wexmor cannot open your chats. If you were asked to choose a password for a new keyring, try again and choose one: it protects the keys this computer keeps. If you were asked to unlock the keyring, try again and type the password you log in with.",
  KEYSTORE_CORRUPT: "The key Wexmor keeps in the keyring is damaged. Your chats are kept, but they cannot be opened with it. Restore your account from its Recovery Key.",
  PATH_NOT_ALLOWED: "Wexmor may only use files you picked or saved here. Pick the file again.",
  FILE_GONE: "The file is no longer there.",
  PROGRAM_NOT_OPENED: "Programs are not opened from chats. Use Show in folder.",
  PROGRAM_NOT_PREVIEWED: "Programs are not previewed.",
  TOO_LARGE_TO_PREVIEW: "This file is too large to preview. Open it instead.",
  TOO_LARGE: "The file is too large.",
  BAD_NAME: "The file name was not accepted.",
  PROGRAM_NOT_FOUND: "Wexmor cannot find its own program, so it cannot start with the computer.",
  NO_HOME: "This account has no home folder, so Wexmor cannot start with the computer.",
  ENGINE_NOT_STARTED: "Wexmor is still starting. Try again in a moment.",
  ENGINE_PANICKED: "Wexmor ran into an internal problem. Try again.",
  ENGINE_BUSY: "Wexmor is still busy. Try again in a moment.",
  METHOD_NOT_ALLOWED: "This action is not available in this version of Wexmor.",
  AUTH_UNAVAILABLE: "This computer cannot confirm that you are its user, so the Recovery Key cannot be shown here.",
  AUTH_FAILED: "The password was not accepted. The Recovery Key stays hidden.",
};

const CODED = {
  INVITE_CHECKSUM: "This invite link is damaged: a character is missing or wrong. Copy it again.",
  INVITE_EXPIRED: "This invite has expired. Ask for a new one.",
  INVITE_USED: "This invite has already been used. Ask for a new one.",
  INVITE_UNKNOWN: "This invite is not known. It may have been withdrawn.",
  NO_PENDING_LINK: "No device is waiting to be linked here any more.",
  SEND_FAILED: "The message could not be sent: this chat is unknown or this device was removed.",
  BAD_MODE: "That protection setting is not known.",
  OTHER_ACCOUNT: "This computer already holds a different account. Remove it first.",
  OFFLINE_OFF: "Nearby mode is off. Switch it on in Nearby first.",
  NO_KEY: "This chat cannot go nearby yet: its nearby key is not ready. Open Nearby, wait a moment and try again.",
  PROTECTED: "IP protection hides this device nearby. Allow a contact to reach you nearby first.",
  BAD_QR: "That is not a Wexmor event room code, or the room has ended.",
  EXPIRED: "The offer has expired. Ask the sender to send the file again.",
  BAD_CHUNK: "A piece of the file arrived damaged or from the wrong drop. Ask the sender to send the file again.",
  NO_GROUP: "Push to talk needs a group you are a member of, with its nearby key. Try again in a moment.",
  PTT_OFF: "Join the talk channel first.",
  LINK_LOST: "The nearby link was lost. Move closer and try again.",
};

// A shell command this build lacks answers "NOT_BUILT: <part>/<command>"; the part is
// the command's row in the shell's command table (desktop/command_table.h), and every
// part there has its sentence here.
const NOT_BUILT_PARTS = {
  engine: "This build of Wexmor does not include the messaging engine yet, so it cannot start. Use a complete build.",
  account: "This build of Wexmor does not include removing an account yet.",
  file_dialogs: "This build of Wexmor does not include file choosers yet.",
  files: "This build of Wexmor does not include saving files yet.",
  previews: "This build of Wexmor does not include opening and previewing files yet.",
  recordings: "This build of Wexmor does not include recording yet.",
  qr: "This build of Wexmor does not include QR codes yet.",
  recovery: "This build of Wexmor does not include the Recovery Key yet.",
  sysaudio: "This build of Wexmor does not include sharing the computer's sound yet.",
  udp: "This build of Wexmor does not include direct calls yet.",
  shell: "This build of Wexmor does not include this part yet.",
  autostart: "This build of Wexmor does not include starting with the computer yet.",
};

function notBuilt(message) {
  const slash = message.indexOf("/");
  const part = slash > 0 ? message.slice(0, slash) : "";
  return Object.hasOwn(NOT_BUILT_PARTS, part) ? NOT_BUILT_PARTS[part]
                                             : "This build of Wexmor does not include this part yet.";
}

// A time in milliseconds as a local clock time, for "try again at" sentences.
function clockTime(ms) {
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return String(ms);
  return d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

function sentence(text) {
  const t = text.trim();
  if (!t) return "Something went wrong.";
  const s = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(s) ? s : s + ".";
}

// Splits "{CODE}: {message}"; a code is upper-case letters, digits and underscores.
export function splitCode(text) {
  const m = /^([A-Z][A-Z0-9_]*): ([\s\S]*)$/.exec(text);
  return m ? { code: m[1], message: m[2] } : { code: null, message: text };
}

// Gives {text, code, shell}: the sentence to show, the error code when there is one,
// and whether the text is the shell's own. Answers null for CANCELLED (the user chose
// to stop; nothing to report).
export function describeError(err) {
  if (err instanceof Error) err = err.message;
  if (typeof err !== "string") return { text: "Something went wrong.", code: null, shell: false };
  if (Object.hasOwn(SHELL, err)) return { text: SHELL[err], code: err, shell: true };
  if (err.startsWith("invalid argument: ")) {
    const what = err.slice("invalid argument: ".length);
    return { text: `Wexmor could not use this input (${what}).`, code: null, shell: false };
  }
  if (err.startsWith("io: "))
    return { text: sentence(`A file or storage step failed: ${err.slice(4)}`), code: null, shell: false };
  if (/\(os error \d+\)$/.test(err))
    return { text: sentence(`A file step failed: ${err}`), code: null, shell: false };
  const { code, message } = splitCode(err);
  if (!code) return { text: sentence(err), code: null, shell: false };
  if (code === "CANCELLED") return null;
  if (Object.hasOwn(SHELL, code)) return { text: SHELL[code], code, shell: true };
  if (code === "NOT_BUILT") return { text: notBuilt(message.trim()), code, shell: false };
  if (code === "RATE_LIMITED") {
    const until = /try again at (\d+)/.exec(message);
    const text = until ? `Too many wrong keys. Try again at ${clockTime(Number(until[1]))}.`
                       : "Too many wrong keys. Wait a moment and try again.";
    return { text, code, shell: false };
  }
  if (code === "INVITE_MALFORMED") {
    const text = message === "not a Wexmor code" ? "That is not a Wexmor code. Check it and try again."
                                                 : "That is not a Wexmor invite link.";
    return { text, code, shell: false };
  }
  if (Object.hasOwn(CODED, code)) return { text: CODED[code], code, shell: false };
  return { text: sentence(message), code, shell: false };
}

// The sentence alone, or null when there is nothing to say.
export function errorText(err) {
  const d = describeError(err);
  return d ? d.text : null;
}
