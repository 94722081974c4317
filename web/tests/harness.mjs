// What the browser tests run against: the real server binary, given a database of its own
// (copied from the test database that scripts/test.sh made), the built client as its web root
// and the rendered API page on its operators' listener; an administrator made with the
// operator's tool; and Debian's Chromium driven by playwright-core.
import { spawn, spawnSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { chromium } from "playwright-core";

export const signingKey = "browser-test-signing-key-0123456789";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (scripts/test.sh sets it)`);
  return value;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function base64url(data) {
  return Buffer.from(data).toString("base64url");
}

/** An HS256 token over the given claims, signed with `key` (the server's by default). */
export function signToken(claims, key = signingKey) {
  const head = base64url(JSON.stringify({ alg: "HS256", typ: "JWT" }));
  const body = base64url(JSON.stringify(claims));
  const signature = createHmac("sha256", key).update(`${head}.${body}`).digest("base64url");
  return `${head}.${body}.${signature}`;
}

function psql(sql) {
  const bindir = required("TEST_PG_BINDIR");
  const result = spawnSync(
    join(bindir, "psql"),
    ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", required("TEST_DB_HOST"), "-p", required("TEST_DB_PORT"),
     "-U", required("TEST_DB_USER"), "-d", "postgres", "-c", sql],
    { encoding: "utf8", env: { ...process.env, PGPASSWORD: process.env.TEST_DB_PASSWORD ?? "" } },
  );
  if (result.status !== 0) throw new Error(`psql failed: ${result.stderr}`);
}

/** Chromium from a setting or the PATH: never a browser of the test tool's own. */
export function findChromium() {
  const set = process.env.TARNWICK_CHROMIUM;
  if (set) return set;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (spawnSync("test", ["-x", candidate]).status === 0) return candidate;
    }
  }
  throw new Error("no chromium on the PATH; set TARNWICK_CHROMIUM");
}

async function waitForAnswer(url, server, log) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error(`the server ended (${server.exitCode}):\n${log()}`);
    try {
      await fetch(url);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  throw new Error(`no answer from ${url}:\n${log()}`);
}

export class Service {
  static async start({ webOut, binary, admin }) {
    const service = new Service();
    service.work = mkdtempSync(join(tmpdir(), "tarnwick-browser-"));
    service.database = `tarnwick_browser_${process.pid}_${randomBytes(3).toString("hex")}`;
    psql(`CREATE DATABASE ${service.database} TEMPLATE ${required("TEST_DB_NAME")}`);
    service.port = await freePort();
    service.operatorPort = await freePort();
    writeFileSync(
      join(service.work, ".env"),
      [
        `DB_HOST=${required("TEST_DB_HOST")}`,
        `DB_PORT=${required("TEST_DB_PORT")}`,
        `DB_USER=${required("TEST_DB_USER")}`,
        `DB_PASSWORD='${process.env.TEST_DB_PASSWORD ?? ""}'`,
        `DB_NAME=${service.database}`,
        `JWT_SIGNATURE_KEY=${signingKey}`,
        `API_PORT=${service.port}`,
        "",
      ].join("\n"),
    );
    service.output = "";
    service.server = spawn(binary, [], {
      cwd: service.work,
      env: {
        ...process.env,
        TARNWICK_MODE: "release",
        TARNWICK_WEB_ROOT: join(webOut, "client"),
        TARNWICK_DOCS_DIR: join(webOut, "docs"),
        TARNWICK_METRICS_ADDR: `127.0.0.1:${service.operatorPort}`,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const keep = (chunk) => {
      service.output = (service.output + chunk).slice(-20000);
    };
    service.server.stdout.on("data", keep);
    service.server.stderr.on("data", keep);
    service.origin = `http://127.0.0.1:${service.port}`;
    service.operatorOrigin = `http://127.0.0.1:${service.operatorPort}`;
    await waitForAnswer(`${service.origin}/api/v1/todos`, service.server, () => service.output);
    service.adminBinary = admin;
    return service;
  }

  /** An account made by the operator's tool, which reads the password on standard input. */
  createAccount(username, password, role) {
    const result = spawnSync(this.adminBinary, ["create-user", "--username", username, "--role", role], {
      cwd: this.work,
      input: `${password}\n`,
      encoding: "utf8",
      env: { ...process.env },
    });
    if (result.status !== 0) throw new Error(`tarnwick-admin failed: ${result.stderr}`);
  }

  async api(method, path, { token, body } = {}) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await fetch(`${this.origin}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, json: text ? JSON.parse(text) : null };
  }

  async stop() {
    if (this.server && this.server.exitCode === null) {
      const ended = new Promise((r) => this.server.once("exit", r));
      this.server.kill("SIGKILL");
      await ended;
    }
    try {
      psql(`DROP DATABASE IF EXISTS ${this.database}`);
    } finally {
      rmSync(this.work, { recursive: true, force: true });
    }
  }
}

/** Headless Chromium with the machine's network quiet (no background fetches, no QUIC). */
export async function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}
