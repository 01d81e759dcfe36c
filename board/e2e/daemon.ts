// The real program around the board: a throw-away git project with a
// backlog, and the daemon started in the foreground for it with a private
// HOME, ORVANE_HOME and stamp salt (so its port is its own). Only processes
// started here are ever stopped, by their own pid.

import http from 'node:http';
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const ORVANE_BIN = process.env.ORVANE_BIN ?? '';

export interface Sandbox {
  root: string;
  home: string;
  env: NodeJS.ProcessEnv;
  dispose(): void;
}

export function makeSandbox(): Sandbox {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'orvane-web-e2e-')));
  const home = join(root, 'home');
  mkdirSync(home, { recursive: true });
  const env: NodeJS.ProcessEnv = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    ORVANE_HOME: home,
    TMPDIR: root,
    TMUX_TMPDIR: root,
    GIT_AUTHOR_NAME: 'e2e',
    GIT_AUTHOR_EMAIL: 'e2e@example.invalid',
    GIT_COMMITTER_NAME: 'e2e',
    GIT_COMMITTER_EMAIL: 'e2e@example.invalid',
  };
  env.ORVANE_STAMP_SALT = pickSalt(env);
  return { root, home, env, dispose: () => rmSync(root, { recursive: true, force: true }) };
}

// Installed builds share the ports 7064-7079. The browser tests take theirs
// from 7064-7067 and the daemon tests from the rest (tests/e2e/daemon/
// test_ports.h), so both can run at once; the port of commands run without a
// salt is left to them.
const WEB_PORTS = { first: 7064, last: 7067 };

function portOf(env: NodeJS.ProcessEnv): number {
  const r = spawnSync(ORVANE_BIN, ['path', 'port'], { env, encoding: 'utf8' });
  return Number(r.stdout.trim());
}

function pickSalt(env: NodeJS.ProcessEnv): string {
  const random = () => `web-e2e-${randomBytes(6).toString('hex')}`;
  if (!ORVANE_BIN) return random();
  const plain = { ...env };
  delete plain.ORVANE_STAMP_SALT;
  const unsalted = portOf(plain);
  for (let i = 0; i < 200; i++) {
    const salt = random();
    const port = portOf({ ...env, ORVANE_STAMP_SALT: salt });
    if (port >= WEB_PORTS.first && port <= WEB_PORTS.last && port !== unsalted) return salt;
  }
  throw new Error('no salt gives a port for the browser tests');
}

// A git repository named `name` holding `backlog` as TODO.md, committed.
export function makeProject(sandbox: Sandbox, name: string, backlog: string): string {
  const dir = join(sandbox.root, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'TODO.md'), backlog);
  for (const args of [
    ['init', '-q', '-b', 'main'],
    ['add', 'TODO.md'],
    ['commit', '-q', '-m', 'backlog'],
  ]) {
    const r = spawnSync('git', args, { cwd: dir, env: sandbox.env, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr}`);
  }
  return dir;
}

export interface Daemon {
  base: string;
  stderr(): string;
  stop(): Promise<void>;
}

// Runs `orvane start --foreground` in `cwd` (which it registers itself) and
// waits until it serves. Installed builds share 16 ports, so when another
// daemon on this machine holds the derived port, a new salt picks another.
export async function startDaemon(sandbox: Sandbox, cwd: string, args: string[] = []): Promise<Daemon> {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startDaemonOnce(sandbox, cwd, args);
    } catch (err) {
      if (attempt >= 8 || !/address already in use|already running/.test(String(err))) throw err;
      sandbox.env.ORVANE_STAMP_SALT = pickSalt(sandbox.env);
    }
  }
}

async function startDaemonOnce(sandbox: Sandbox, cwd: string, args: string[]): Promise<Daemon> {
  if (!ORVANE_BIN) throw new Error('ORVANE_BIN must name the orvane executable');
  const child: ChildProcess = spawn(ORVANE_BIN, ['start', '--foreground', ...args], {
    cwd,
    env: sandbox.env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr!.setEncoding('utf8');
  const port = await new Promise<number>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`daemon did not start:\n${stderr}`)), 15000);
    child.stderr!.on('data', (chunk: string) => {
      stderr += chunk;
      const m = /http:\/\/127\.0\.0\.1:(\d+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`daemon exited with ${code}:\n${stderr}`));
    });
  });
  const exited = new Promise<void>((resolve) => child.on('exit', () => resolve()));
  return {
    base: `http://127.0.0.1:${port}`,
    stderr: () => stderr,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(killer);
    },
  };
}

// Polls until `check` returns a value other than undefined.
export async function waitFor<T>(check: () => Promise<T | undefined> | T | undefined, what: string, ms = 10000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value !== undefined) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function getJSON(url: string): Promise<{ status: number; body: unknown }> {
  const response = await fetch(url);
  const text = await response.text();
  let body: unknown = text;
  try {
    body = JSON.parse(text);
  } catch {
    // Plain-text replies stay text.
  }
  return { status: response.status, body };
}

// A POST as orvane's commands make it: Node's fetch sends the browser's
// Sec-Fetch-Mode header, and the daemon takes registrations from programs
// only.
export function postJSON(url: string, value: unknown): Promise<{ status: number; body: unknown }> {
  const data = JSON.stringify(value);
  return new Promise((resolve, reject) => {
    const request = http.request(
      url,
      { method: 'POST', headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } },
      (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk: string) => (text += chunk));
        response.on('end', () => {
          let body: unknown = text || null;
          try {
            body = text ? JSON.parse(text) : null;
          } catch {
            // Plain-text replies stay text.
          }
          resolve({ status: response.statusCode ?? 0, body });
        });
      },
    );
    request.on('error', reject);
    request.end(data);
  });
}

export interface QueuedAction {
  id: string;
  kind: string;
  taskId: string;
  agentId?: string;
}

// A GET as the router makes it: Node's fetch sends the browser's
// Sec-Fetch-Mode header, and the daemon never leases actions to a browser.
function routerGet(url: string): Promise<{ status: number; body: unknown }> {
  return new Promise((resolve, reject) => {
    http
      .get(url, (response) => {
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk: string) => (text += chunk));
        response.on('end', () => {
          let body: unknown = text;
          try {
            body = JSON.parse(text);
          } catch {
            // Plain-text replies stay text.
          }
          resolve({ status: response.statusCode ?? 0, body });
        });
      })
      .on('error', reject);
  });
}

// Stands in for the router of a project: polls its action queue every
// second, which keeps the router alive in the daemon's eyes, and keeps what
// it leased.
export function fakeRouter(daemon: Daemon, slug: string) {
  const leased: QueuedAction[] = [];
  let stopped = false;
  const poll = async () => {
    while (!stopped) {
      try {
        const { status, body } = await routerGet(`${daemon.base}/api/${slug}/actions`);
        if (status === 200 && Array.isArray(body)) leased.push(...(body as QueuedAction[]));
      } catch {
        // The daemon is going away; the loop ends with the test.
      }
      await new Promise((r) => setTimeout(r, 250));
    }
  };
  const running = poll();
  return {
    leased,
    stop: async () => {
      stopped = true;
      await running;
    },
  };
}
