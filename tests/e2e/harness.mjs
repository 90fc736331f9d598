// Starts the real wrenfold binary in a temporary working directory on a
// free 127.0.0.1 port, and Debian's Chromium through playwright-core.
import { spawn } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, openSync, closeSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { delimiter, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = fileURLToPath(new URL(".", import.meta.url));
const repo = resolve(here, "../..");

export const BIN = resolve(process.env.WRENFOLD_BIN || join(repo, "build/wrenfold"));
export const TEMPLATES = resolve(process.env.WRENFOLD_TEMPLATES || join(repo, "templates"));

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

function canConnect(port) {
  return new Promise((ok) => {
    const c = createConnection({ host: "127.0.0.1", port });
    c.on("connect", () => { c.destroy(); ok(true); });
    c.on("error", () => ok(false));
  });
}

const toml = (v) => '"' + v.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';

// One wrenfold process on its own directory; stop() kills it by PID and
// removes the directory.
export async function startServer({ siteName } = {}) {
  if (!existsSync(BIN)) throw new Error(`no wrenfold binary at ${BIN}; build first or set WRENFOLD_BIN`);
  const dir = mkdtempSync(join(tmpdir(), "wrenfold-e2e-"));
  cpSync(TEMPLATES, join(dir, "templates"), { recursive: true });
  const port = await freePort();
  let config = `port = ${toml(`127.0.0.1:${port}`)}\n`;
  if (siteName !== undefined) config = `site_name = ${toml(siteName)}\n` + config;
  writeFileSync(join(dir, "config.toml"), config);

  const logPath = join(dir, "stderr.log");
  const logFd = openSync(logPath, "w");
  const proc = spawn(BIN, [], { cwd: dir, stdio: ["ignore", "ignore", logFd] });
  closeSync(logFd);
  const log = () => readFileSync(logPath, "utf8");

  const deadline = Date.now() + 10_000;
  while (!(await canConnect(port))) {
    if (proc.exitCode !== null) throw new Error(`wrenfold exited with ${proc.exitCode}:\n${log()}`);
    if (Date.now() > deadline) { proc.kill("SIGKILL"); throw new Error(`wrenfold did not listen:\n${log()}`); }
    await new Promise((r) => setTimeout(r, 20));
  }

  return {
    url: `http://127.0.0.1:${port}`,
    dir,
    log,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const gone = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGKILL");
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Chromium from $CHROMIUM or the first `chromium` on PATH; playwright never
// downloads a browser of its own here.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ["chromium", "chromium-browser"]) {
    for (const d of (process.env.PATH || "").split(delimiter)) {
      if (d && existsSync(join(d, name))) return join(d, name);
    }
  }
  throw new Error("Chromium not found: install Debian's chromium or set CHROMIUM");
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // No background traffic: the machine has no network beyond loopback.
    args: [
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}
