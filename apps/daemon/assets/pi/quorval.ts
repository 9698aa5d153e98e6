// Quorval's extension for the coding agent.
//
// keshd writes this file into the agent's extensions directory at every host
// start and loads it with `-e` / `--extension`. It gives the agent what the
// daemon needs and the agent lacks:
//   - a permission gate in front of every tool call, answered through the
//     daemon's permission flow (an "extension_ui_request" confirm);
//   - the session's extra system prompt and the team knowledge instructions;
//   - removal of the daemon's cloud access tokens from tool output;
//   - the team's shared model provider;
//   - the tools `question` and `session_attach_file`, the session id for the
//     daemon's session-scoped tools, and an automatic session title;
//   - the MCP client that bridges the workspace's MCP servers into tools;
//   - a shell tool and MCP servers that never inherit the daemon's own
//     credentials.
//
// The agent runs the default export once for every session it opens, all in
// one host process. What must outlive a session (MCP connections, tool-name
// owners, known tokens, the config watcher) lives on the process's global
// object, so a repeated or re-imported module finds it again; everything
// bound to one session is redone per entry.
//
// Every diagnostic goes to standard error, one line each, prefixed
// "[quorval] "; the daemon keeps those lines as the host's stderr tail.

import * as fs from "node:fs";
import * as http from "node:http";
import * as https from "node:https";
import * as path from "node:path";
import { createBashToolDefinition } from "@earendil-works/pi-coding-agent";

// ---------------------------------------------------------------------------
// Small helpers

function log(message: string): void {
  try {
    process.stderr.write(`[quorval] ${message}\n`);
  } catch {
    // A closed stderr must never break a turn.
  }
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

function envValue(name: string): string {
  const value = process.env[name];
  return typeof value === "string" ? value.trim() : "";
}

function isObject(value: unknown): value is Record<string, any> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

function textResult(text: string, isError = false) {
  return { content: [{ type: "text", text }], details: {}, ...(isError ? { isError: true } : {}) };
}

// Reads a small regular file without blocking on a FIFO, without following
// a symbolic link and without reading more than `maxBytes`; anything else
// is an error, which every caller treats as "no information".
function readRegularFile(file: string, maxBytes: number): string {
  const flags = fs.constants.O_RDONLY | (fs.constants.O_NOFOLLOW ?? 0) | (fs.constants.O_NONBLOCK ?? 0);
  const fd = fs.openSync(file, flags);
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error(`${file} is not a regular file`);
    const chunks: Buffer[] = [];
    let total = 0;
    const chunk = Buffer.alloc(65536);
    for (;;) {
      const got = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (got === 0) break;
      total += got;
      if (total > maxBytes) throw new Error(`${file} is larger than ${maxBytes} bytes`);
      chunks.push(Buffer.from(chunk.subarray(0, got)));
    }
    return Buffer.concat(chunks).toString("utf8");
  } finally {
    fs.closeSync(fd);
  }
}

// Replaces a file in one step: a fresh temporary file beside it, then a
// rename, so a concurrent reader sees the old or the new content.
function replaceFile(file: string, text: string): void {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const temp = `${file}.${process.pid}.${Math.random().toString(16).slice(2)}.tmp`;
  try {
    fs.writeFileSync(temp, text, { flag: "wx" });
    fs.renameSync(temp, file);
  } catch (error) {
    try {
      fs.unlinkSync(temp);
    } catch {
      // Nothing was left behind.
    }
    throw error;
  }
}

function isStaleContextError(error: unknown): boolean {
  const message = errorText(error);
  return message.includes("stale after session replacement") || message.includes("extension ctx is stale");
}

// The backend session id: "pi:" followed by the session file. The multi-
// session host puts it on the dialog context; the agent's own RPC mode does
// not, so it is derived from the session manager there.
function sessionIdOf(ctx: any): string {
  const fromUi = ctx?.ui?.sessionId;
  if (nonBlank(fromUi)) return fromUi.trim();
  try {
    const file = ctx?.sessionManager?.getSessionFile?.();
    if (nonBlank(file)) return `pi:${file}`;
  } catch {
    // A stale context has no session.
  }
  return "";
}

// ---------------------------------------------------------------------------
// Process-wide state

type KnownTokens = { tokens: Set<string>; refreshing: Promise<void> | undefined };

type McpTool = { name: string; description?: string; inputSchema?: unknown };

type ServerSpec =
  | { kind: "local"; command: string[]; environment?: Record<string, unknown> }
  | { kind: "remote"; url: string; headers?: Record<string, unknown> };

type BridgeEntry = {
  label: string;
  signature: string;
  spec: ServerSpec;
  ready: Promise<any>;
  tools: McpTool[];
  provisional: boolean;
  stale: boolean;
  disposed: boolean;
  reconnect: () => Promise<any>;
  reconnecting: Promise<any> | undefined;
};

type WatchTarget = { pi: any; ownTools: Set<string> };

type McpState = {
  sdk: Promise<any | undefined> | undefined;
  registry: Map<string, BridgeEntry>;
  live: WeakMap<BridgeEntry, any>;
  owners: Map<string, string>;
  target: WatchTarget | undefined;
  watcherInstalled: boolean;
  debounce: ReturnType<typeof setTimeout> | undefined;
};

type ProcessState = {
  known: KnownTokens;
  promptCache: Map<string, string>;
  titleJobs: Set<string>;
  mcp: McpState;
};

const STATE_KEY = Symbol.for("quorval.pi-extension.state");

function processState(): ProcessState {
  const holder = globalThis as any;
  if (!holder[STATE_KEY]) {
    holder[STATE_KEY] = {
      known: { tokens: new Set<string>(), refreshing: undefined },
      promptCache: new Map<string, string>(),
      titleJobs: new Set<string>(),
      mcp: {
        sdk: undefined,
        registry: new Map(),
        live: new WeakMap(),
        owners: new Map(),
        target: undefined,
        watcherInstalled: false,
        debounce: undefined,
      },
    };
  }
  return holder[STATE_KEY];
}

// ---------------------------------------------------------------------------
// The daemon's own credentials
//
// The shell tool and the MCP servers run programs the agent chooses; none of
// them gets the runtime-context token, the team provider's key, the gateway
// token or a team secret. The introspection tool alone keeps the
// runtime-context token, which it presents to the desktop program.

const RUNTIME_CONTEXT_TOKEN = "QUORVAL_RUNTIME_CONTEXT_TOKEN";
const INTROSPECTION_SERVER = "quorval-introspect";
const DEFAULT_KEY_VARIABLE = "qv_api_key";
const FIXED_CREDENTIALS = new Set([RUNTIME_CONTEXT_TOKEN, DEFAULT_KEY_VARIABLE, "qv_gateway_token"]);
const TEAM_SECRET_PREFIX = "_team_secret.";

function teamProviderKeyVariable(): string {
  try {
    const payload = JSON.parse(process.env.QUORVAL_TEAM_PROVIDER ?? "");
    if (isObject(payload) && nonBlank(payload.apiKeyEnv)) return payload.apiKeyEnv.trim();
  } catch {
    // No payload: the default key variable.
  }
  return DEFAULT_KEY_VARIABLE;
}

function isDaemonCredential(name: string, keyVariable: string): boolean {
  return FIXED_CREDENTIALS.has(name) || name === keyVariable || name.startsWith(TEAM_SECRET_PREFIX);
}

function withoutDaemonCredentials(env: Record<string, string | undefined>, keep?: string): Record<string, string> {
  const keyVariable = teamProviderKeyVariable();
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(env)) {
    if (typeof value !== "string") continue;
    if (name !== keep && isDaemonCredential(name, keyVariable)) continue;
    out[name] = value;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Calls to the daemon's runtime-context service

type ServiceAnswer = { status: number; text: string };

function runtimeContextEnv() {
  let url = envValue("QUORVAL_RUNTIME_CONTEXT_URL");
  if (url.endsWith("/")) url = url.slice(0, -1);
  return {
    url,
    token: envValue(RUNTIME_CONTEXT_TOKEN),
    generation: envValue("QUORVAL_HOST_GENERATION_ID"),
    backend: envValue("QUORVAL_AGENT_BACKEND"),
    socket: envValue("QUORVAL_RUNTIME_CONTEXT_SOCK"),
  };
}

// One HTTP exchange with the daemon. Node's own client, not fetch: the
// agent may route fetch through a configured proxy, and the bearer token
// must only ever reach the daemon.
function exchange(
  target: { url: string } | { socketPath: string; path: string },
  headers: Record<string, string | number>,
  body: string,
  timeoutMs?: number,
): Promise<ServiceAnswer> {
  return new Promise((resolve, reject) => {
    let options: http.RequestOptions;
    let client: typeof http | typeof https = http;
    if ("url" in target) {
      const url = new URL(target.url);
      if (url.protocol === "https:") client = https;
      else if (url.protocol !== "http:") {
        reject(new Error(`unsupported runtime context URL scheme ${url.protocol}`));
        return;
      }
      const hostname = url.hostname.replace(/^\[(.*)\]$/, "$1");
      options = { method: "POST", hostname, port: url.port, path: `${url.pathname}${url.search}` };
    } else {
      options = { method: "POST", socketPath: target.socketPath, path: target.path };
    }
    options.headers = { ...headers, "Content-Length": Buffer.byteLength(body) };
    options.agent = false;
    const request = client.request(options, (response) => {
      const chunks: Buffer[] = [];
      response.on("data", (chunk: Buffer) => chunks.push(chunk));
      response.on("end", () =>
        resolve({ status: response.statusCode ?? 0, text: Buffer.concat(chunks).toString("utf8") }),
      );
      response.on("error", reject);
    });
    request.on("error", reject);
    if (timeoutMs !== undefined) {
      request.setTimeout(timeoutMs, () => request.destroy(new Error(`no answer within ${timeoutMs}ms`)));
    }
    request.end(body);
  });
}

class ServiceUnavailable extends Error {}

// POSTs one runtime-context route for a session. Needs all four variables
// and a session id; without them nothing is sent.
async function callSessionRoute(
  route: string,
  sessionId: string,
  extra: Record<string, unknown> = {},
): Promise<ServiceAnswer> {
  const env = runtimeContextEnv();
  if (!env.url || !env.token || !env.generation || !env.backend || !sessionId) {
    throw new ServiceUnavailable("runtime context unavailable");
  }
  const body = JSON.stringify({
    backendSessionId: sessionId,
    hostGenerationId: env.generation,
    backendKind: env.backend,
    ...extra,
  });
  return exchange(
    { url: `${env.url}/internal/runtime-context/${route}` },
    { Authorization: `Bearer ${env.token}`, "Content-Type": "application/json" },
    body,
  );
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isSuccess(answer: ServiceAnswer): boolean {
  return answer.status >= 200 && answer.status < 300;
}

// ---------------------------------------------------------------------------
// Team model provider

const TEAM_PROVIDER_ID = "team";

function registerTeamProvider(pi: any): void {
  const raw = process.env.QUORVAL_TEAM_PROVIDER;
  if (raw === undefined) {
    log("team provider: QUORVAL_TEAM_PROVIDER not set; no team models");
    return;
  }
  let payload: any;
  try {
    payload = JSON.parse(raw);
  } catch (error) {
    log(`team provider: invalid QUORVAL_TEAM_PROVIDER: ${errorText(error)}`);
    return;
  }
  if (!isObject(payload)) payload = {};
  const baseUrl = nonBlank(payload.baseUrl) ? payload.baseUrl : "";
  const models = Array.isArray(payload.models) ? payload.models : undefined;
  if (!baseUrl || !models || models.length === 0) {
    log(
      `team provider: skipped (baseUrl=${baseUrl ? "set" : "missing"}, models=${models ? models.length : "missing"})`,
    );
    return;
  }
  const usable = models.filter((model: any) => isObject(model) && nonBlank(model.id));
  if (usable.length === 0) {
    log("team provider: skipped (no model has an id)");
    return;
  }
  const keyVariable = nonBlank(payload.apiKeyEnv) ? payload.apiKeyEnv.trim() : DEFAULT_KEY_VARIABLE;
  const ids = usable.map((model: any) => String(model.id));
  try {
    pi.registerProvider(TEAM_PROVIDER_ID, {
      name: nonBlank(payload.name) ? payload.name : "Team",
      baseUrl,
      // The agent resolves the variable when it sends a request; the key
      // itself never passes through this module.
      apiKey: "${" + keyVariable + "}",
      api: "openai-completions",
      models: usable.map((model: any) => ({
        id: String(model.id),
        name: nonBlank(model.name) ? model.name : String(model.id),
        reasoning: false,
        input: ["text", "image"],
        cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
        contextWindow: 256000,
        maxTokens: 16000,
      })),
    });
  } catch (error) {
    log(`registerProvider(team) failed: ${errorText(error)}`);
    return;
  }
  const bound = nonBlank(process.env[keyVariable]);
  log(
    `team provider: registered ${ids.length} model(s) [${ids.join(",")}], ${keyVariable} ${bound ? "bound" : "NOT bound"}`,
  );
}

// ---------------------------------------------------------------------------
// Shell tool without the daemon's credentials

// Replaces the agent's bash tool by the same tool whose spawn hook drops the
// daemon's credentials from the command's environment. Registered inactive
// by default, so whether bash is offered stays the agent's decision.
function registerShellTool(pi: any): void {
  const spawnHook = (context: any) => ({ ...context, env: withoutDaemonCredentials(context.env ?? {}) });
  const template = createBashToolDefinition(process.cwd(), { spawnHook });
  pi.registerTool({
    ...template,
    defaultActive: false,
    async execute(toolCallId: string, params: any, signal: any, onUpdate: any, ctx: any) {
      let settings: any = {};
      try {
        settings = pi.getSettings?.() ?? {};
      } catch {
        // Settings are optional here.
      }
      const tool = createBashToolDefinition(ctx?.cwd || process.cwd(), {
        commandPrefix: settings.shellCommandPrefix,
        shellPath: settings.shellPath,
        spawnHook,
      });
      return tool.execute(toolCallId, params, signal, onUpdate, ctx);
    },
  });
}

// ---------------------------------------------------------------------------
// Permission gate

type Rules = { defaultAction: "ask" | "allow"; alwaysAllowed: string[] };

const RULES_MAX_BYTES = 1 << 20;
const SHELL_TOOLS = new Set(["bash", "powershell"]);
// Anything that lets one command line run a second command, or redirect
// input or output: such a line is never approved by a prefix pattern.
const CONTROL_OPERATORS = /[;&|`<>\n\r]|\$\(/;
const ALWAYS_PATTERN_TRAILER = "quorval.always-pattern=";

// The rules are read again for every call: a grant the daemon appended
// applies to the very next call. Anything unreadable means "ask".
function readRules(): Rules {
  const ask: Rules = { defaultAction: "ask", alwaysAllowed: [] };
  const file = envValue("QUORVAL_PI_PERMISSIONS_FILE");
  if (!file) return ask;
  let parsed: unknown;
  try {
    parsed = JSON.parse(readRegularFile(file, RULES_MAX_BYTES));
  } catch {
    return ask;
  }
  if (!isObject(parsed)) return ask;
  const patterns = Array.isArray(parsed.alwaysAllowed)
    ? parsed.alwaysAllowed.filter((pattern: unknown) => typeof pattern === "string")
    : [];
  return { defaultAction: parsed.defaultAction === "allow" ? "allow" : "ask", alwaysAllowed: patterns };
}

function hasControlOperators(command: string): boolean {
  return CONTROL_OPERATORS.test(command);
}

type MatchKey = { key: string; command: boolean };

function matchKeyOf(toolName: string, input: any): MatchKey {
  if (SHELL_TOOLS.has(toolName) && typeof input?.command === "string") {
    return { key: input.command.trim(), command: true };
  }
  return { key: toolName, command: false };
}

// "x *" approves the key "x" and every key "x ..." (never a command line
// with control operators); "*" alone approves nothing; any other pattern
// approves exactly its own text.
function patternAllows(pattern: string, match: MatchKey): boolean {
  if (pattern === "*") return false;
  if (pattern.endsWith(" *")) {
    if (match.command && hasControlOperators(match.key)) return false;
    const prefix = pattern.slice(0, -2);
    return match.key === prefix || match.key.startsWith(`${prefix} `);
  }
  return match.key === pattern;
}

// The pattern the daemon may store when the user answers "always"; nothing
// when no safe pattern exists.
function alwaysPatternFor(toolName: string, input: any): string | undefined {
  if (SHELL_TOOLS.has(toolName) && typeof input?.command === "string") {
    const command = input.command.trim();
    if (!command) return toolName;
    if (hasControlOperators(command)) return undefined;
    return `${command.split(/\s+/)[0]} *`;
  }
  return toolName === "*" ? undefined : toolName;
}

function callSummary(input: any): string {
  for (const key of ["command", "path", "file_path", "url", "pattern"]) {
    const value = input?.[key];
    if (nonBlank(value)) return value.split(/\r?\n|\r/)[0].slice(0, 120);
  }
  let json: string;
  try {
    json = JSON.stringify(input) ?? "";
  } catch {
    json = "";
  }
  return json.slice(0, 120);
}

function confirmMessage(input: any, pattern: string | undefined): string {
  let json: string;
  try {
    json = JSON.stringify(input ?? {}, null, 2) ?? "";
  } catch {
    json = "";
  }
  // The trailer is always the last line, empty when no pattern may be
  // offered, so that no text of the input can stand in for it.
  return `${json.slice(0, 2000)}\n\n${ALWAYS_PATTERN_TRAILER}${pattern ?? ""}`;
}

async function gateToolCall(event: any, ctx: any, ownTools: Set<string>) {
  const toolName = String(event?.toolName ?? "");
  if (ownTools.has(toolName)) return undefined;
  const rules = readRules();
  if (rules.defaultAction === "allow") return undefined;
  const input = event?.input;
  const match = matchKeyOf(toolName, input);
  if (rules.alwaysAllowed.some((pattern) => patternAllows(pattern, match))) return undefined;

  const signal = ctx.signal;
  const title = `${toolName}: ${callSummary(input)}`;
  const confirmed = await ctx.ui.confirm(title, confirmMessage(input, alwaysPatternFor(toolName, input)), {
    signal,
  });
  if (confirmed === true) return undefined;
  return {
    block: true,
    reason: signal?.aborted ? "Permission request cancelled" : "Denied by Quorval permission gate",
  };
}

// ---------------------------------------------------------------------------
// System prompt

const KNOWLEDGE_INSTRUCTIONS =
  "Team knowledge is a Markdown vault whose main body is a Wiki compiled from the team's documents. " +
  "For any question about the team's knowledge, knowledge_read wiki/index.md first (maxChars 12000), " +
  "then knowledge_read the listed pages or knowledge_search with pathPrefix wiki/. Pages elsewhere in the " +
  "vault are written by hand: search them when the Wiki does not answer, and when they disagree with the " +
  "Wiki, the Wiki wins. Only treat knowledge_read content as fact; if nothing matches, say you do not know. " +
  "Never write under wiki/ — it is rebuilt from documents. Do not read documents/ or browse " +
  "team-knowledge/ with file tools.";

// The agent's notes about its own documentation, which an Anthropic model
// does not need in every request.
function withoutAgentDocs(prompt: string): string {
  const element = /\n\n<docs>\nPi documentation[\s\S]*?\n<\/docs>(?=\n|$)/;
  if (element.test(prompt)) return prompt.replace(element, "");
  const start = prompt.indexOf("\n\nPi documentation");
  if (start < 0) return prompt;
  const ends = ["\n\n<project_context>", "\n\nThe following skills provide", "\nCurrent working directory:"]
    .map((marker) => prompt.indexOf(marker, start + 2))
    .filter((index) => index >= 0);
  if (ends.length === 0) return prompt;
  return prompt.slice(0, start) + prompt.slice(Math.min(...ends));
}

async function sessionPromptAppend(sessionId: string): Promise<string> {
  if (!sessionId) return "";
  const state = processState();
  const cacheKey = `${runtimeContextEnv().generation}:${sessionId}`;
  const cached = state.promptCache.get(cacheKey);
  if (cached !== undefined) return cached;
  try {
    const answer = await callSessionRoute("session-prompt", sessionId);
    if (!isSuccess(answer)) return "";
    const body = parseJson(answer.text);
    if (!isObject(body) || !nonBlank(body.appendSystemPrompt)) return "";
    const text = body.appendSystemPrompt.trim();
    // An incomplete roster is asked for again on the next turn.
    if (body.rosterResolved === true) state.promptCache.set(cacheKey, text);
    return text;
  } catch {
    return "";
  }
}

async function composeSystemPrompt(event: any, ctx: any) {
  startSessionTitle(event, ctx);
  const original = typeof event?.systemPrompt === "string" ? event.systemPrompt : "";
  let base = original.trim();
  if (ctx.model?.provider === "anthropic") base = withoutAgentDocs(base);
  const append = await sessionPromptAppend(sessionIdOf(ctx));
  const extra = [append, KNOWLEDGE_INSTRUCTIONS].filter((part) => part !== "").join("\n\n");
  if (base === original && extra === "") return undefined;
  return { systemPrompt: base ? `${base}\n\n${extra}` : extra };
}

// ---------------------------------------------------------------------------
// Cloud token redaction

const REDACTED = "[quorval:cloud-access-token redacted]";
const TOKEN_MIN_LENGTH = 16;
const CLOUD_TOKEN_ROUTE = "/internal/runtime-context/cloud-token";
// A JSON Web Token: three base64url segments of at least 8 characters, the
// first the encoding of an object ("{" and a quotation mark), as a word.
const TOKEN_SHAPE =
  /(?<![A-Za-z0-9_.-])ey[IJKL][A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}(?![A-Za-z0-9_.-])/g;

function rememberToken(token: string): void {
  const trimmed = token.trim();
  if (trimmed.length >= TOKEN_MIN_LENGTH) processState().known.tokens.add(trimmed);
}

async function fetchCloudToken(): Promise<string> {
  const env = runtimeContextEnv();
  let answer: ServiceAnswer;
  if (env.socket) {
    answer = await exchange(
      { socketPath: env.socket, path: CLOUD_TOKEN_ROUTE },
      { Accept: "text/plain" },
      "",
      10_000,
    );
  } else if (env.url && env.token) {
    answer = await exchange(
      { url: `${env.url}${CLOUD_TOKEN_ROUTE}` },
      { Authorization: `Bearer ${env.token}`, Accept: "text/plain", "Content-Type": "application/json" },
      JSON.stringify({ hostGenerationId: env.generation, backendKind: env.backend }),
    );
  } else {
    return "";
  }
  return isSuccess(answer) ? answer.text.trim() : "";
}

// Concurrent refreshes share one request.
function refreshKnownTokens(): Promise<void> {
  const known = processState().known;
  if (!known.refreshing) {
    known.refreshing = fetchCloudToken()
      .then(rememberToken, () => undefined)
      .finally(() => {
        known.refreshing = undefined;
      });
  }
  return known.refreshing;
}

function hasUnknownTokenShape(texts: string[]): boolean {
  const known = processState().known.tokens;
  for (const text of texts) {
    for (const found of text.matchAll(TOKEN_SHAPE)) {
      if (!known.has(found[0])) return true;
    }
  }
  return false;
}

function redact(text: string): string {
  let out = text;
  for (const token of processState().known.tokens) {
    if (out.includes(token)) out = out.split(token).join(REDACTED);
  }
  return out;
}

async function redactToolResult(event: any) {
  try {
    const content = Array.isArray(event?.content) ? event.content : [];
    const texts = content
      .filter((part: any) => part?.type === "text" && typeof part.text === "string")
      .map((part: any) => part.text as string);
    const hasStructured = event?.structuredContent !== undefined;
    const structuredText = hasStructured ? JSON.stringify(event.structuredContent) : undefined;
    const looked = structuredText !== undefined ? [...texts, structuredText] : texts;
    if (looked.length === 0) return undefined;
    if (hasUnknownTokenShape(looked)) await refreshKnownTokens();

    let changed = false;
    const newContent = content.map((part: any) => {
      if (part?.type !== "text" || typeof part.text !== "string") return part;
      const text = redact(part.text);
      if (text === part.text) return part;
      changed = true;
      return { ...part, text };
    });
    let newStructured = event?.structuredContent;
    if (structuredText !== undefined) {
      const text = redact(structuredText);
      if (text !== structuredText) {
        changed = true;
        newStructured = JSON.parse(text);
      }
    }
    if (!changed) return undefined;
    log(`redacted cloud access token from ${event?.toolName} result`);
    return {
      content: newContent,
      ...(hasStructured ? { structuredContent: newStructured } : {}),
      details: event?.details,
    };
  } catch (error) {
    log(`tool_result redaction skipped: ${errorText(error)}`);
    return undefined;
  }
}

// ---------------------------------------------------------------------------
// Own tools: question and session_attach_file

const SESSION_CONTEXT_UNAVAILABLE =
  "session_context_unavailable: Unable to determine the Quorval session for this tool call.";
const SESSION_SCOPED_TOOLS = new Set([
  "get_session_deeplink",
  "manage_participants",
  "archive_session",
  "export_pi_transcript",
]);
const DISMISSED = "The user dismissed the question without answering.";
const QUESTION_SETTLED_TRAILER = "quorval.question.settled=";

const QUESTION_PARAMETERS = {
  type: "object",
  properties: {
    questions: {
      type: "array",
      description: "The questions to ask, in order.",
      items: {
        type: "object",
        properties: {
          question: { type: "string", description: "The question itself." },
          header: { type: "string", description: "A short label for the question." },
          options: {
            type: "array",
            description: "The choices offered.",
            items: {
              type: "object",
              properties: {
                label: { type: "string", description: "The choice as shown." },
                description: { type: "string", description: "What the choice means." },
              },
              required: ["label"],
            },
          },
          multiple: { type: "boolean", description: "Whether several choices may be picked." },
        },
        required: ["question"],
      },
    },
  },
  required: ["questions"],
};

const ATTACH_PARAMETERS = {
  type: "object",
  properties: {
    file_path: {
      type: "string",
      description:
        "Absolute path to an existing file under this agent's workspace (runtime worktree). Symlinks outside the worktree are rejected.",
    },
    message: {
      type: "string",
      description:
        "Optional short caption shown with the attachment in the session transcript. Omit if the main reply already explains the file.",
    },
  },
  required: ["file_path"],
  additionalProperties: false,
};

function answerRow(value: unknown): string[] {
  if (value === null || value === undefined) return [];
  if (Array.isArray(value)) return value.map((item) => (typeof item === "string" ? item : JSON.stringify(item)));
  return [typeof value === "string" ? value : JSON.stringify(value)];
}

type QuestionReply = { rows: string[][]; rejected: boolean; trailer?: string };

function parseQuestionReply(raw: string): QuestionReply {
  const parsed = parseJson(raw);
  if (parsed === undefined) return { rows: [[raw]], rejected: false };
  if (isObject(parsed) && Array.isArray(parsed.answers)) {
    return {
      rows: parsed.answers.map(answerRow),
      rejected: parsed.rejected === true,
      trailer: `${QUESTION_SETTLED_TRAILER}${raw}`,
    };
  }
  if (Array.isArray(parsed)) return { rows: parsed.map(answerRow), rejected: false };
  return { rows: [answerRow(parsed)], rejected: false };
}

function questionLabel(question: any, index: number): string {
  if (nonBlank(question?.header)) return question.header;
  if (nonBlank(question?.question)) return question.question;
  return `Question ${index + 1}`;
}

function registerQuestionTool(pi: any, ownTools: Set<string>): void {
  pi.registerTool({
    name: "question",
    label: "Question",
    description:
      "Ask the user one or more questions and wait for their answers. Use this when you need a decision, a preference, or a piece of information only the user has. Each question offers a fixed set of options; the user may also type a custom answer.",
    parameters: QUESTION_PARAMETERS,
    async execute(toolCallId: string, params: any, signal: any, _onUpdate: any, ctx: any) {
      const questions = Array.isArray(params?.questions) ? params.questions : [];
      if (questions.length === 0) return textResult("No questions provided.", true);
      if (!ctx || typeof ctx.ui?.select !== "function") {
        return textResult("Question UI unavailable in this run mode.", true);
      }
      const firstOptions = Array.isArray(questions[0]?.options) ? questions[0].options : [];
      const options = firstOptions
        .map((option: any) => (typeof option === "string" ? option : option?.label))
        .filter((label: unknown): label is string => nonBlank(label));
      const title = `quorval.question=${JSON.stringify({ toolCallId, questions })}`;
      const value = await ctx.ui.select(title, options, { signal: signal ?? ctx.signal });
      if (value === undefined || value === null) return textResult(DISMISSED, true);
      const reply = parseQuestionReply(typeof value === "string" ? value : JSON.stringify(value));
      if (reply.rejected) return textResult(`${DISMISSED}\n${reply.trailer ?? ""}`, true);
      const lines = questions.map((question: any, index: number) => {
        const row = reply.rows[index] ?? [];
        return `${questionLabel(question, index)}: ${row.length > 0 ? row.join(", ") : "(no answer)"}`;
      });
      if (reply.trailer) lines.push(reply.trailer);
      return textResult(lines.join("\n"));
    },
  });
  ownTools.add("question");
}

function pick(body: Record<string, any>, camel: string, snake?: string): unknown {
  if (body[camel] !== undefined) return body[camel];
  return snake === undefined ? undefined : body[snake];
}

function jsonResult(value: unknown, isError: boolean) {
  return textResult(JSON.stringify(value), isError);
}

const ATTACH_UNAVAILABLE = {
  ok: false,
  error: "session_context_unavailable",
  message: "Unable to determine the Quorval session for this tool call",
};

async function attachFile(params: any, ctx: any) {
  const sessionId = sessionIdOf(ctx);
  if (!sessionId) return textResult(SESSION_CONTEXT_UNAVAILABLE, true);
  const filePath = typeof params?.file_path === "string" ? params.file_path.trim() : "";
  if (!filePath) return jsonResult({ ok: false, error: "path_not_allowed", message: "file_path is required" }, true);
  const extra: Record<string, string> = { filePath };
  if (nonBlank(params?.message)) extra.message = params.message.trim();
  let answer: ServiceAnswer;
  try {
    answer = await callSessionRoute("session-attach", sessionId, extra);
  } catch {
    return jsonResult(ATTACH_UNAVAILABLE, true);
  }
  const body = parseJson(answer.text);
  if (body === undefined) return jsonResult(ATTACH_UNAVAILABLE, true);
  const fields = isObject(body) ? body : {};
  if (!isSuccess(answer)) {
    const message = [fields.detail, fields.message, fields.error].find(nonBlank) ?? "session attach failed";
    return jsonResult({ ok: false, error: nonBlank(fields.error) ? fields.error : "upload_failed", message }, true);
  }
  return jsonResult(
    {
      ok: true,
      fileName: pick(fields, "fileName", "file_name"),
      mimeType: pick(fields, "mimeType", "mime_type"),
      size: pick(fields, "size"),
      storagePath: pick(fields, "storagePath", "storage_path"),
      url: pick(fields, "url"),
    },
    false,
  );
}

function registerAttachTool(pi: any, ownTools: Set<string>): void {
  pi.registerTool({
    name: "session_attach_file",
    label: "Session attach file",
    description:
      "Upload a local file to the current Quorval chat session so other participants can download it. Use only for deliverables the team should see (reports, exports, diagrams). Do not upload secrets, credentials, .env, or scratch files. Writing a file to disk does not share it — call this tool when sharing is intended. The file must already exist at file_path under your workspace. Teammates cannot read paths on your machine from your reply text alone.",
    parameters: ATTACH_PARAMETERS,
    async execute(_toolCallId: string, params: any, _signal: any, _onUpdate: any, ctx: any) {
      return attachFile(params, ctx);
    },
  });
  ownTools.add("session_attach_file");
}

function normalisedToolName(name: string): string {
  const trimmed = name.trim();
  if (trimmed.startsWith("mcp__")) {
    const segments = trimmed.split("__").filter((segment) => segment !== "");
    const last = segments[segments.length - 1] ?? "";
    if (last) return last;
  }
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

// The daemon's session-scoped tools need the daemon-side session id; it is
// filled in unless the call already names a session. Nothing on failure:
// the caller answers with the session-context-unavailable result.
async function withSessionId(toolName: string, params: any, ctx: any): Promise<any | undefined> {
  if (!SESSION_SCOPED_TOOLS.has(normalisedToolName(toolName))) return params;
  const given = isObject(params) ? params : {};
  if (nonBlank(given.session_id) || nonBlank(given.sessionId)) return params;
  const sessionId = sessionIdOf(ctx);
  if (!sessionId) return undefined;
  try {
    const answer = await callSessionRoute("resolve", sessionId);
    if (!isSuccess(answer)) return undefined;
    const body = parseJson(answer.text);
    if (!isObject(body) || !nonBlank(body.quorvalSessionId)) return undefined;
    return { ...given, session_id: body.quorvalSessionId };
  } catch {
    return undefined;
  }
}

// ---------------------------------------------------------------------------
// Session title

const TITLE_MARKER_SUFFIX = "-quorval-title";
const OLD_TITLE_MARKER_SUFFIX = ".quorval-title";

function sessionFileOf(sessionId: string): string {
  return sessionId.startsWith("pi:") ? sessionId.slice(3) : "";
}

function hasTitleMarker(sessionFile: string): boolean {
  return fs.existsSync(sessionFile + TITLE_MARKER_SUFFIX) || fs.existsSync(sessionFile + OLD_TITLE_MARKER_SUFFIX);
}

// The user's own words in a prompt the daemon has wrapped with context.
function userTextOf(prompt: string): string {
  let text = prompt;
  const contextEnd = text.lastIndexOf("[End context]");
  if (contextEnd >= 0) text = text.slice(contextEnd + "[End context]".length);
  const replyMarker = "Reply only to the user prompt that follows.]";
  const replyAt = text.lastIndexOf(replyMarker);
  if (replyAt >= 0) text = text.slice(replyAt + replyMarker.length);
  const lines = text.split(/\r?\n/);
  let first = 0;
  while (first < lines.length && lines[first].trim() === "") first++;
  while (first < lines.length && /^\[[^\]]*\] /.test(lines[first])) first++;
  while (first < lines.length && lines[first].trim() === "") first++;
  return lines.slice(first).join("\n").trim();
}

function withoutMentions(text: string): string {
  return text
    .replace(/\[Mentioned agents:[^\]]*\]/g, "")
    .replace(/\[Mentioned:[^\]]*\|instruction:[^\]]*\]/g, "")
    .split(/\r?\n/)
    .map((line) => line.trim().replace(/\s+/g, " "))
    .filter((line) => line !== "")
    .join("\n")
    .trim();
}

function cleanTitle(raw: string): string {
  let title = raw.trim();
  title = title.replace(/^["'`“”‘’]+|["'`“”‘’]+$/g, "").trim();
  title = title.split(/\r?\n/)[0] ?? "";
  title = title.replace(/[.。\s]+$/u, "");
  title = title.slice(0, 80);
  if (title.includes("Quorval Instructions") || title.startsWith("[Context —") || title.startsWith("[End context]")) {
    return "";
  }
  return title;
}

function titleOptions(model: any) {
  const options: Record<string, unknown> = { maxTokens: 256, timeoutMs: 15_000 };
  if (model?.reasoning) {
    const map = model.thinkingLevelMap;
    const offUnsupported = isObject(map) && map.off === null;
    if (!offUnsupported) {
      options.reasoning = "off";
      if (isObject(map)) options.reasoningEffort = nonBlank(map.off) ? map.off : "none";
    }
  }
  return options;
}

function startSessionTitle(event: any, ctx: any): void {
  try {
    if (event?.messageType !== undefined && event.messageType !== "user") return;
    const sessionId = sessionIdOf(ctx);
    const sessionFile = sessionFileOf(sessionId);
    if (!sessionFile || hasTitleMarker(sessionFile)) return;
    const state = processState();
    if (state.titleJobs.has(sessionId)) return;
    const prompt = typeof event?.prompt === "string" ? event.prompt : "";
    if (prompt.includes("[SYSTEM] Reply token for this run:")) return;
    const userText = userTextOf(prompt);
    const visible = withoutMentions(userText);
    if (!visible || /^[/!$]/.test(visible)) return;

    let ui: any;
    let model: any;
    let registry: any;
    try {
      ui = ctx.ui;
      model = ctx.model;
      registry = ctx.modelRegistry;
    } catch (error) {
      log(`session title capture failed: ${errorText(error)}`);
      return;
    }
    state.titleJobs.add(sessionId);
    void generateTitle(userText, sessionFile, ui, model, registry).finally(() => state.titleJobs.delete(sessionId));
  } catch (error) {
    log(`session title capture failed: ${errorText(error)}`);
  }
}

async function generateTitle(userText: string, sessionFile: string, ui: any, model: any, registry: any) {
  if (!model || typeof registry?.complete !== "function") {
    log("session title LLM skipped: no model or modelRegistry.complete");
    return;
  }
  const request = [
    "Write a short session title for this user request.",
    "Maximum 8 words or 40 characters. Match the user's language.",
    "Reply with ONLY the title, no quotes.",
    "",
    "User request:",
    userText.slice(0, 2000),
  ].join("\n");
  let reply: any;
  try {
    reply = await registry.complete(
      model,
      { messages: [{ role: "user", content: request, timestamp: Date.now() }] },
      titleOptions(model),
    );
  } catch (error) {
    log(`session title LLM failed: ${errorText(error)}`);
    return;
  }
  const parts = Array.isArray(reply?.content) ? reply.content : [];
  const failed = reply?.stopReason === "error" || reply?.stopReason === "aborted";
  const text = failed
    ? ""
    : parts
        .filter((part: any) => part?.type === "text" && typeof part.text === "string")
        .map((part: any) => part.text)
        .join("")
        .trim();
  if (!text) {
    const types = parts.map((part: any) => String(part?.type)).join(",");
    log(
      `session title LLM empty: stopReason=${reply?.stopReason ?? "missing"} error=${reply?.errorMessage ?? ""} types=${types}`,
    );
    return;
  }
  const title = cleanTitle(text);
  if (!title) return;
  try {
    ui.setTitle(title);
  } catch (error) {
    log(`setTitle failed: ${errorText(error)}`);
    return;
  }
  try {
    replaceFile(sessionFile + TITLE_MARKER_SUFFIX, JSON.stringify({ title, at: Date.now() }));
  } catch (error) {
    log(`session title marker write failed: ${errorText(error)}`);
  }
}

// ---------------------------------------------------------------------------
// MCP bridge

const REMOTE_TOOLS_SERVER = "keshd-remote-tools";
const CONFIG_MAX_BYTES = 8 << 20;
const COLD_START_GRACE_MS = 3000;
const MAX_TOOL_PAGES = 50;
const RESULT_TEXT_MAX_BYTES = 128 * 1024;
const CALL_TOTAL_LIMIT_MS = 60 * 60 * 1000;
// What a local MCP server inherits besides its configured environment.
const SERVER_BASE_ENVIRONMENT = ["TMPDIR", "LANG", "LC_ALL"];

function mcpState(): McpState {
  return processState().mcp;
}

function hostPid(): string {
  return `(host pid=${process.pid})`;
}

function normaliseServer(entry: unknown): ServerSpec | undefined {
  if (!isObject(entry) || entry.enabled === false) return undefined;
  if (entry.type === "remote") {
    if (!nonBlank(entry.url)) return undefined;
    return { kind: "remote", url: entry.url, ...(isObject(entry.headers) ? { headers: entry.headers } : {}) };
  }
  const command = entry.command;
  if (!Array.isArray(command) || command.length === 0 || !command.every((part) => typeof part === "string")) {
    return undefined;
  }
  return {
    kind: "local",
    command,
    ...(isObject(entry.environment) ? { environment: entry.environment } : {}),
  };
}

function normaliseServers(map: unknown): Map<string, ServerSpec> {
  const servers = new Map<string, ServerSpec>();
  if (!isObject(map)) return servers;
  for (const [label, entry] of Object.entries(map)) {
    if (label === REMOTE_TOOLS_SERVER) continue;
    const spec = normaliseServer(entry);
    if (spec) servers.set(label, spec);
  }
  return servers;
}

// The servers of the effective MCP file; nothing when the file cannot be
// read or parsed (an editor's save may be caught half-written).
function readConfigFile(file: string): Map<string, ServerSpec> | undefined {
  let document: unknown;
  try {
    document = JSON.parse(readRegularFile(file, CONFIG_MAX_BYTES));
  } catch {
    return undefined;
  }
  return normaliseServers(isObject(document) ? document.mcp : undefined);
}

function signatureOf(spec: ServerSpec): string {
  if (spec.kind === "remote") return JSON.stringify(["remote", spec.url, spec.headers ?? {}]);
  return JSON.stringify(["local", spec.command, spec.environment ?? {}]);
}

// "${NAME}" and "$NAME" take the host's variable, or nothing. The daemon's
// own credentials never expand, except the runtime-context token for the
// introspection tool.
function expandVariables(values: Record<string, unknown> | undefined, label: string): Record<string, string> {
  const keyVariable = teamProviderKeyVariable();
  const lookup = (name: string) => {
    if (isDaemonCredential(name, keyVariable) && !(label === INTROSPECTION_SERVER && name === RUNTIME_CONTEXT_TOKEN)) {
      return "";
    }
    return process.env[name] ?? "";
  };
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(values ?? {})) {
    if (typeof value !== "string") continue;
    out[name] = value.replace(
      /\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*)/g,
      (_match, braced, bare) => lookup(braced ?? bare),
    );
  }
  return out;
}

// The environment of a local server: the introspection tool gets the host's
// environment with the runtime-context token and without the other
// credentials; every other server starts clean, with only the basics a
// program needs and what its configuration names.
function localServerEnvironment(label: string, spec: ServerSpec & { kind: "local" }, sdk: any) {
  let base: Record<string, string>;
  if (label === INTROSPECTION_SERVER) {
    base = withoutDaemonCredentials(process.env, RUNTIME_CONTEXT_TOKEN);
  } else {
    base = { ...sdk.getDefaultEnvironment() };
    for (const name of SERVER_BASE_ENVIRONMENT) {
      const value = process.env[name];
      if (typeof value === "string") base[name] = value;
    }
  }
  return { ...base, ...expandVariables(spec.environment, label) };
}

function fnv1a32(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}

function toolCacheFile(label: string, signature: string): string | undefined {
  const dir = envValue("QUORVAL_MCP_TOOL_CACHE_DIR");
  if (!dir) return undefined;
  return path.join(dir, `${label.replace(/[^A-Za-z0-9._-]/g, "_")}.${fnv1a32(signature)}.json`);
}

function readToolCache(label: string, signature: string): McpTool[] | undefined {
  const file = toolCacheFile(label, signature);
  if (!file) return undefined;
  try {
    const document = JSON.parse(readRegularFile(file, CONFIG_MAX_BYTES));
    if (!isObject(document) || document.signature !== signature || !Array.isArray(document.tools)) {
      return undefined;
    }
    const tools = document.tools
      .filter((tool: unknown) => isObject(tool) && typeof tool.name === "string")
      .map((tool: any) => ({ name: tool.name, description: tool.description, inputSchema: tool.inputSchema }));
    return tools.length > 0 ? tools : undefined;
  } catch {
    return undefined;
  }
}

function writeToolCache(label: string, signature: string, tools: McpTool[]): void {
  const file = toolCacheFile(label, signature);
  if (!file || tools.length === 0) return;
  try {
    replaceFile(file, JSON.stringify({ signature, tools }));
  } catch (error) {
    log(`MCP tool cache write failed (${label}): ${errorText(error)}`);
  }
}

function loadSdk(): Promise<any | undefined> {
  const state = mcpState();
  if (!state.sdk) {
    state.sdk = (async () => {
      try {
        const [client, stdio, streamable, sse, types] = await Promise.all([
          import("@modelcontextprotocol/sdk/client/index.js"),
          import("@modelcontextprotocol/sdk/client/stdio.js"),
          import("@modelcontextprotocol/sdk/client/streamableHttp.js"),
          import("@modelcontextprotocol/sdk/client/sse.js"),
          import("@modelcontextprotocol/sdk/types.js"),
        ]);
        return {
          Client: client.Client,
          StdioClientTransport: stdio.StdioClientTransport,
          getDefaultEnvironment: stdio.getDefaultEnvironment,
          StreamableHTTPClientTransport: streamable.StreamableHTTPClientTransport,
          SSEClientTransport: sse.SSEClientTransport,
          ToolListChangedNotificationSchema: types.ToolListChangedNotificationSchema,
        };
      } catch (error) {
        log(
          `@modelcontextprotocol/sdk is not resolvable next to this extension; MCP tools are unavailable. Run \`keshd pi install\` to repair. (${errorText(error)})`,
        );
        return undefined;
      }
    })();
  }
  return state.sdk;
}

function newClient(sdk: any) {
  return new sdk.Client({ name: "quorval-pi-extension", version: "1.0.0" }, { capabilities: {} });
}

async function connect(label: string, spec: ServerSpec, sdk: any): Promise<any> {
  if (spec.kind === "remote") {
    const requestInit = { headers: expandVariables(spec.headers, label) };
    const client = newClient(sdk);
    try {
      await client.connect(new sdk.StreamableHTTPClientTransport(new URL(spec.url), { requestInit }));
      return client;
    } catch (error) {
      await client.close().catch(() => undefined);
      log(`MCP ${label}: streamable HTTP failed, using SSE (${errorText(error)})`);
    }
    const fallback = newClient(sdk);
    try {
      await fallback.connect(new sdk.SSEClientTransport(new URL(spec.url), { requestInit }));
    } catch (error) {
      await fallback.close().catch(() => undefined);
      throw error;
    }
    return fallback;
  }
  const [program, ...args] = spec.command;
  const transport = new sdk.StdioClientTransport({
    command: program,
    args,
    env: localServerEnvironment(label, spec, sdk),
    stderr: "inherit",
  });
  const client = newClient(sdk);
  try {
    await client.connect(transport);
  } catch (error) {
    await client.close().catch(() => undefined);
    throw error;
  }
  log(`MCP ${label}: spawned pid=${transport.pid} program=${program} ${hostPid()}`);
  return client;
}

async function listAllTools(label: string, client: any): Promise<McpTool[]> {
  const tools: McpTool[] = [];
  let cursor: string | undefined;
  let pages = 0;
  do {
    if (pages === MAX_TOOL_PAGES) {
      log(`MCP ${label}: stopped paginating tools after ${MAX_TOOL_PAGES} pages`);
      break;
    }
    const page = await client.listTools(cursor ? { cursor } : undefined);
    pages++;
    for (const tool of Array.isArray(page?.tools) ? page.tools : []) {
      if (typeof tool?.name !== "string") continue;
      tools.push({ name: tool.name, description: tool.description, inputSchema: tool.inputSchema });
    }
    cursor = nonBlank(page?.nextCursor) ? page.nextCursor : undefined;
  } while (cursor);
  return tools;
}

async function handshake(label: string, spec: ServerSpec, sdk: any): Promise<{ client: any; tools: McpTool[] }> {
  const started = Date.now();
  const client = await connect(label, spec, sdk);
  log(`MCP ${label}: initialised in ${Date.now() - started}ms ${hostPid()}`);
  let tools: McpTool[];
  try {
    tools = await listAllTools(label, client);
  } catch (error) {
    await client.close().catch(() => undefined);
    throw error;
  }
  log(`MCP ${label}: listed ${tools.length} tool(s); handshake ${Date.now() - started}ms ${hostPid()}`);
  return { client, tools };
}

function sanitiseToolName(name: string): string {
  const clean = name.replace(/[^A-Za-z0-9_-]/g, "_").slice(0, 64);
  return clean || "tool";
}

// The first server to claim a name keeps it; a later one with a tool of the
// same name gets "{label}_{name}", then "_2" to "_9".
function claimToolName(label: string, original: string): string {
  const owners = mcpState().owners;
  const owner = `${label}:${original}`;
  const candidates = [sanitiseToolName(original), sanitiseToolName(`${label}_${original}`)];
  for (let n = 2; n <= 9; n++) candidates.push(sanitiseToolName(`${label}_${original}_${n}`));
  for (const candidate of candidates) {
    const current = owners.get(candidate);
    if (current === undefined || current === owner) {
      owners.set(candidate, owner);
      return candidate;
    }
  }
  log(`MCP ${label}: cannot find a free name for tool ${original}`);
  return candidates[0];
}

function releaseToolNames(label: string): void {
  const owners = mcpState().owners;
  for (const [name, owner] of owners) {
    if (owner.startsWith(`${label}:`)) owners.delete(name);
  }
}

function resultTextLimit(text: string): string {
  const size = Buffer.byteLength(text, "utf8");
  if (size <= RESULT_TEXT_MAX_BYTES) return text;
  return JSON.stringify({
    truncated: true,
    reason: "response_budget_exceeded",
    originalBytes: size,
    hint: "Use a narrower query or read_draft_file with a specific path",
  });
}

function convertCallResult(result: any) {
  const parts = Array.isArray(result?.content) ? result.content : [];
  const content: any[] = [];
  for (const part of parts) {
    if (part?.type === "text" && typeof part.text === "string") {
      content.push({ type: "text", text: resultTextLimit(part.text) });
    } else if (part?.type === "image" && typeof part.data === "string") {
      content.push({ type: "image", data: part.data, mimeType: nonBlank(part.mimeType) ? part.mimeType : "image/png" });
    } else if (part?.type === "resource" && typeof part.resource?.text === "string") {
      content.push({ type: "text", text: resultTextLimit(part.resource.text) });
    } else {
      content.push({ type: "text", text: resultTextLimit(JSON.stringify(part)) });
    }
  }
  if (content.length === 0) {
    const whole = result?.structuredContent !== undefined ? result.structuredContent : result;
    content.push({ type: "text", text: resultTextLimit(JSON.stringify(whole) ?? "") });
  }
  return { content, details: {}, ...(result?.isError === true ? { isError: true } : {}) };
}

function canReconnect(entry: BridgeEntry): boolean {
  return !entry.disposed;
}

async function callBridgedTool(entry: BridgeEntry, name: string, args: any, signal: any) {
  const options = { signal, onprogress: () => undefined, resetTimeoutOnProgress: true, maxTotalTimeout: CALL_TOTAL_LIMIT_MS };
  const client = entry.stale && canReconnect(entry) ? await entry.reconnect() : await entry.ready;
  try {
    return await client.callTool({ name, arguments: args ?? {} }, undefined, options);
  } catch (error) {
    // "Not connected": the request never left, so it is safe to send again.
    if (errorText(error) !== "Not connected" || !canReconnect(entry)) throw error;
    entry.stale = true;
    const fresh = await entry.reconnect();
    return fresh.callTool({ name, arguments: args ?? {} }, undefined, options);
  }
}

// The entry a registered tool forwards to: the one it was registered for,
// or, after a configuration edit replaced it, its successor.
function currentEntry(entry: BridgeEntry): BridgeEntry | undefined {
  if (!entry.disposed) return entry;
  return mcpState().registry.get(entry.label);
}

function registerServerTools(entry: BridgeEntry, target: WatchTarget): void {
  for (const tool of entry.tools) {
    const name = claimToolName(entry.label, tool.name);
    target.ownTools.add(name);
    const original = tool.name;
    const label = entry.label;
    target.pi.registerTool({
      name,
      label: name,
      description: nonBlank(tool.description) ? tool.description : `Quorval MCP tool ${original} (${label})`,
      parameters: isObject(tool.inputSchema) ? tool.inputSchema : { type: "object", properties: {} },
      async execute(_toolCallId: string, params: any, signal: any, _onUpdate: any, ctx: any) {
        const live = currentEntry(entry);
        if (!live || !live.tools.some((offered) => offered.name === original)) {
          return textResult(`MCP tool ${original} is no longer offered by ${label}.`, true);
        }
        const args = await withSessionId(original, params, ctx);
        if (args === undefined) return textResult(SESSION_CONTEXT_UNAVAILABLE, true);
        try {
          return convertCallResult(await callBridgedTool(live, original, args, signal ?? ctx?.signal));
        } catch (error) {
          return textResult(errorText(error), true);
        }
      },
    });
  }
}

function registerOnNewest(entry: BridgeEntry): void {
  const target = mcpState().target;
  if (target && !entry.disposed) registerServerTools(entry, target);
}

function adopt(entry: BridgeEntry, client: any, sdk: any): void {
  const state = mcpState();
  const previous = state.live.get(entry);
  state.live.set(entry, client);
  if (previous && previous !== client) previous.close().catch(() => undefined);
  try {
    client.setNotificationHandler(sdk.ToolListChangedNotificationSchema, async () => {
      try {
        const tools = await listAllTools(entry.label, client);
        entry.tools = tools;
        entry.provisional = false;
        writeToolCache(entry.label, entry.signature, tools);
        registerOnNewest(entry);
      } catch (error) {
        log(`MCP ${entry.label}: tools/list_changed refresh failed: ${errorText(error)}`);
      }
    });
  } catch (error) {
    log(`MCP ${entry.label}: tools/list_changed handler unavailable (${errorText(error)})`);
  }
  client.onclose = () => {
    if (entry.disposed || state.live.get(entry) !== client) return;
    entry.stale = true;
    log(`MCP ${entry.label}: connection closed; the next tool call reconnects ${hostPid()}`);
  };
}

function disposeEntry(entry: BridgeEntry): void {
  const state = mcpState();
  entry.disposed = true;
  if (state.registry.get(entry.label) === entry) state.registry.delete(entry.label);
  // Released at once, so that a successor under the same label can claim
  // the same names.
  releaseToolNames(entry.label);
  const live = state.live.get(entry);
  if (live) live.close().catch(() => undefined);
  entry.ready.then((client) => client.close()).catch(() => undefined);
}

function makeEntry(label: string, spec: ServerSpec, sdk: any): BridgeEntry {
  const entry: BridgeEntry = {
    label,
    signature: signatureOf(spec),
    spec,
    ready: Promise.resolve(undefined),
    tools: [],
    provisional: false,
    stale: false,
    disposed: false,
    reconnecting: undefined,
    reconnect: () => {
      if (entry.reconnecting) return entry.reconnecting;
      entry.reconnecting = (async () => {
        const { client, tools } = await handshake(label, spec, sdk);
        if (entry.disposed) {
          await client.close().catch(() => undefined);
          throw new Error(`MCP server ${label} is no longer configured`);
        }
        entry.tools = tools;
        entry.provisional = false;
        entry.stale = false;
        entry.ready = Promise.resolve(client);
        writeToolCache(label, entry.signature, tools);
        adopt(entry, client, sdk);
        registerOnNewest(entry);
        log(`MCP ${label}: reconnected; ${tools.length} tool(s) ${hostPid()}`);
        return client;
      })().finally(() => {
        entry.reconnecting = undefined;
      });
      return entry.reconnecting;
    },
  };
  return entry;
}

type Settled<T> = { done: true; value: T } | { done: true; error: unknown } | { done: false };

function settleWithin<T>(promise: Promise<T>, ms: number): Promise<Settled<T>> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ done: false }), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve({ done: true, value });
      },
      (error) => {
        clearTimeout(timer);
        resolve({ done: true, error });
      },
    );
  });
}

async function ensureEntry(label: string, spec: ServerSpec, sdk: any): Promise<BridgeEntry> {
  const state = mcpState();
  const signature = signatureOf(spec);
  const existing = state.registry.get(label);
  if (existing && existing.signature === signature) return existing;
  if (existing) disposeEntry(existing);

  const entry = makeEntry(label, spec, sdk);
  const cached = readToolCache(label, signature);
  if (cached) {
    log(`MCP ${label}: tool cache hit; connecting in the background ${hostPid()}`);
    entry.tools = cached;
    entry.provisional = true;
    entry.ready = handshake(label, spec, sdk).then(async ({ client, tools }) => {
      if (entry.disposed) {
        await client.close().catch(() => undefined);
        throw new Error(`MCP server ${label} is no longer configured`);
      }
      entry.tools = tools;
      entry.provisional = false;
      writeToolCache(label, signature, tools);
      adopt(entry, client, sdk);
      return client;
    });
    entry.ready.catch((error) => {
      if (state.registry.get(label) === entry) state.registry.delete(label);
      log(`MCP bridge failed after cached start (${label}): ${errorText(error)}`);
    });
    state.registry.set(label, entry);
    return entry;
  }

  log(`MCP ${label}: no tool cache; waiting for the handshake ${hostPid()}`);
  const attempt = handshake(label, spec, sdk);
  const early = await settleWithin(attempt, COLD_START_GRACE_MS);
  if (early.done) {
    if ("error" in early) throw early.error;
    const { client, tools } = (early as { value: { client: any; tools: McpTool[] } }).value;
    entry.tools = tools;
    entry.ready = Promise.resolve(client);
    writeToolCache(label, signature, tools);
    adopt(entry, client, sdk);
    state.registry.set(label, entry);
    return entry;
  }

  log(
    `MCP ${label}: handshake still running after ${COLD_START_GRACE_MS}ms; starting the session without its tools ${hostPid()}`,
  );
  entry.provisional = true;
  entry.ready = attempt.then(async ({ client, tools }) => {
    if (entry.disposed || state.registry.get(label) !== entry) {
      await client.close().catch(() => undefined);
      throw new Error(`MCP server ${label} is no longer configured`);
    }
    entry.tools = tools;
    entry.provisional = false;
    writeToolCache(label, signature, tools);
    adopt(entry, client, sdk);
    registerOnNewest(entry);
    log(`MCP ${label}: connected after the session started; registered ${tools.length} tool(s) ${hostPid()}`);
    return client;
  });
  entry.ready.catch((error) => {
    if (state.registry.get(label) === entry) state.registry.delete(label);
    log(`MCP bridge failed in the background (${label}): ${errorText(error)}`);
  });
  state.registry.set(label, entry);
  return entry;
}

async function bridgeServer(label: string, spec: ServerSpec, target: WatchTarget): Promise<void> {
  const sdk = await loadSdk();
  if (!sdk) return;
  try {
    const entry = await ensureEntry(label, spec, sdk);
    registerServerTools(entry, target);
  } catch (error) {
    log(`MCP bridge unavailable (${label}): ${errorText(error)}`);
  }
}

async function reconcile(servers: Map<string, ServerSpec>, target: WatchTarget): Promise<void> {
  const started = Date.now();
  const state = mcpState();
  for (const [label, entry] of [...state.registry]) {
    if (!servers.has(label)) disposeEntry(entry);
  }
  await Promise.all([...servers].map(([label, spec]) => bridgeServer(label, spec, target)));
  log(`MCP bridges ready in ${Date.now() - started}ms [${[...servers.keys()].join(",")}] ${hostPid()}`);
}

function onConfigChanged(file: string): void {
  const state = mcpState();
  const target = state.target;
  if (!target) return;
  const servers = readConfigFile(file);
  if (!servers) {
    log(`MCP config unreadable; keeping current bridges: ${file}`);
    return;
  }
  reconcile(servers, target).catch((error) => log(`MCP config reload failed: ${errorText(error)}`));
}

// Watches the file's folder, not the file: an atomic save replaces the file
// and would end a watch on it.
function installConfigWatcher(): void {
  const state = mcpState();
  const file = envValue("QUORVAL_MCP_CONFIG_PATH");
  if (!file || state.watcherInstalled) return;
  state.watcherInstalled = true;
  const name = path.basename(file);
  try {
    const watcher = fs.watch(path.dirname(file), { persistent: false }, (_event, changed) => {
      if (changed !== null && changed !== undefined && changed.toString() !== name) return;
      if (state.debounce) clearTimeout(state.debounce);
      state.debounce = setTimeout(() => {
        state.debounce = undefined;
        onConfigChanged(file);
      }, 250);
      state.debounce.unref?.();
    });
    watcher.on("error", (error) => log(`MCP config watch unavailable (${file}): ${errorText(error)}`));
  } catch (error) {
    log(`MCP config watch unavailable (${file}): ${errorText(error)}`);
  }
}

async function startMcpBridge(pi: any, ownTools: Set<string>): Promise<void> {
  const state = mcpState();
  const target = { pi, ownTools };
  state.target = target;
  installConfigWatcher();

  const file = envValue("QUORVAL_MCP_CONFIG_PATH");
  if (file) {
    const servers = readConfigFile(file);
    if (servers) {
      await reconcile(servers, target);
      return;
    }
  }
  const raw = process.env.QUORVAL_MCP_SERVERS;
  if (raw === undefined) return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch (error) {
    log(`invalid QUORVAL_MCP_SERVERS: ${errorText(error)}`);
    parsed = {};
  }
  await reconcile(normaliseServers(parsed), target);
}

// ---------------------------------------------------------------------------
// Entry point, once per session

export default async function quorval(pi: any): Promise<void> {
  registerTeamProvider(pi);

  const ownTools = new Set<string>();
  registerQuestionTool(pi, ownTools);
  registerAttachTool(pi, ownTools);
  registerShellTool(pi);

  pi.on("before_agent_start", async (event: any, ctx: any) => {
    try {
      return await composeSystemPrompt(event, ctx);
    } catch (error) {
      if (!isStaleContextError(error)) throw error;
      log(`before_agent_start skipped stale ctx: ${errorText(error)}`);
      return undefined;
    }
  });

  pi.on("tool_call", async (event: any, ctx: any) => {
    try {
      return await gateToolCall(event, ctx, ownTools);
    } catch (error) {
      if (!isStaleContextError(error)) throw error;
      log(`tool_call skipped stale ctx: ${errorText(error)}`);
      // The gate fails closed: a call it could not ask about does not run.
      return { block: true, reason: "Permission request cancelled" };
    }
  });

  rememberToken(envValue(RUNTIME_CONTEXT_TOKEN));
  void refreshKnownTokens();
  pi.on("tool_result", async (event: any) => redactToolResult(event));

  await startMcpBridge(pi, ownTools);
}
