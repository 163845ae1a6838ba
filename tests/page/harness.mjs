// Runs the launcher's page in Debian's Chromium, driven by Playwright, with a
// fake page API in place of the shell's: the test sees every command call,
// settles it when it likes, and pushes channel messages and events.
//
// The page is served from the assembled page folder (the files the launcher
// embeds) by a small static server of the test's own, with the launcher's
// content security policy, so the page runs under the same rules as in the
// launcher's window.
//
//   LARKSPUR_PAGE_DIR        the assembled page (default build/dev/page)
//   LARKSPUR_PAGE_ARTIFACTS  where screenshots go (default build/dev/artifacts/page)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchChromium } from './chromium.mjs';

const repository = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const PAGE_DIR = process.env.LARKSPUR_PAGE_DIR ?? path.join(repository, 'build/dev/page');
export const ARTIFACTS =
  process.env.LARKSPUR_PAGE_ARTIFACTS ?? path.join(repository, 'build/dev/artifacts/page');

export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; img-src 'self'; style-src 'self'; font-src 'self'";

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ttf': 'font/ttf',
  '.txt': 'text/plain; charset=utf-8',
};

// Serves PAGE_DIR on 127.0.0.1. `hold(path)` keeps the next requests for that
// path waiting until the returned function is called, so a test can look at
// the page before one of its files has arrived.
export async function startPageServer() {
  if (!fs.existsSync(path.join(PAGE_DIR, 'index.html'))) {
    throw new Error(`no assembled page in ${PAGE_DIR}: build the larkspur-page target first`);
  }
  const held = new Map();
  const server = http.createServer(async (request, response) => {
    const url = new URL(request.url, 'http://localhost');
    const gate = held.get(url.pathname);
    if (gate) await gate.promise;
    const relative = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(PAGE_DIR, relative);
    if (!file.startsWith(PAGE_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404, { 'Content-Security-Policy': CONTENT_SECURITY_POLICY });
      response.end();
      return;
    }
    response.writeHead(200, {
      'Content-Type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': CONTENT_SECURITY_POLICY,
      'Cache-Control': 'no-store',
    });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    hold(pathname) {
      let release;
      const promise = new Promise((resolve) => { release = resolve; });
      held.set(pathname, { promise, release });
      return () => {
        held.delete(pathname);
        release();
      };
    },
    close: () => new Promise((resolve) => {
      for (const gate of held.values()) gate.release?.();
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

export function launchBrowser() {
  return launchChromium();
}

// Runs in the page before its own scripts, in place of the shell's API.
function installFakeShell() {
  const calls = [];
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;

  class Channel {
    #id = nextChannel++;
    constructor() {
      this.onmessage = () => {};
      channels.set(this.#id, this);
    }
    toJSON() {
      return { channel: this.#id };
    }
  }

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), resolve, reject, settled: false });
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
  }

  function settle(index, how, value) {
    const call = calls[index];
    if (!call || call.settled) throw new Error(`call ${index} is not pending`);
    call.settled = true;
    call[how](value);
  }

  Object.defineProperty(window, 'larkspur', {
    value: Object.freeze({ invoke, Channel, event: Object.freeze({ listen }) }),
  });

  const violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  Object.defineProperty(window, '__fake', {
    value: {
      calls: () => calls.map(({ command, args, settled }) => ({ command, args, settled })),
      resolve: (index, value) => settle(index, 'resolve', value),
      reject: (index, error) => settle(index, 'reject', error),
      send(channel, message) {
        if (!channels.has(channel)) throw new Error(`no channel ${channel}`);
        channels.get(channel).onmessage(message);
      },
      emit(event, payload) {
        for (const handler of listeners.get(event) ?? []) handler({ event, payload });
      },
      listenerCount: (event) => listeners.get(event)?.size ?? 0,
      violations: () => [...violations],
      // What the window shows.
      window() {
        const button = document.getElementById('playButton');
        const area = document.getElementById('progressBar');
        const info = area.querySelector('.progress-info');
        const bar = area.querySelector('progress');
        const visible = (element) =>
          element.style.display !== 'none' && element.getClientRects().length > 0;
        return {
          area: visible(area),
          button: visible(button),
          disabled: button.hasAttribute('disabled'),
          label: button.textContent,
          info: info.innerHTML,
          bar: bar.value,
        };
      },
    },
  });
}

// One page of the launcher in a browser tab, and what the test does to it.
// The browser and the page server that the tests of one file share: started
// before its first test and closed after its last. `open(options)` opens the
// page as LauncherPage.open does.
export function pageSession() {
  const session = {
    browser: undefined,
    server: undefined,
    open: (options) => LauncherPage.open(session.browser, session.server, options),
  };
  before(async () => {
    session.server = await startPageServer();
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}

export class LauncherPage {
  static async open(browser, server, { width = 800, height = 600, holdScript = false } = {}) {
    const context = await browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    const launcher = new LauncherPage(context, page, server);
    await page.addInitScript(installFakeShell);
    const releaseScript = holdScript ? server.hold('/js/index.js') : null;
    await page.goto(`${server.origin}/index.html`, { waitUntil: 'commit' });
    if (!holdScript) await launcher.waitForCalls(1);
    return releaseScript ? { launcher, releaseScript } : launcher;
  }

  constructor(context, page, server) {
    this.context = context;
    this.page = page;
    this.server = server;
    this.console = [];
    this.errors = [];
    this.requests = [];
    page.on('console', (message) => this.console.push({ type: message.type(), text: message.text() }));
    page.on('pageerror', (error) => this.errors.push(error.message));
    page.on('request', (request) => this.requests.push(request.url()));
  }

  async close() {
    await this.context.close();
  }

  calls() {
    return this.page.evaluate(() => window.__fake.calls());
  }

  // Waits until at least `count` calls were made; the calls so far.
  async waitForCalls(count) {
    await this.page.waitForFunction((n) => window.__fake?.calls().length >= n, count);
    return this.calls();
  }

  // The call at `index` once it has been made; fails unless it is `command`.
  async call(index, command) {
    const calls = await this.waitForCalls(index + 1);
    const call = calls[index];
    if (call.command !== command) {
      throw new Error(`call ${index} is ${call.command}, not ${command}: ${JSON.stringify(calls)}`);
    }
    return call;
  }

  resolve(index, value) {
    return this.page.evaluate(([i, v]) => window.__fake.resolve(i, v), [index, value]);
  }

  reject(index, error) {
    return this.page.evaluate(([i, e]) => window.__fake.reject(i, e), [index, error]);
  }

  send(channel, message) {
    return this.page.evaluate(([c, m]) => window.__fake.send(c, m), [channel, message]);
  }

  emit(event, payload = null) {
    return this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  }

  // Runs the start sequence to the idle state: no update, the given
  // connectivity, no pending play request. Returns the index of the next call.
  async startIdle({ online = true } = {}) {
    await this.call(0, 'update_launcher');
    await this.resolve(0, false);
    await this.call(1, 'is_online');
    await this.resolve(1, online);
    await this.call(2, 'has_play_request');
    await this.resolve(2, false);
    await this.page.waitForFunction(() => !document.getElementById('playButton').hasAttribute('disabled'));
    return 3;
  }

  // Presses Play the way the player does; the play call and its channel.
  async pressPlay(index) {
    await this.page.click('#playButton');
    const call = await this.call(index, 'play');
    return { call, channel: call.args.onProgress.channel };
  }

  // The window after everything queued in the page has run.
  async state() {
    await this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    return this.page.evaluate(() => window.__fake.window());
  }

  // Waits until the window matches `expected` (a subset of state()).
  async waitForState(expected) {
    await this.page.waitForFunction((wanted) => {
      const now = window.__fake.window();
      return Object.entries(wanted).every(([key, value]) => now[key] === value);
    }, expected);
    return this.state();
  }

  // Console messages of the page's own (not the browser's notes on loading).
  logged() {
    return this.console.filter((message) => !message.text.startsWith('Failed to load resource'));
  }

  async screenshot(name) {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, `${name}.png`);
    await this.page.screenshot({ path: file, animations: 'disabled' });
    return file;
  }

  // The page's pixels as an RGBA image.
  async pixels() {
    return decodePng(await this.page.screenshot({ animations: 'disabled' }));
  }
}

// Lines of the text line as the page writes them: text, a line break element,
// text.
export function lines(...texts) {
  return texts.join('<br>');
}

// A PNG of 8-bit RGB or RGBA, not interlaced (what Chromium writes), as
// { width, height, at(x, y) -> [r, g, b, a] }.
export function decodePng(buffer) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let colourType = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('latin1', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error('only 8-bit, non-interlaced PNG');
      colourType = body[9];
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  const channels = { 2: 3, 6: 4 }[colourType];
  if (!channels) throw new Error(`PNG colour type ${colourType}`);
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? out[y * stride + i - channels] : 0;
      const up = y > 0 ? out[(y - 1) * stride + i] : 0;
      const upLeft = y > 0 && i >= channels ? out[(y - 1) * stride + i - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = left;
      else if (filter === 2) predictor = up;
      else if (filter === 3) predictor = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - upLeft);
        predictor = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      out[y * stride + i] = (row[i] + predictor) & 0xff;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = (Math.round(y) * width + Math.round(x)) * channels;
      return channels === 4 ? [...out.subarray(i, i + 4)] : [...out.subarray(i, i + 3), 255];
    },
  };
}
