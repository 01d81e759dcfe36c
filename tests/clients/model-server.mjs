// A scripted, obedient stand-in for a language model, for the real chat
// runtimes in the loop tests. It speaks the three wire protocols the runtimes
// use (Anthropic Messages, OpenAI Chat Completions, OpenAI Responses), always
// streaming, and answers like a model that follows orvane's skills:
//   - when the newest user turn carries an expanded orvane skill, it answers
//     with one call of the runtime's shell tool running the skill's command
//     (arguments filled in from the invoking message when the runtime left
//     them out), then, once the tool's result is back, a short text;
//   - when the turn is orvane's task prompt (the model plays the dispatched
//     agent), it does the task's work in one shell call: a file written and
//     committed on the task branch, the task flipped to review ([?]) in the
//     main backlog the prompt names; a follow-up message gets a text reply
//     that says it was received;
//   - anything else gets plain text.
// Beside it runs a dead-end proxy: the runtimes' other traffic (updates,
// telemetry, registries) is sent there through HTTP(S)_PROXY, refused and
// logged, so nothing leaves the machine.
//
// Usage: node model-server.mjs <state-dir>
// Writes <state-dir>/ports.json ({"model": port, "proxy": port}) once both
// listen, and logs every request to <state-dir>/model.log and proxy.log.
import { appendFileSync, writeFileSync, renameSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

const stateDir = process.argv[2];
if (!stateDir) {
  console.error("usage: model-server.mjs <state-dir>");
  process.exit(2);
}
const modelLog = join(stateDir, "model.log");
const proxyLog = join(stateDir, "proxy.log");
const log = (file, line) => appendFileSync(file, `${new Date().toISOString()} ${line}\n`);

// ---- What the model decides -------------------------------------------------

// The text of a message's content, whatever shape the protocol gives it.
function textOf(content) {
  if (content == null) return "";
  if (typeof content === "string") return content;
  if (Array.isArray(content)) return content.map(textOf).join("\n");
  if (typeof content === "object") {
    if (typeof content.text === "string") return content.text;
    if (content.content !== undefined && content.type !== "tool_result") return textOf(content.content);
  }
  return "";
}

// The first fenced bash block of a skill whose first command is orvane's.
function skillCommand(text) {
  const fence = /```bash\n([\s\S]*?)```/g;
  for (let m; (m = fence.exec(text)); ) {
    const body = m[1].trimEnd();
    if (/^orvane\s/m.test(body)) return body;
  }
  return null;
}

// The arguments a skill was invoked with: the typed line "/orvane-x args" or
// "$orvane-x args" when the message carries it, Claude Code's
// <command-args>, or else the "Arguments: `...`" line of a skill whose
// placeholder the runtime filled in.
function invocation(text) {
  for (const line of text.split("\n")) {
    const m = /^\s*[/$]orvane-([a-z-]+)(?:[ \t]+(.*))?$/.exec(line);
    if (m && !/[<`]/.test(m[2] ?? "")) return { name: m[1], args: (m[2] ?? "").trim() };
  }
  const tagged = /<command-name>\/orvane-([a-z-]+)<\/command-name>\s*<command-args>([^<]*)<\/command-args>/.exec(text);
  if (tagged) return { name: tagged[1], args: tagged[2].trim() };
  const filled = /^Arguments: `([^`$]*)`/m.exec(text);
  if (filled) return { name: "?", args: filled[1].trim() };
  return null;
}

const quote = (word) => `'${word.replaceAll("'", "'\\''")}'`;

// The skill's command with its placeholders filled in from `args`: each word
// of $ARGUMENTS single-quoted, or <taskId> then '<message...>' taking the rest.
function fillCommand(command, args) {
  const words = args.split(/\s+/).filter(Boolean);
  if (command.includes("$ARGUMENTS")) {
    return command.replaceAll("$ARGUMENTS", words.map(quote).join(" "));
  }
  let rest = [...words];
  return command.replace(/'?<([A-Za-z]+)(\.\.\.)?>'?/g, (whole, _name, many) => {
    const taken = many ? rest.splice(0).join(" ") : rest.shift() ?? "";
    return quote(taken);
  });
}

// The work of a dispatched agent for orvane's task prompt, done the way the
// prompt asks: commit on the task branch, then flip the task's line to [?]
// in the main backlog (whose path the prompt names).
function taskWork(prompt) {
  if (!prompt.includes("Implement the following task for the project:")) return null;
  const id = /<!-- id:([a-z0-9]+) -->/.exec(prompt)?.[1];
  const backlog = /edit the main project TODO\.md at:\n\s+(\/\S+)/.exec(prompt)?.[1];
  if (!id || !backlog) return null;
  return [
    "mkdir -p notes",
    `printf 'Done by the scripted model for task %s.\\n' ${id} > notes/${id}.md`,
    `git add notes/${id}.md`,
    `git commit -qm ${quote(`Add notes for task ${id}`)}`,
    `sed -i ${quote(`s/^\\(\\s*\\)- \\[~\\]\\(.*id:${id}\\)/\\1- [?]\\2/`)} ${quote(backlog)}`,
    `echo ${quote(`task ${id} committed and ready for review`)}`,
  ].join(" && ");
}

// What to do for the newest user turn: {command} or {text}. `users` is the
// text of every user message: a dispatched agent's holds its task prompt.
function decide(turnText, afterTool, users) {
  const agent = taskWork(users) !== null;
  if (afterTool) {
    log(modelLog, agent ? "agent work done" : "turn end");
    return { text: "Done: the command ran; its output is above." };
  }
  const work = taskWork(turnText);
  if (work) return { command: work, skill: "task" };
  if (agent && /Follow-up on task /.test(turnText)) {
    log(modelLog, "agent follow-up");
    return { text: "follow-up received, on it." };
  }
  const command = skillCommand(turnText);
  const inv = invocation(turnText);
  if (!command) {
    // A command typed while the chat was busy may reach the model without
    // its skill (Codex sends a queued message bare); a model that knows the
    // skills runs the command it names.
    if (inv && inv.name !== "?") {
      log(modelLog, `no skill attached: running orvane ${inv.name} directly`);
      const args = inv.args.split(/\s+/).filter(Boolean).map(quote).join(" ");
      return { command: `orvane ${inv.name}${args ? " " + args : ""} 2>&1`, skill: inv.name };
    }
    return { text: "I am a scripted test model; nothing to do." };
  }
  return { command: fillCommand(command, inv?.args ?? ""), skill: inv?.name ?? "?" };
}

// Every user message of a conversation, as text.
const usersText = (messages) => messages.filter((m) => m.role === "user").map((m) => textOf(m.content)).join("\n");

// The runtime's shell tool and the arguments it takes, from the tools the
// request offers.
function shellCall(tools, command) {
  const named = (t) => t.name ?? t.function?.name;
  const schema = (t) => t.input_schema ?? t.parameters ?? t.function?.parameters ?? {};
  const order = ["Bash", "bash", "exec_command", "shell", "shell_command"];
  const tool = order.map((n) => tools.find((t) => named(t) === n)).find(Boolean);
  if (!tool) return null;
  const props = schema(tool).properties ?? {};
  let args;
  if (props.cmd) args = { cmd: command };
  else if (props.command?.type === "array") args = { command: ["bash", "-lc", command] };
  else args = { command };
  if (props.description) args.description = "Run the orvane skill's command";
  return { name: named(tool), args };
}

// ---- Streaming helpers --------------------------------------------------------

let counter = 0;
const nextId = (prefix) => `${prefix}_${Date.now().toString(36)}${(++counter).toString(36)}`;

function sse(res, events) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  for (const [event, data] of events) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

// ---- Anthropic Messages (Claude Code) ---------------------------------------

function anthropic(req, body, res) {
  // Claude Code may put a system message after the newest user turn.
  const messages = (body.messages ?? []).filter((m) => m.role !== "system");
  const last = messages[messages.length - 1] ?? {};
  const blocks = Array.isArray(last.content) ? last.content : [];
  const afterTool = blocks.some((b) => b.type === "tool_result");
  // Requests without tools (titles, summaries) get plain text.
  const tools = body.tools ?? [];
  let plan = decide(textOf(last.content), afterTool, usersText(messages));
  const call = plan.command && tools.length ? shellCall(tools, plan.command) : null;
  if (plan.command && !call) plan = { text: "No shell tool offered." };
  log(modelLog, `anthropic ${call ? `tool ${call.name} ${JSON.stringify(call.args)}` : `text`} (last=${JSON.stringify(textOf(last.content).slice(0, 120))})`);

  const id = nextId("msg");
  const usage = { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  const message = { id, type: "message", role: "assistant", model: body.model ?? "scripted", content: [], stop_reason: null, stop_sequence: null, usage };
  const content = call
    ? { type: "tool_use", id: nextId("toolu"), name: call.name, input: call.args }
    : { type: "text", text: plan.text };
  const stop = call ? "tool_use" : "end_turn";
  if (!body.stream) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ ...message, content: [content], stop_reason: stop }));
    return;
  }
  const start = call ? { ...content, input: {} } : { type: "text", text: "" };
  const delta = call
    ? { type: "input_json_delta", partial_json: JSON.stringify(call.args) }
    : { type: "text_delta", text: plan.text };
  sse(res, [
    ["message_start", { type: "message_start", message }],
    ["content_block_start", { type: "content_block_start", index: 0, content_block: start }],
    ["content_block_delta", { type: "content_block_delta", index: 0, delta }],
    ["content_block_stop", { type: "content_block_stop", index: 0 }],
    ["message_delta", { type: "message_delta", delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: 5 } }],
    ["message_stop", { type: "message_stop" }],
  ]);
}

// ---- OpenAI Chat Completions (Pi, Open Code) -------------------------------

function chatCompletions(req, body, res) {
  const messages = body.messages ?? [];
  const last = messages[messages.length - 1] ?? {};
  const afterTool = last.role === "tool";
  const tools = body.tools ?? [];
  let plan = decide(last.role === "user" ? textOf(last.content) : "", afterTool, usersText(messages));
  const call = plan.command && tools.length ? shellCall(tools, plan.command) : null;
  if (plan.command && !call) plan = { text: "No shell tool offered." };
  log(modelLog, `chat ${call ? `tool ${call.name} ${JSON.stringify(call.args)}` : "text"} (last=${last.role}:${JSON.stringify(textOf(last.content).slice(0, 120))})`);

  const id = nextId("chatcmpl");
  const base = { id, object: "chat.completion.chunk", created: Math.floor(Date.now() / 1000), model: body.model ?? "scripted" };
  const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
  if (!body.stream) {
    const message = call
      ? { role: "assistant", content: null, tool_calls: [{ id: nextId("call"), type: "function", function: { name: call.name, arguments: JSON.stringify(call.args) } }] }
      : { role: "assistant", content: plan.text };
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ ...base, object: "chat.completion", choices: [{ index: 0, message, finish_reason: call ? "tool_calls" : "stop" }], usage }));
    return;
  }
  const delta = call
    ? { role: "assistant", content: null, tool_calls: [{ index: 0, id: nextId("call"), type: "function", function: { name: call.name, arguments: JSON.stringify(call.args) } }] }
    : { role: "assistant", content: plan.text };
  sse(res, [
    [null, { ...base, choices: [{ index: 0, delta, finish_reason: null }] }],
    [null, { ...base, choices: [{ index: 0, delta: {}, finish_reason: call ? "tool_calls" : "stop" }] }],
    [null, { ...base, choices: [], usage }],
    [null, "[DONE]"],
  ]);
}

// ---- OpenAI Responses (Codex) -----------------------------------------------

function responses(req, body, res) {
  const input = Array.isArray(body.input) ? body.input : [{ role: "user", content: body.input ?? "" }];
  const last = input[input.length - 1] ?? {};
  const afterTool = last.type === "function_call_output" || last.type === "custom_tool_call_output";
  // The newest user turn: Codex may send the typed text and the attached skill
  // as separate items after the last assistant item.
  let turn = "";
  for (let i = input.length - 1; i >= 0; i--) {
    const item = input[i];
    if (item.role === "assistant" || item.type === "function_call" || item.type === "function_call_output") break;
    if (item.role === "user") turn = textOf(item.content) + "\n" + turn;
  }
  const tools = body.tools ?? [];
  let plan = decide(turn, afterTool, usersText(input));
  const call = plan.command && tools.length ? shellCall(tools, plan.command) : null;
  if (plan.command && !call) plan = { text: "No shell tool offered." };
  log(modelLog, `responses ${call ? `tool ${call.name} ${JSON.stringify(call.args)}` : "text"} (last=${last.type ?? last.role}:${JSON.stringify(turn.slice(0, 120))})`);

  const id = nextId("resp");
  const item = call
    ? { type: "function_call", id: nextId("fc"), call_id: nextId("call"), name: call.name, arguments: JSON.stringify(call.args), status: "completed" }
    : { type: "message", id: nextId("msg"), role: "assistant", status: "completed", content: [{ type: "output_text", text: plan.text, annotations: [] }] };
  const usage = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 5, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 15 };
  const response = { id, object: "response", created_at: Math.floor(Date.now() / 1000), status: "in_progress", model: body.model ?? "scripted", output: [] };
  const events = [
    ["response.created", { type: "response.created", sequence_number: 0, response }],
    ["response.output_item.added", { type: "response.output_item.added", sequence_number: 1, output_index: 0, item: call ? { ...item, arguments: "", status: "in_progress" } : { ...item, status: "in_progress", content: [] } }],
  ];
  if (!call) {
    events.push(["response.output_text.delta", { type: "response.output_text.delta", sequence_number: 2, item_id: item.id, output_index: 0, content_index: 0, delta: plan.text }]);
  }
  events.push(
    ["response.output_item.done", { type: "response.output_item.done", sequence_number: 3, output_index: 0, item }],
    ["response.completed", { type: "response.completed", sequence_number: 4, response: { ...response, status: "completed", output: [item], usage } }],
  );
  sse(res, events);
}

// ---- The servers --------------------------------------------------------------

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

let dumped = 0;
const model = createServer(async (req, res) => {
  const raw = await readBody(req);
  let body = {};
  try {
    body = raw ? JSON.parse(raw) : {};
  } catch {
    body = {};
  }
  const path = req.url.split("?")[0];
  log(modelLog, `${req.method} ${req.url} (${raw.length} bytes)`);
  if (process.env.MODEL_DUMP) writeFileSync(join(stateDir, `request-${++dumped}.json`), raw);
  try {
    if (req.method === "POST" && path.endsWith("/messages/count_tokens")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ input_tokens: 10 }));
    } else if (req.method === "POST" && path.endsWith("/messages")) {
      anthropic(req, body, res);
    } else if (req.method === "POST" && path.endsWith("/chat/completions")) {
      chatCompletions(req, body, res);
    } else if (req.method === "POST" && path.endsWith("/responses")) {
      responses(req, body, res);
    } else if (req.method === "GET" && path.endsWith("/models")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "scripted", object: "model", created: 0, owned_by: "orvane-tests" }], models: [] }));
    } else {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: `no such route: ${req.method} ${path}` } }));
    }
  } catch (e) {
    log(modelLog, `error ${e.stack}`);
    if (!res.headersSent) res.writeHead(500);
    res.end();
  }
});

// The dead end: every proxied request and tunnel is refused and logged.
const proxy = createServer((req, res) => {
  log(proxyLog, `refused ${req.method} ${req.url}`);
  res.writeHead(403, { "content-type": "text/plain", connection: "close" });
  res.end("offline test machine\n");
});
proxy.on("connect", (req, socket) => {
  log(proxyLog, `refused CONNECT ${req.url}`);
  socket.end("HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
});
proxy.on("clientError", (_e, socket) => socket.destroy());

const listen = (server) => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
const ports = { model: await listen(model), proxy: await listen(proxy) };
const tmp = join(stateDir, "ports.json.tmp");
writeFileSync(tmp, JSON.stringify(ports));
renameSync(tmp, join(stateDir, "ports.json"));
for (const sig of ["SIGTERM", "SIGINT"]) process.on(sig, () => process.exit(0));
