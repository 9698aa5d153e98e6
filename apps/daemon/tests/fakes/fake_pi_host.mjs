// A stand-in agent host for tests: speaks the host JSON-lines protocol on
// standard input and output, without a model behind it. Run with any Node.js
// (tests use /usr/bin/node).
//
//   node fake_pi_host.mjs [--mode rpc] [--pi-package DIR] [--cwd DIR]
//                         [--session-dir DIR] [--extension PATH] [--fault F]...
//
// Dialects: by default the multi-session one (every per-session command and
// every event carries "sessionId"; "host_ready" is written at start); with
// "--mode rpc" the single-session one (nothing names a session; the current
// session changes with "switch_session" and "new_session"). --pi-package,
// --cwd and --extension are accepted and otherwise ignored.
//
// Faults, from "--fault F" (repeatable) and from FAKE_PI_FAULTS (F,F,...):
//   silent               never answer any command
//   silent-on=TYPE       never answer commands of this type (repeatable)
//   reverse[=N]          hold answers until N (default 2) are held, then write
//                        them newest first
//   garbage              write junk between records: text that is not JSON,
//                        a lone CR, a record cut in half, JSON that is not an
//                        object, responses without a string id, an unknown
//                        event type
//   exit-on=TYPE[:CODE]  exit with CODE (default 3) on receiving a command of
//                        this type, without answering it
//   stderr-flood=N       write N lines to standard error at start and before
//                        every answer
//   delay=MS             write every answer MS milliseconds late
//   long-line=BYTES      write an event line of BYTES bytes before every answer
//   no-ready             no "host_ready" at start (multi-session dialect)
//   fail-on=TYPE         answer commands of this type with the failure
//                        "refused: TYPE" (repeatable)
//   echo-input           write every line read from standard input back on
//                        standard output, before handling it, as
//                        {"type": "host_input", "line": the line without
//                        its line feed}
//
// "open_session" of a file no session has open yet loads the file's entries
// (every JSON line but the "session" header), so "get_entries" lists them.
//
// Commands: "ping", "new_session", "open_session", "fork_session",
// "close_session", "switch_session" (single-session), "prompt", "abort",
// "set_model", "get_available_models", "get_state", "get_entries",
// "get_commands", "extension_ui_response" (a notification), and the provider
// login commands below; anything else fails with "Unknown command: TYPE". A
// line that does not parse gets a failure response with command "parse" and
// no id.
//
// Script hooks for tests:
//   "echo"     answers with data = the whole command
//   "reply"    answers with the command's "reply" object as the response's
//              fields besides "type", "id" and "command" (may drop "success")
//   "emit"     writes each string of "lines" as given, plus a line feed, then
//              answers
//   "hold"     is not answered until "release" arrives, which answers every
//              held command (oldest first) and then itself
//   "exit"     exits with "status" (default 0) without answering
//   "stderr"   writes each string of "lines" to standard error, then answers
//
// A prompt answers at once (the pre-flight verdict), then writes
// "agent_start", "message_update" (a text delta echoing the message),
// "message_end" and "agent_end" (with "leafId"). A message containing
// "[confirm]" first raises a "confirm" dialog ("extension_ui_request") and
// waits for its "extension_ui_response"; the turn then reports a
// "tool_execution_start"/"tool_execution_end" pair whose result says
// "confirmed" or "denied". "abort" cancels a waiting dialog and ends the turn
// with stopReason "aborted".

import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const args = process.argv.slice(2);
let legacy = false;
let sessionDir = path.join(os.tmpdir(), "fake-pi-sessions");
const faultList = (process.env.FAKE_PI_FAULTS || "").split(",").filter((f) => f.trim() !== "");
for (let i = 0; i < args.length; i++) {
  const flag = args[i];
  if (flag === "--mode") legacy = args[++i] === "rpc";
  else if (flag === "--session-dir") sessionDir = args[++i];
  else if (flag === "--fault") faultList.push(args[++i]);
  else if (flag === "--pi-package" || flag === "--cwd" || flag === "--extension") i++;
  else log(`ignoring unknown argument: ${flag}`);
}

const faults = { silentOn: new Set(), exitOn: new Map(), failOn: new Set() };
for (const fault of faultList) {
  const [name, value] = fault.split(/=(.*)/s);
  switch (name) {
    case "silent": faults.silent = true; break;
    case "silent-on": faults.silentOn.add(value); break;
    case "reverse": faults.reverse = Number(value || 2); break;
    case "garbage": faults.garbage = true; break;
    case "exit-on": {
      const [type, code] = value.split(":");
      faults.exitOn.set(type, Number(code || 3));
      break;
    }
    case "stderr-flood": faults.stderrFlood = Number(value); break;
    case "delay": faults.delay = Number(value); break;
    case "long-line": faults.longLine = Number(value); break;
    case "no-ready": faults.noReady = true; break;
    case "fail-on": faults.failOn.add(value); break;
    case "echo-input": faults.echoInput = true; break;
    default: log(`unknown fault: ${fault}`);
  }
}

function log(message) {
  process.stderr.write(`[pi-host] ${message}\n`);
}

function writeRaw(text) {
  process.stdout.write(text + "\n");
}

function garbage() {
  for (const line of [
    "not json at all",
    '"sk-unterminated-secret',
    "\r",
    '{"type":"response","id":',
    '{"a":1}\r{"b":2}',
    "[1,2,3]",
    '"a string"',
    '{"type":"response","id":7,"success":true}',
    '{"type":"response","success":true}',
    '{"type":"mystery_event","detail":"nobody knows me"}',
  ]) writeRaw(line);
}

function write(record) {
  if (faults.garbage) garbage();
  writeRaw(JSON.stringify(record));
}

function flood() {
  for (let i = 0; i < faults.stderrFlood; i++) log(`flood line ${i} ${"x".repeat(100)}`);
}

// Answers go through here so that the answer faults apply to them alone.
const heldForReverse = [];
function answer(record) {
  const send = () => {
    if (faults.stderrFlood) flood();
    if (faults.longLine) write({ type: "long_event", padding: "p".repeat(Math.max(0, faults.longLine - 40)) });
    if (faults.reverse) {
      heldForReverse.push(record);
      if (heldForReverse.length >= faults.reverse) {
        while (heldForReverse.length > 0) write(heldForReverse.pop());
      }
      return;
    }
    write(record);
  };
  if (faults.delay) setTimeout(send, faults.delay);
  else send();
}

function success(command, data) {
  const record = { type: "response", command: command.type, success: true };
  if (command.id !== undefined) record.id = command.id;
  if (data !== undefined) record.data = data;
  return record;
}

function failure(command, error) {
  const record = { type: "response", command: command.type ?? "unknown", success: false, error };
  if (command.id !== undefined) record.id = command.id;
  return record;
}

// Sessions: id "pi:" + file path, each with its entries and a turn in flight.
const sessions = new Map();
let current = null; // single-session dialect
const pendingUi = new Map();

function makeSession(file) {
  const session = { id: `pi:${file}`, file, piSessionId: randomUUID(), entries: [], turn: null };
  sessions.set(session.id, session);
  return session;
}

function createSessionFile() {
  fs.mkdirSync(sessionDir, { recursive: true });
  const file = path.join(sessionDir, `${Date.now()}_${randomUUID()}.jsonl`);
  fs.writeFileSync(file, JSON.stringify({ type: "session", id: randomUUID() }) + "\n");
  return file;
}

// The entries a session file holds: every JSON line but the header.
function readEntries(file) {
  const entries = [];
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    if (line.trim() === "") continue;
    try {
      const entry = JSON.parse(line);
      if (entry?.type !== "session") entries.push(entry);
    } catch {
      log(`skipping a session line that is not JSON in ${file}`);
    }
  }
  return entries;
}

function leafId(session) {
  return session.entries.length > 0 ? session.entries[session.entries.length - 1].id : undefined;
}

function sessionAnswer(session, extra) {
  const data = { sessionId: session.id, sessionFile: session.file, piSessionId: session.piSessionId };
  const leaf = leafId(session);
  if (leaf !== undefined) data.leafId = leaf;
  return { ...data, ...extra };
}

function sessionFor(command) {
  if (legacy) {
    if (!current) current = makeSession(createSessionFile());
    return current;
  }
  const session = sessions.get(command.sessionId);
  if (!session) throw new Error(`Unknown sessionId: ${command.sessionId}`);
  return session;
}

function emitEvent(session, event) {
  write(legacy ? event : { sessionId: session.id, ...event });
}

function askConfirm(session, title, message) {
  return new Promise((resolve) => {
    const id = randomUUID();
    pendingUi.set(id, { sessionId: session.id, settle: resolve });
    session.turn.dialog = id;
    const request = { type: "extension_ui_request", id, method: "confirm", title, message };
    write(legacy ? request : { type: request.type, id, sessionId: session.id, method: "confirm", title, message });
  });
}

function settleDialog(id, value) {
  const dialog = pendingUi.get(id);
  if (!dialog) return false;
  pendingUi.delete(id);
  dialog.settle(value);
  return true;
}

async function runTurn(session, message) {
  const turn = { aborted: false, dialog: null };
  session.turn = turn;
  session.entries.push({ type: "message", id: randomUUID().slice(0, 8), message: { role: "user", content: message } });
  emitEvent(session, { type: "agent_start" });
  if (message.includes("[confirm]")) {
    const confirmed = await askConfirm(session, "Allow bash?", "Run `git status`?\nquorval.always-pattern=git *");
    if (!turn.aborted) {
      const toolCallId = randomUUID();
      emitEvent(session, { type: "tool_execution_start", toolCallId, toolName: "bash", args: { command: "git status" } });
      emitEvent(session, {
        type: "tool_execution_end", toolCallId, toolName: "bash",
        result: { content: [{ type: "text", text: confirmed ? "confirmed" : "denied" }] }, isError: !confirmed,
      });
    }
  }
  if (!turn.aborted) {
    const text = `echo: ${message}`;
    emitEvent(session, { type: "message_update", usage: null, assistantMessageEvent: { type: "text_delta", contentIndex: 0, delta: text } });
    const reply = { role: "assistant", content: [{ type: "text", text }], stopReason: "stop" };
    emitEvent(session, { type: "message_end", message: reply });
    session.entries.push({ type: "message", id: randomUUID().slice(0, 8), message: reply });
  }
  session.turn = null;
  const end = { type: "agent_end", messages: [] };
  if (turn.aborted) end.stopReason = "aborted";
  const leaf = leafId(session);
  if (!legacy && leaf !== undefined) emitEvent(session, { type: "agent_end", leafId: leaf, ...end });
  else emitEvent(session, end);
}

function abortTurn(session) {
  if (!session.turn) return;
  session.turn.aborted = true;
  if (session.turn.dialog) settleDialog(session.turn.dialog, false);
}

const models = [
  { provider: "fake", id: "fake-small", name: "Fake Small" },
  { provider: "fake", id: "fake-large", name: "Fake Large" },
];
let model = models[0];

const held = [];

// Provider logins: login id -> { providerId, promptId }.
const logins = new Map();

function startLogin(command) {
  if (typeof command.loginId !== "string") throw new Error("loginId is required");
  if (typeof command.providerId !== "string") throw new Error("providerId is required");
  if (logins.has(command.loginId)) throw new Error(`Login already running: ${command.loginId}`);
  const login = { providerId: command.providerId, promptId: randomUUID() };
  logins.set(command.loginId, login);
  answer(success(command));
  setImmediate(() => {
    write({ type: "auth_event", loginId: command.loginId, event: { type: "auth", url: "https://login.invalid/device" } });
    write({ type: "auth_prompt", loginId: command.loginId, promptId: login.promptId, prompt: { message: "Paste the code" } });
  });
}

function endLogin(loginId, outcome) {
  const login = logins.get(loginId);
  logins.delete(loginId);
  write({ type: "auth_login_end", loginId, providerId: login.providerId, ...outcome });
}

function answerLoginPrompt(command) {
  const login = logins.get(command.loginId);
  if (!login || login.promptId !== command.promptId) {
    log(`auth_prompt_response for unknown prompt ${command.loginId}/${command.promptId}`);
    return;
  }
  if (command.cancelled === true) endLogin(command.loginId, { success: false, error: "Login cancelled" });
  else if (command.value === "fake-code") endLogin(command.loginId, { success: true });
  else endLogin(command.loginId, { success: false, error: "Invalid code" });
}

function handle(command) {
  switch (command.type) {
    case "ping":
      return success(command, { protocol: 1, piVersion: "0.0.0-fake", sessions: sessions.size });
    case "new_session": {
      const session = makeSession(createSessionFile());
      if (legacy) {
        current = session;
        return success(command, { cancelled: false });
      }
      return success(command, sessionAnswer(session, {}));
    }
    case "open_session": {
      if (!command.sessionPath) throw new Error("sessionPath is required");
      const file = path.resolve(command.sessionPath);
      const known = sessions.get(`pi:${file}`);
      if (known) return success(command, sessionAnswer(known, { reused: true }));
      if (!fs.existsSync(file)) throw new Error(`Session file not found: ${file}`);
      const opened = makeSession(file);
      opened.entries = readEntries(file);
      return success(command, sessionAnswer(opened, { reused: false }));
    }
    case "switch_session": {
      if (!command.sessionPath) throw new Error("sessionPath is required");
      const file = path.resolve(command.sessionPath);
      current = sessions.get(`pi:${file}`) ?? makeSession(file);
      return success(command, { cancelled: false });
    }
    case "fork_session": {
      if (!command.parentSessionPath) throw new Error("parentSessionPath is required");
      if (!command.forkLeafId) throw new Error("forkLeafId is required");
      const file = createSessionFile();
      return success(command, { sessionId: `pi:${file}`, sessionFile: file, leafId: command.forkLeafId });
    }
    case "close_session": {
      const session = sessions.get(command.sessionId);
      if (!session) return success(command, { closed: false });
      abortTurn(session);
      sessions.delete(session.id);
      return success(command, { closed: true });
    }
    case "prompt": {
      const session = sessionFor(command);
      if (typeof command.message !== "string") throw new Error("message is required");
      if (session.turn && command.streamingBehavior !== "steer")
        throw new Error("Agent is already processing. Specify streamingBehavior ('steer' or 'followUp') to queue the message.");
      answer(success(command));
      if (!session.turn) setImmediate(() => runTurn(session, command.message));
      return null;
    }
    case "abort":
      abortTurn(sessionFor(command));
      return success(command);
    case "set_model": {
      const found = models.find((m) => m.provider === command.provider && m.id === command.modelId);
      if (!found) throw new Error(`Model not found: ${command.provider}/${command.modelId}`);
      sessionFor(command);
      model = found;
      return success(command, found);
    }
    case "get_available_models":
      return success(command, { models });
    case "get_state": {
      const session = sessionFor(command);
      return success(command, {
        model, thinkingLevel: "off", isStreaming: session.turn !== null, isCompacting: false,
        steeringMode: "all", followUpMode: "one-at-a-time", sessionFile: session.file,
        sessionId: session.piSessionId, autoCompactionEnabled: true,
        messageCount: session.entries.length, pendingMessageCount: 0,
      });
    }
    case "get_entries": {
      const session = sessionFor(command);
      let entries = session.entries;
      if (command.since !== undefined) {
        const at = entries.findIndex((e) => e.id === command.since);
        if (at < 0) throw new Error(`Entry not found: ${command.since}`);
        entries = entries.slice(at + 1);
      }
      return success(command, { entries, leafId: leafId(session) });
    }
    case "get_commands":
      return success(command, {
        commands: [
          { name: "review", description: "Review the changes", source: "extension" },
          { name: "skill:deploy", description: "Deploy the app", source: "skill" },
        ],
      });
    case "auth_login_start":
      startLogin(command);
      return null;
    case "auth_logout":
    case "auth_refresh":
      return success(command, {});
    case "auth_login_cancel":
      if (logins.has(command.loginId)) endLogin(command.loginId, { success: false, error: "Login cancelled" });
      return success(command);
    case "echo":
      return success(command, command);
    case "reply":
      return { type: "response", ...(command.id !== undefined ? { id: command.id } : {}), command: command.type, ...command.reply };
    case "emit":
      for (const line of command.lines ?? []) writeRaw(line);
      return success(command);
    case "stderr":
      for (const line of command.lines ?? []) process.stderr.write(line + "\n");
      return success(command);
    case "hold":
      held.push(command);
      return null;
    case "release":
      while (held.length > 0) answer(success(held.shift()));
      return success(command);
    case "exit":
      process.exit(command.status ?? 0);
      return null;
    default:
      throw new Error(`Unknown command: ${command.type}`);
  }
}

function handleLine(line) {
  let command;
  try {
    command = JSON.parse(line);
  } catch (error) {
    answer({ type: "response", command: "parse", success: false, error: `Failed to parse command: ${error.message}` });
    return;
  }
  if (command?.type === "extension_ui_response") {
    const value = command.cancelled === true ? false : command.confirmed === true;
    if (!settleDialog(command.id, value)) log(`extension_ui_response for unknown request ${command.id}`);
    return;
  }
  if (command?.type === "auth_prompt_response") {
    answerLoginPrompt(command);
    return;
  }
  if (faults.exitOn.has(command?.type)) process.exit(faults.exitOn.get(command.type));
  if (faults.failOn.has(command?.type)) {
    answer(failure(command, `refused: ${command.type}`));
    return;
  }
  let response;
  try {
    response = handle(command);
  } catch (error) {
    response = failure(command ?? {}, error.message);
  }
  if (response === null) return;
  if (faults.silent || faults.silentOn.has(command?.type)) return;
  answer(response);
}

let pending = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  pending += chunk;
  let feed;
  while ((feed = pending.indexOf("\n")) >= 0) {
    let line = pending.slice(0, feed);
    pending = pending.slice(feed + 1);
    if (faults.echoInput) writeRaw(JSON.stringify({ type: "host_input", line }));
    if (line.endsWith("\r")) line = line.slice(0, -1);
    if (line.trim() === "") continue;
    handleLine(line);
  }
});
process.stdin.on("end", () => process.exit(0));
process.on("SIGTERM", () => process.exit(143));

if (faults.stderrFlood) flood();
if (!legacy && !faults.noReady) write({ type: "host_ready", protocol: 1, piVersion: "0.0.0-fake" });
