// Multi-session agent host.
//
// One Node.js process per worktree that holds any number of sessions of the
// coding agent through its library entry point, driven by keshd over JSON
// lines: commands on standard input, responses and events on standard
// output, every per-session command and event naming its session
// ("sessionId": "pi:" + the session file). Diagnostics go to standard error
// as "[pi-host] ..." lines; nothing but protocol records ever reaches
// standard output.
//
//   node host.mjs --pi-package <dir> --cwd <worktree>
//                 [--session-dir <dir>] [--extension <path>]...

import { randomUUID } from "node:crypto";
import * as fs from "node:fs";
import * as path from "node:path";
import { StringDecoder } from "node:string_decoder";
import { pathToFileURL } from "node:url";

// ---------------------------------------------------------------------------
// Output. The protocol writer is captured before anything else can run, and
// every other write to standard output (a stray console.log of an extension)
// is sent to standard error instead, so it can never corrupt a record.

const writeProtocol = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, encoding, callback) => process.stderr.write(chunk, encoding, callback);
process.stdout.on("error", (error) => log(`write failed: ${messageOf(error)}`));

function log(message) {
  try {
    process.stderr.write(`[pi-host] ${message}\n`);
  } catch {
    // Nowhere left to report to.
  }
}

function messageOf(error) {
  if (error instanceof Error) return error.message;
  return String(error);
}

function writeLine(text) {
  try {
    writeProtocol(`${text}\n`);
  } catch (error) {
    log(`write failed: ${messageOf(error)}`);
  }
}

function emit(record) {
  let text;
  try {
    text = JSON.stringify(record);
  } catch (error) {
    log(`write failed: ${messageOf(error)}`);
    return;
  }
  writeLine(text);
}

function success(id, command, data) {
  const response = { id, type: "response", command, success: true };
  if (data !== undefined) response.data = data;
  return response;
}

function failure(id, command, error) {
  return { id, type: "response", command, success: false, error };
}

// A failure reported to the daemon as the answer of the command at hand.
class CommandError extends Error {}

// ---------------------------------------------------------------------------
// Arguments, read pairwise.

const PROTOCOL_VERSION = 1;

function parseArguments(argv) {
  const options = { piPackage: undefined, cwd: undefined, sessionDir: undefined, extensions: [] };
  for (let i = 0; i < argv.length; ) {
    const flag = argv[i];
    const value = argv[i + 1];
    switch (flag) {
      case "--pi-package":
        options.piPackage = value;
        break;
      case "--cwd":
        options.cwd = value;
        break;
      case "--session-dir":
        options.sessionDir = value;
        break;
      case "--extension":
        if (value) options.extensions.push(value);
        break;
      default:
        log(`ignoring unknown argument: ${flag}`);
        i += 1;
        continue;
    }
    i += 2;
  }
  return options;
}

function startupFailure(message) {
  emit({ type: "host_error", error: message });
  process.exit(1);
}

const options = parseArguments(process.argv.slice(2));

let pi;
try {
  if (!options.piPackage) throw new Error("--pi-package is required");
  if (!options.cwd) throw new Error("--cwd is required");
  pi = await import(pathToFileURL(path.join(options.piPackage, "dist", "index.js")).href);
} catch (error) {
  startupFailure(`pi package import failed: ${messageOf(error)}`);
}

process.title = "pi-quorval-host";
process.env.PI_CODING_AGENT = "true";
process.env.AI_AGENT = "pi";
process.removeAllListeners("warning");
process.on("warning", () => {});

async function importOptional(relative) {
  try {
    return await import(pathToFileURL(path.join(options.piPackage, relative)).href);
  } catch (error) {
    log(`optional module ${relative} unavailable: ${messageOf(error)}`);
    return undefined;
  }
}

const httpDispatcher = await importOptional("dist/core/http-dispatcher.js");
let themeModule = await importOptional("dist/modes/interactive/theme/theme.js");

// ---------------------------------------------------------------------------
// Shared agent services: one model runtime, settings and resource loader for
// every session, so extensions (and their MCP bridges) load once.

let services;
try {
  services = await pi.createAgentSessionServices({
    cwd: options.cwd,
    modelRuntimeSignal: AbortSignal.timeout(15_000),
    resourceLoaderOptions: { additionalExtensionPaths: options.extensions },
  });
} catch (error) {
  startupFailure(`pi services init failed: ${messageOf(error)}`);
}
for (const diagnostic of services.diagnostics ?? []) {
  log(`${diagnostic.type}: ${diagnostic.message}`);
}

// An extension that does not load would leave every session without it (for
// keshd's own extension: without its permission gate), so the host refuses
// to start, as the agent's own command line does.
const extensionErrors = services.resourceLoader.getExtensions().errors ?? [];
for (const { path: extensionPath, error } of extensionErrors) {
  log(`error: Failed to load extension "${extensionPath}": ${error}`);
}
if (extensionErrors.length > 0) {
  const { path: extensionPath, error } = extensionErrors[0];
  startupFailure(`pi services init failed: Failed to load extension "${extensionPath}": ${error}`);
}

if (httpDispatcher) {
  try {
    httpDispatcher.applyHttpProxySettings(services.settingsManager.getGlobalSettings().httpProxy);
    httpDispatcher.configureHttpDispatcher(services.settingsManager.getHttpIdleTimeoutMs());
  } catch (error) {
    log(`http dispatcher setup skipped: ${messageOf(error)}`);
  }
}

if (themeModule) {
  try {
    themeModule.initTheme(services.settingsManager.getTheme(), false);
  } catch (error) {
    log(`theme setup skipped: ${messageOf(error)}`);
    themeModule = undefined;
  }
}

function toolSelection() {
  if (process.platform !== "win32") return undefined;
  const modifiers = ["+powershell"];
  try {
    pi.getShellConfig();
  } catch (error) {
    log(`no bash shell on this machine, disabling the bash tool: ${messageOf(error).split("\n")[0]}`);
    modifiers.push("-bash");
  }
  return modifiers;
}
const sessionTools = toolSelection();

const modelRuntime = services.modelRuntime;
const piVersion = typeof pi.VERSION === "string" ? pi.VERSION : "";

// ---------------------------------------------------------------------------
// Process-wide tables.

// session id -> { sessionId, session, unsubscribe }
const sessions = new Map();
// dialog id -> { sessionId, settle(response) }
const pendingUi = new Map();
// login id -> { controller, providerId, prompts: promptId -> { resolve, reject } }
const logins = new Map();

function sessionIdOf(sessionFile) {
  return `pi:${sessionFile ?? ""}`;
}

function requireSession(command) {
  const entry = sessions.get(command.sessionId);
  if (!entry) throw new CommandError(`Unknown sessionId: ${command.sessionId}`);
  return entry;
}

// ---------------------------------------------------------------------------
// Dialog context of one session: every request names the session, so a
// dialog is always attributed to the session that raised it.

function substituteTheme() {
  return new Proxy(
    {},
    {
      get: () =>
        (...args) => {
          const last = args[args.length - 1];
          return last === undefined || last === null ? "" : String(last);
        },
    },
  );
}

function openDialog(sessionId, dialogOptions, defaultValue, request, parse, honourOptions) {
  const signal = honourOptions ? dialogOptions?.signal : undefined;
  if (signal?.aborted) return Promise.resolve(defaultValue);
  const id = randomUUID();
  return new Promise((resolve) => {
    let timer;
    const onAbort = () => entry.settle(undefined);
    const entry = {
      sessionId,
      settle(response) {
        if (pendingUi.get(id) !== entry) return;
        pendingUi.delete(id);
        if (timer) clearTimeout(timer);
        signal?.removeEventListener("abort", onAbort);
        resolve(response === undefined ? defaultValue : parse(response));
      },
    };
    pendingUi.set(id, entry);
    if (signal) signal.addEventListener("abort", onAbort, { once: true });
    if (honourOptions && dialogOptions?.timeout) {
      timer = setTimeout(() => entry.settle(undefined), dialogOptions.timeout);
    }
    emit({ type: "extension_ui_request", id, sessionId, ...request });
  });
}

function valueAnswer(response) {
  if (response.cancelled) return undefined;
  return "value" in response ? response.value : undefined;
}

function confirmAnswer(response) {
  if (response.cancelled) return false;
  return response.confirmed === true;
}

function createUiContext(sessionId) {
  const display = (request) => emit({ type: "extension_ui_request", id: randomUUID(), sessionId, ...request });
  const fallbackTheme = substituteTheme();
  return {
    select: (title, choices, opts) =>
      openDialog(sessionId, opts, undefined, { method: "select", title, options: choices, timeout: opts?.timeout },
                 valueAnswer, true),
    confirm: (title, message, opts) =>
      openDialog(sessionId, opts, false, { method: "confirm", title, message, timeout: opts?.timeout },
                 confirmAnswer, true),
    input: (title, placeholder, opts) =>
      openDialog(sessionId, opts, undefined, { method: "input", title, placeholder, timeout: opts?.timeout },
                 valueAnswer, true),
    editor: (title, prefill) =>
      openDialog(sessionId, undefined, undefined, { method: "editor", title, prefill }, valueAnswer, false),
    notify: (message, type) => display({ method: "notify", message, notifyType: type }),
    setStatus: (key, text) => display({ method: "setStatus", statusKey: key, statusText: text }),
    setWidget: (key, content, widgetOptions) => {
      if (content === undefined || Array.isArray(content)) {
        display({ method: "setWidget", widgetKey: key, widgetLines: content, widgetPlacement: widgetOptions?.placement });
      }
    },
    setTitle: (title) => display({ method: "setTitle", title }),
    setEditorText: (text) => display({ method: "set_editor_text", text }),
    pasteToEditor: (text) => display({ method: "set_editor_text", text }),
    getEditorText: () => "",
    onTerminalInput: () => () => {},
    setWorkingMessage: () => {},
    setWorkingVisible: () => {},
    setWorkingIndicator: () => {},
    setHiddenThinkingLabel: () => {},
    setFooter: () => {},
    setHeader: () => {},
    addAutocompleteProvider: () => {},
    setEditorComponent: () => {},
    getEditorComponent: () => undefined,
    custom: async () => undefined,
    get theme() {
      return themeModule ? themeModule.theme : fallbackTheme;
    },
    getAllThemes: () => [],
    getTheme: () => undefined,
    setTheme: () => ({ success: false, error: "Theme switching not supported in host mode" }),
    getToolsExpanded: () => false,
    setToolsExpanded: () => {},
  };
}

// ---------------------------------------------------------------------------
// Session events on the wire: the agent's own event objects with the session
// named first; "message_update" carries deltas only.

function wireAssistantEvent(event) {
  if (!event || typeof event !== "object" || !("partial" in event)) return event;
  const { partial, ...delta } = event;
  if (event.type === "toolcall_start") {
    const toolCall = partial?.content?.[event.contentIndex];
    if (toolCall?.type === "toolCall") return { ...delta, id: toolCall.id, toolName: toolCall.name };
  }
  return delta;
}

function wireEvent(event) {
  if (event.type !== "message_update") return event;
  return {
    type: "message_update",
    usage: event.message?.usage,
    assistantMessageEvent: wireAssistantEvent(event.assistantMessageEvent),
  };
}

function forwardEvent(entry, event) {
  const record = { sessionId: entry.sessionId };
  if (event.type === "agent_end") {
    const leafId = entry.session.sessionManager.getLeafId();
    if (leafId) record.leafId = leafId;
  }
  Object.assign(record, wireEvent(event));
  record.sessionId = entry.sessionId;
  let text;
  try {
    text = JSON.stringify(record);
  } catch (error) {
    log(`event serialize failed (${entry.sessionId}): ${messageOf(error)}`);
    return;
  }
  writeLine(text);
}

// ---------------------------------------------------------------------------
// Session lifecycle. Sessions are created, opened and closed only on the
// daemon's command: an extension asking for a new session, a fork, a tree
// move or a switch is answered "cancelled".

const RELOAD_UNSUPPORTED = "ctx.reload() is not supported in the Quorval pi host";
const cancelled = async () => ({ cancelled: true });

async function adoptSession(sessionManager) {
  const { session } = await pi.createAgentSessionFromServices({ services, sessionManager, tools: sessionTools });
  const sessionId = sessionIdOf(session.sessionManager.getSessionFile());
  const entry = { sessionId, session, unsubscribe: () => {} };
  await session.bindExtensions({
    uiContext: createUiContext(sessionId),
    mode: "rpc",
    commandContextActions: {
      waitForIdle: () => session.waitForIdle(),
      newSession: cancelled,
      fork: cancelled,
      navigateTree: cancelled,
      switchSession: cancelled,
      reload: async () => {
        throw new Error(RELOAD_UNSUPPORTED);
      },
    },
    shutdownHandler: () => {
      enqueueSession(() => closeSession(sessionId));
    },
    onError: (error) => {
      emit({
        type: "extension_error",
        sessionId,
        extensionPath: error.extensionPath,
        event: error.event,
        error: String(error.error),
      });
    },
  });
  entry.unsubscribe = session.subscribe((event) => forwardEvent(entry, event));
  sessions.set(sessionId, entry);
  return entry;
}

function sessionAnswer(entry, extra) {
  const manager = entry.session.sessionManager;
  const data = {
    sessionId: entry.sessionId,
    sessionFile: manager.getSessionFile(),
    piSessionId: manager.getSessionId(),
  };
  const leafId = manager.getLeafId();
  if (leafId) data.leafId = leafId;
  return { ...data, ...extra };
}

// The package's own invalidation also invalidates the extension runtime that
// every session shares; closing one session must only retire its own runner.
const SCOPED_INVALIDATE = Symbol("quorval.scopedInvalidate");
const CLOSED_MESSAGE = "This extension ctx is stale: its session was closed.";

function scopeInvalidation(runner) {
  if (!runner || runner[SCOPED_INVALIDATE]) return;
  runner.invalidate = function invalidateThisRunnerOnly(message) {
    if (!this.staleMessage) this.staleMessage = message ?? CLOSED_MESSAGE;
  };
  runner[SCOPED_INVALIDATE] = true;
}

async function closeSession(sessionId) {
  const entry = sessions.get(sessionId);
  if (!entry) return false;
  sessions.delete(sessionId);
  for (const dialog of [...pendingUi.values()]) {
    if (dialog.sessionId === sessionId) dialog.settle({ cancelled: true });
  }
  try {
    entry.unsubscribe();
  } catch (error) {
    log(`unsubscribe failed (${sessionId}): ${messageOf(error)}`);
  }
  try {
    await entry.session.abort();
  } catch (error) {
    log(`abort during close failed (${sessionId}): ${messageOf(error)}`);
  }
  try {
    scopeInvalidation(entry.session.extensionRunner);
  } catch (error) {
    log(`dispose failed (${sessionId}): ${messageOf(error)}`);
  }
  try {
    entry.session.dispose();
  } catch (error) {
    log(`dispose failed (${sessionId}): ${messageOf(error)}`);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Session commands.

function requireText(command, field) {
  const value = command[field];
  if (typeof value !== "string" || value === "") throw new CommandError(`${field} is required`);
  return value;
}

async function openSession(command) {
  const sessionPath = requireText(command, "sessionPath");
  const manager = pi.SessionManager.open(sessionPath, options.sessionDir);
  const existing = sessions.get(sessionIdOf(manager.getSessionFile()));
  if (existing) return sessionAnswer(existing, { reused: true });
  return sessionAnswer(await adoptSession(manager), { reused: false });
}

async function newSession() {
  const manager = pi.SessionManager.create(options.cwd, options.sessionDir);
  return sessionAnswer(await adoptSession(manager));
}

function forkSession(command) {
  const parentSessionPath = requireText(command, "parentSessionPath");
  const forkLeafId = requireText(command, "forkLeafId");
  const manager = pi.SessionManager.open(parentSessionPath, options.sessionDir);
  const sessionFile = manager.createBranchedSession(forkLeafId);
  if (!sessionFile) throw new CommandError("createBranchedSession returned no session file");
  return { sessionId: sessionIdOf(sessionFile), sessionFile, leafId: manager.getLeafId() || forkLeafId };
}

// The verdict of a prompt is its pre-flight, not the end of the turn: the
// response is written from the pre-flight callback (or the early failure),
// and the queue moves on while the turn runs.
function startPrompt(command, entry) {
  let accepted = false;
  entry.session
    .prompt(command.message, {
      images: command.images,
      streamingBehavior: command.streamingBehavior,
      source: "rpc",
      preflightResult: () => {
        accepted = true;
        emit(success(command.id, "prompt"));
      },
    })
    .catch((error) => {
      if (!accepted) emit(failure(command.id, "prompt", messageOf(error)));
    });
}

function firstLine(text) {
  return String(text).split("\n")[0];
}

function modelNotFoundDetail(provider) {
  const parts = [];
  try {
    const providers = [...new Set(modelRuntime.getAvailableSnapshot().map((m) => m.provider))].sort();
    parts.push(`available providers=[${providers.join(",")}]`);
  } catch (error) {
    parts.push(`available=? (${messageOf(error)})`);
  }
  try {
    parts.push(`${provider} registered models=${modelRuntime.getModels(provider).length}`);
  } catch {
    // Not computable; left out.
  }
  try {
    parts.push(`${provider} auth=${JSON.stringify(modelRuntime.getProviderAuthStatus(provider))}`);
  } catch {
    // Not computable; left out.
  }
  try {
    const runtimeError = modelRuntime.getError();
    if (runtimeError) parts.push(`runtime error=${firstLine(runtimeError)}`);
  } catch {
    // Not computable; left out.
  }
  return parts.join("; ");
}

async function setModel(command, entry) {
  const { provider, modelId } = command;
  const runtime = entry.session.modelRuntime;
  const find = () => runtime.getAvailableSnapshot().find((m) => m.provider === provider && m.id === modelId);
  let model = find();
  if (!model) {
    try {
      await runtime.refresh({ allowNetwork: false });
    } catch (error) {
      log(`set_model: model refresh failed: ${messageOf(error)}`);
    }
    model = find();
    if (model) log(`set_model: ${provider}/${modelId} found after a refresh`);
  }
  if (!model) {
    const detail = modelNotFoundDetail(provider);
    log(`set_model: ${provider}/${modelId} not found; ${detail}`);
    throw new CommandError(`Model not found: ${provider}/${modelId} (${detail})`);
  }
  await entry.session.setModel(model);
  return model;
}

function sessionState(session) {
  return {
    model: session.model,
    thinkingLevel: session.thinkingLevel,
    isStreaming: session.isStreaming,
    isCompacting: session.isCompacting,
    steeringMode: session.steeringMode,
    followUpMode: session.followUpMode,
    sessionFile: session.sessionFile,
    sessionId: session.sessionId,
    sessionName: session.sessionName,
    autoCompactionEnabled: session.autoCompactionEnabled,
    messageCount: session.messages.length,
    pendingMessageCount: session.pendingMessageCount,
  };
}

function sessionEntries(command, session) {
  const manager = session.sessionManager;
  let entries = manager.getEntries();
  if (command.since !== undefined) {
    const index = entries.findIndex((e) => e.id === command.since);
    if (index === -1) throw new CommandError(`Entry not found: ${command.since}`);
    entries = entries.slice(index + 1);
  }
  return { entries, leafId: manager.getLeafId() };
}

function sessionCommands(session) {
  const commands = [];
  for (const c of session.extensionRunner.getRegisteredCommands()) {
    commands.push({ name: c.invocationName, description: c.description, source: "extension" });
  }
  for (const t of session.promptTemplates) {
    commands.push({ name: t.name, description: t.description, source: "prompt" });
  }
  for (const s of session.resourceLoader.getSkills().skills) {
    commands.push({ name: `skill:${s.name}`, description: s.description, source: "skill" });
  }
  return commands;
}

async function handleSessionCommand(command) {
  const { id, type } = command;
  switch (type) {
    case "ping":
      return success(id, type, { protocol: PROTOCOL_VERSION, piVersion, sessions: sessions.size });
    case "open_session":
      return success(id, type, await openSession(command));
    case "new_session":
      return success(id, type, await newSession());
    case "fork_session":
      return success(id, type, forkSession(command));
    case "close_session":
      return success(id, type, { closed: await closeSession(command.sessionId) });
    case "prompt":
      startPrompt(command, requireSession(command));
      return undefined;
    case "abort":
      await requireSession(command).session.abort();
      return success(id, type);
    case "set_model":
      return success(id, type, await setModel(command, requireSession(command)));
    case "get_available_models":
      return success(id, type, { models: modelRuntime.getAvailableSnapshot() });
    case "get_state":
      return success(id, type, sessionState(requireSession(command).session));
    case "get_entries":
      return success(id, type, sessionEntries(command, requireSession(command).session));
    case "get_commands":
      return success(id, type, { commands: sessionCommands(requireSession(command).session) });
    default:
      throw new CommandError(`Unknown command: ${type}`);
  }
}

// ---------------------------------------------------------------------------
// Provider login and the custom-model file. Paths come from the agent, which
// honours its own directory setting.

const agentDir = pi.getAgentDir();
const authPath = path.join(agentDir, "auth.json");
const modelsPath = path.join(agentDir, "models.json");

// The custom-model file as a document; undefined when there is none. A file
// that cannot be read or parsed is an error, never an empty document, so an
// edit can never replace a hand-written file.
async function readModelsDocument() {
  let text;
  try {
    // Only a regular file is read: a FIFO put in its place would block the
    // login queue for good.
    const stat = await fs.promises.stat(modelsPath);
    if (!stat.isFile()) throw new Error("not a regular file");
    text = await fs.promises.readFile(modelsPath, "utf8");
  } catch (error) {
    if (error?.code === "ENOENT") return undefined;
    throw new CommandError(`${modelsPath}: ${messageOf(error)}`);
  }
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  try {
    return JSON.parse(text);
  } catch (error) {
    throw new CommandError(`${modelsPath} is not valid JSON: ${messageOf(error)}`);
  }
}

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function providersOf(document) {
  return isPlainObject(document) && isPlainObject(document.providers) ? document.providers : {};
}

// Replaces the file with the edited document: written 0600 beside it, then
// renamed over it.
async function editModelsDocument(change) {
  let document = await readModelsDocument();
  if (!isPlainObject(document)) document = {};
  if (!isPlainObject(document.providers)) document.providers = {};
  change(document.providers);
  await fs.promises.mkdir(agentDir, { recursive: true });
  const temporary = `${modelsPath}.${process.pid}.tmp`;
  await fs.promises.rm(temporary, { force: true });
  const handle = await fs.promises.open(temporary, "wx", 0o600);
  try {
    await handle.writeFile(`${JSON.stringify(document, null, 2)}\n`, "utf8");
    await handle.sync();
  } finally {
    await handle.close();
  }
  try {
    await fs.promises.rename(temporary, modelsPath);
  } catch (error) {
    await fs.promises.rm(temporary, { force: true });
    throw error;
  }
}

async function refreshModels(providerId, limitMs) {
  const refreshOptions = { signal: AbortSignal.timeout(limitMs) };
  if (typeof providerId === "string" && providerId !== "") refreshOptions.providers = [providerId];
  const result = await modelRuntime.refresh(refreshOptions);
  const errors = [];
  for (const [provider, error] of result?.errors ?? []) errors.push({ provider, error: messageOf(error) });
  return { aborted: result?.aborted === true, errors };
}

function loginMethods(provider) {
  const methods = [];
  const { oauth, apiKey } = provider.auth ?? {};
  if (oauth) {
    methods.push({
      authType: "oauth",
      name: oauth.name,
      loginLabel: oauth.loginLabel,
      isSubscription: oauth.isSubscription === true,
      canLogin: true,
    });
  }
  if (apiKey) {
    methods.push({ authType: "api_key", name: apiKey.name, canLogin: typeof apiKey.login === "function" });
  }
  return methods;
}

async function listProviders() {
  let customIds = new Set();
  try {
    customIds = new Set(Object.keys(providersOf(await readModelsDocument())));
  } catch (error) {
    log(`models.json unreadable while listing providers: ${messageOf(error)}`);
  }
  const available = modelRuntime.getAvailableSnapshot();
  const providers = modelRuntime.getProviders().map((provider) => {
    const status = modelRuntime.getProviderAuthStatus(provider.id) ?? {};
    const configured = status.configured === true;
    const entry = {
      id: provider.id,
      name: provider.name,
      configured,
      source: status.source,
      label: status.label,
      isSubscription: modelRuntime.isUsingSubscription(provider.id),
      custom: customIds.has(provider.id),
      modelCount: modelRuntime.getModels(provider.id).length,
      availableModelCount: available.filter((m) => m.provider === provider.id).length,
      methods: loginMethods(provider),
    };
    if (configured) entry.credentialType = modelRuntime.isUsingOAuth(provider.id) ? "oauth" : "api_key";
    return entry;
  });
  providers.sort((a, b) => String(a.name).localeCompare(String(b.name)));
  return { agentDir, authPath, modelsPath, providers };
}

const LOGIN_CANCELLED = "Login cancelled";

function askLoginPrompt(loginId, login, prompt) {
  const { signal, ...wirePrompt } = prompt ?? {};
  if (signal?.aborted) return Promise.reject(new Error(LOGIN_CANCELLED));
  const promptId = randomUUID();
  return new Promise((resolve, reject) => {
    const settle = () => {
      if (!login.prompts.has(promptId)) return false;
      login.prompts.delete(promptId);
      signal?.removeEventListener("abort", onAbandoned);
      return true;
    };
    // The agent gave up on the prompt (its loopback callback won the race).
    const onAbandoned = () => {
      if (!settle()) return;
      emit({ type: "auth_prompt_cancel", loginId, promptId });
      reject(new Error(LOGIN_CANCELLED));
    };
    login.prompts.set(promptId, {
      resolve: (value) => settle() && resolve(value),
      reject: (error) => settle() && reject(error),
    });
    signal?.addEventListener("abort", onAbandoned, { once: true });
    emit({ type: "auth_prompt", loginId, promptId, prompt: wirePrompt });
  });
}

function rejectPrompts(login, message) {
  for (const prompt of [...login.prompts.values()]) prompt.reject(new Error(message));
}

function runLogin(loginId, providerId, authType) {
  const login = { controller: new AbortController(), providerId, prompts: new Map() };
  logins.set(loginId, login);
  const interaction = {
    signal: login.controller.signal,
    notify: (event) => emit({ type: "auth_event", loginId, event }),
    prompt: (prompt) => askLoginPrompt(loginId, login, prompt),
  };
  void (async () => {
    try {
      await modelRuntime.login(providerId, authType, interaction);
      let refreshError;
      try {
        const refreshed = await refreshModels(providerId, 15_000);
        if (refreshed.aborted) refreshError = "model catalog refresh timed out";
        else if (refreshed.errors.length > 0) refreshError = refreshed.errors[0].error;
      } catch (error) {
        refreshError = messageOf(error);
      }
      const end = { type: "auth_login_end", loginId, providerId, success: true };
      if (refreshError !== undefined) end.refreshError = refreshError;
      emit(end);
    } catch (error) {
      emit({ type: "auth_login_end", loginId, providerId, success: false, error: messageOf(error) });
    } finally {
      rejectPrompts(login, "Login finished");
      if (logins.get(loginId) === login) logins.delete(loginId);
    }
  })();
}

function startLogin(command) {
  const { loginId, providerId, authType } = command;
  if (typeof loginId !== "string" || loginId === "") throw new CommandError("loginId is required");
  if (typeof providerId !== "string" || providerId === "") throw new CommandError("providerId is required");
  if (authType !== "oauth" && authType !== "api_key") throw new CommandError(`Unsupported authType: ${authType}`);
  if (logins.has(loginId)) throw new CommandError(`Login already running: ${loginId}`);
  const provider = modelRuntime.getProvider(providerId);
  if (!provider) throw new CommandError(`Unknown provider: ${providerId}`);
  const method = loginMethods(provider).find((m) => m.authType === authType);
  if (!method || !method.canLogin) throw new CommandError(`${provider.name} does not support ${authType} login`);
  runLogin(loginId, providerId, authType);
}

function cancelLogin(command) {
  const login = logins.get(command.loginId);
  if (!login) return;
  login.controller.abort();
  rejectPrompts(login, LOGIN_CANCELLED);
}

function answerLoginPrompt(command) {
  const { loginId, promptId } = command;
  const prompt = logins.get(loginId)?.prompts.get(promptId);
  if (!prompt) {
    log(`auth_prompt_response for unknown prompt ${loginId}/${promptId}`);
    return;
  }
  if (command.cancelled === true) prompt.reject(new Error(LOGIN_CANCELLED));
  else prompt.resolve(command.value === undefined || command.value === null ? "" : String(command.value));
}

async function handleAuthCommand(command) {
  const { id, type } = command;
  switch (type) {
    case "auth_list":
      return success(id, type, await listProviders());
    case "auth_login_start":
      startLogin(command);
      return success(id, type);
    case "auth_login_cancel":
      cancelLogin(command);
      return success(id, type);
    case "auth_logout":
      await modelRuntime.logout(requireText(command, "providerId"), { signal: AbortSignal.timeout(15_000) });
      return success(id, type);
    case "auth_refresh":
      return success(id, type, await refreshModels(command.providerId, 20_000));
    case "auth_models_get":
      return success(id, type, { path: modelsPath, providers: providersOf(await readModelsDocument()) });
    case "auth_models_put": {
      const providerId = requireText(command, "providerId");
      if (!isPlainObject(command.provider)) throw new CommandError("provider must be an object");
      await editModelsDocument((providers) => {
        providers[providerId] = command.provider;
      });
      return success(id, type, await refreshModels(undefined, 20_000));
    }
    case "auth_models_delete": {
      const providerId = requireText(command, "providerId");
      await editModelsDocument((providers) => {
        delete providers[providerId];
      });
      return success(id, type, await refreshModels(undefined, 20_000));
    }
    default:
      throw new CommandError(`Unknown command: ${type}`);
  }
}

// ---------------------------------------------------------------------------
// Input: two serial queues. Login and custom-model lines run on their own
// queue, so a slow catalogue refresh never delays an "abort".

const AUTH_TYPES = new Set([
  "auth_list",
  "auth_login_start",
  "auth_login_cancel",
  "auth_logout",
  "auth_refresh",
  "auth_models_get",
  "auth_models_put",
  "auth_models_delete",
  "auth_prompt_response",
]);

let sessionQueue = Promise.resolve();
let authQueue = Promise.resolve();

function enqueueSession(step) {
  sessionQueue = sessionQueue.then(step).catch((error) => log(`command loop error: ${messageOf(error)}`));
}

function enqueueAuth(step) {
  authQueue = authQueue.then(step).catch((error) => log(`auth loop error: ${messageOf(error)}`));
}

function parseLine(line) {
  try {
    return { ok: true, value: JSON.parse(line) };
  } catch (error) {
    return { ok: false, error: messageOf(error) };
  }
}

function answerDialog(response) {
  const dialog = pendingUi.get(response.id);
  if (!dialog) {
    log(`extension_ui_response for unknown request ${response.id}`);
    return;
  }
  dialog.settle(response);
}

async function runCommand(command, handler) {
  const type = command?.type;
  try {
    const response = await handler(command ?? {});
    if (response) emit(response);
  } catch (error) {
    emit(failure(command?.id, typeof type === "string" ? type : "unknown", messageOf(error)));
  }
}

function handleLine(line) {
  const parsed = parseLine(line);
  if (!parsed.ok) {
    enqueueSession(() => emit(failure(undefined, "parse", `Failed to parse command: ${parsed.error}`)));
    return;
  }
  const command = parsed.value;
  const type = isPlainObject(command) ? command.type : undefined;
  if (AUTH_TYPES.has(type)) {
    if (type === "auth_prompt_response") enqueueAuth(() => answerLoginPrompt(command));
    else enqueueAuth(() => runCommand(command, handleAuthCommand));
    return;
  }
  if (type === "extension_ui_response") {
    enqueueSession(() => answerDialog(command));
    return;
  }
  enqueueSession(() => runCommand(isPlainObject(command) ? command : {}, handleSessionCommand));
}

function attachInput() {
  const decoder = new StringDecoder("utf8");
  let buffer = "";
  const takeLine = (line) => {
    const text = line.endsWith("\r") ? line.slice(0, -1) : line;
    if (text.trim() !== "") handleLine(text);
  };
  process.stdin.on("data", (chunk) => {
    buffer += decoder.write(chunk);
    let newline;
    while ((newline = buffer.indexOf("\n")) !== -1) {
      takeLine(buffer.slice(0, newline));
      buffer = buffer.slice(newline + 1);
    }
  });
  // Lines already read are still answered before the host goes.
  const finish = () => {
    void Promise.all([sessionQueue, authQueue]).then(() => shutdown(0));
  };
  process.stdin.on("end", () => {
    buffer += decoder.end();
    if (buffer !== "") takeLine(buffer);
    buffer = "";
    finish();
  });
  process.stdin.on("error", (error) => {
    log(`stdin read failed: ${messageOf(error)}`);
    finish();
  });
}

// ---------------------------------------------------------------------------
// Shutdown: every open session is closed (its interrupted turn persisted),
// one after the other, before the process exits.

let shuttingDown = false;

async function shutdown(code) {
  if (shuttingDown) {
    process.exit(code);
  }
  shuttingDown = true;
  for (const sessionId of [...sessions.keys()]) {
    try {
      await closeSession(sessionId);
    } catch (error) {
      log(`close during shutdown failed (${sessionId}): ${messageOf(error)}`);
    }
  }
  process.exit(code);
}

process.on("SIGTERM", () => void shutdown(143));
if (process.platform !== "win32") process.on("SIGHUP", () => void shutdown(129));
process.on("uncaughtException", (error) => log(`uncaught exception: ${error?.stack ?? error}`));
process.on("unhandledRejection", (reason) => log(`unhandled rejection: ${reason?.stack ?? reason}`));

attachInput();
emit({ type: "host_ready", protocol: PROTOCOL_VERSION, piVersion });
