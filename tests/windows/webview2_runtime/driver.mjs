// The stand-in WebView2 runtime's browser side, on the test machine: the
// stand-in's EmbeddedBrowserWebView.dll, loaded by a launcher under Wine,
// connects here (LARKSPUR_WEBVIEW2_DRIVER=127.0.0.1:<port>), and each view
// it makes is drawn by a headless Chromium of its own, driven by Playwright.
// The view's navigations, page-file requests, messages and processes become
// the runtime's events, sent back to the stand-in in the runtime's order:
// NavigationStarting first (a cancel stops the navigation), then
// WebResourceRequested for each request the host's filters match (the
// browser receives exactly the host's answer, and a request it leaves
// unanswered goes to the network), ContentLoading when the document
// commits, NavigationCompleted when it has loaded or failed. The page's
// window.chrome.webview is the runtime's: postMessage raises
// WebMessageReceived with the document as its source, and the host's
// PostWebMessageAsJson becomes a `message` event whose data is the value.
//
// Standard output: one JSON object a line, first {"event":"listening",
// "port":N}, then everything a view does, with "view" (its number, from 1)
// and "at" (milliseconds since the driver started). Standard input: one
// command a line, for the latest view unless "view" says which:
//   {"command":"eval","id":N,"script":"expr"}  the value of expr (awaited)
//                                             as {"event":"eval","id":N,...}
//   {"command":"screenshot","path":P}          a PNG of the page
//   {"command":"kill_renderer"}                crash the page's render process
//   {"command":"kill_browser"}                 SIGKILL the browser
//   {"command":"fault",...}                    passed to the stand-in
//   {"command":"report"}                       the stand-in's text count
//   {"command":"on_request","uri":U,"then":T}  for views to come: the first
//       request for U does T instead ("kill_renderer", "kill_browser", or
//       "abort:<playwright error code>" after the host has answered it)
//   {"command":"fail_next_view"}               the next view cannot be made
// The driver ends when its standard input does.
import net from 'node:net';
import readline from 'node:readline';

import { launchChromium } from '../../page/chromium.mjs';

const started = Date.now();

// COREWEBVIEW2_PROCESS_FAILED_KIND and COREWEBVIEW2_WEB_ERROR_STATUS.
const BROWSER_PROCESS_EXITED = 0;
const RENDER_PROCESS_EXITED = 1;
const OPERATION_CANCELED = 14;
const WEB_ERROR_STATUS = {
  'net::ERR_CONNECTION_RESET': 10,
  'net::ERR_CONNECTION_ABORTED': 9,
  'net::ERR_CONNECTION_REFUSED': 12,
  'net::ERR_CONNECTION_FAILED': 12,
  'net::ERR_NAME_NOT_RESOLVED': 13,
  'net::ERR_INTERNET_DISCONNECTED': 11,
  'net::ERR_TIMED_OUT': 7,
  'net::ERR_ABORTED': OPERATION_CANCELED,
  'net::ERR_FAILED': 16,
};

function emit(event, fields = {}) {
  process.stdout.write(`${JSON.stringify({ event, at: Date.now() - started, ...fields })}\n`);
}

// The runtime's window.chrome.webview, and a report of what the page shows
// (the launcher page's progress area and Play button) whenever it changes.
// Both run before the document's own scripts.
const PAGE_SCRIPT = `(() => {
  const send = (kind, text) => window.__larkspurStandIn(kind, text);
  const target = new EventTarget();
  const webview = Object.freeze({
    postMessage(message) { send('message', JSON.stringify(message)); },
    addEventListener: (...args) => target.addEventListener(...args),
    removeEventListener: (...args) => target.removeEventListener(...args),
  });
  if (!window.chrome) Object.defineProperty(window, 'chrome', { value: {}, configurable: true });
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });
  Object.defineProperty(window, '__larkspurStandInDeliver', {
    value: (json) => target.dispatchEvent(new MessageEvent('message', { data: JSON.parse(json) })),
  });

  const lines = (element) => element === null ? null : [...element.childNodes]
    .map((node) => node.nodeName === 'BR' ? '\\n' : node.textContent).join('');
  const shown = (element) => element === null ? null : element.style.display !== 'none';
  let last = '';
  const report = () => {
    const area = document.getElementById('progressBar');
    const button = document.getElementById('playButton');
    const bar = area && area.querySelector('progress');
    const state = JSON.stringify({
      progress: lines(area && area.querySelector('.progress-info')),
      bar: bar ? bar.value : null,
      progress_shown: shown(area),
      button: button && button.textContent,
      button_shown: shown(button),
      button_enabled: button && !button.hasAttribute('disabled'),
    });
    if (state !== last) {
      last = state;
      send('state', state);
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(report).observe(document.documentElement,
      { subtree: true, childList: true, attributes: true, characterData: true });
    report();
  });
})();`;

function wildcard(pattern) {
  const escaped = pattern.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*');
  return new RegExp(`^${escaped}$`);
}

// "Name: value" lines, as the host gives them, to Playwright's headers.
function parseHeaders(text) {
  const headers = {};
  for (const line of text.split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
  }
  return headers;
}

const requestRules = [];
let failNextView = false;
const views = new Map();
let nextView = 1;

class View {
  constructor(socket) {
    this.id = nextView++;
    this.socket = socket;
    this.pending = new Map();
    this.nextRequest = 1;
    this.nextNavigation = 1;
    this.navigation = null;
    this.filters = [];
    this.scripts = [];
    this.posts = Promise.resolve();
    this.operations = Promise.resolve();
    this.closing = false;
    this.lastUri = null;
    views.set(this.id, this);
  }

  log(event, fields = {}) {
    emit(event, { view: this.id, ...fields });
  }

  send(message) {
    if (!this.socket.destroyed) this.socket.write(`${JSON.stringify(message)}\n`);
  }

  // Sends an event that the stand-in answers; resolves with the answer.
  ask(message) {
    const request = this.nextRequest++;
    return new Promise((resolve) => {
      this.pending.set(request, resolve);
      this.send({ ...message, request });
    });
  }

  answer(message) {
    const resolve = this.pending.get(message.request);
    if (!resolve) return;
    this.pending.delete(message.request);
    resolve(message);
  }

  // Answers settle the events waiting for them at once; everything else is
  // done in the order it came (a view is made before its scripts are added).
  receive(message) {
    if (['navigation_decision', 'resource_answer', 'new_window_decision'].includes(message.op)) {
      return this.answer(message);
    }
    this.operations = this.operations.then(() => this.operate(message))
      .catch((error) => this.log('driver_error', { error: String(error) }));
    return undefined;
  }

  // Navigations and posts are started, not awaited: they wait for answers.
  async operate(message) {
    const { op, ...fields } = message;
    switch (op) {
      case 'create_view':
        this.log(op, fields);
        return this.create(fields.bounds);
      case 'add_script':
        this.log(op, { id: fields.id, length: fields.script.length });
        await this.context?.addInitScript(fields.script);
        return this.send({ op: 'script_added', id: fields.id });
      case 'navigate':
        this.log(op, fields);
        this.page?.goto(fields.uri).catch(() => {});
        return undefined;
      case 'reload':
        this.log(op, fields);
        this.reload();
        return undefined;
      case 'post_message':
        this.log(op, fields);
        this.post(fields.json);
        return undefined;
      case 'add_filter':
        this.log(op, fields);
        this.filters.push({ uri: fields.uri, test: wildcard(fields.uri) });
        return undefined;
      case 'remove_filter':
        this.log(op, fields);
        this.filters = this.filters.filter((filter) => filter.uri !== fields.uri);
        return undefined;
      case 'bounds':
        this.log(op, fields);
        return this.resize(fields.bounds);
      case 'close':
        this.log(op, fields);
        return this.close();
      default:
        return this.log(op, fields);
    }
  }

  async create(bounds) {
    try {
      if (failNextView) {
        failNextView = false;
        throw new Error('the test refused this view');
      }
      this.browser = await launchChromium();
      this.browser.on('disconnected', () => this.browserGone());
      const cdp = await this.browser.newBrowserCDPSession();
      const { processInfo } = await cdp.send('SystemInfo.getProcessInfo');
      this.browserProcess = processInfo.find((info) => info.type === 'browser')?.id ?? 0;
      this.cdp = cdp;
      this.context = await this.browser.newContext({ viewport: this.viewport(bounds) });
      await this.context.exposeBinding('__larkspurStandIn', (source, kind, text) =>
        this.fromPage(source.frame, kind, text));
      await this.context.addInitScript(PAGE_SCRIPT);
      await this.context.route('**/*', (route) => this.route(route));
      this.context.on('page', (page) => this.pageOpened(page));
      await this.openPage();
      this.log('view_ready', { browser_process: this.browserProcess });
      this.send({ op: 'view_ready', browser_process: this.browserProcess });
    } catch (error) {
      this.log('view_failed', { error: String(error) });
      this.send({ op: 'view_failed', error: String(error) });
    }
  }

  viewport(bounds) {
    const width = bounds.right - bounds.left;
    const height = bounds.bottom - bounds.top;
    return width > 0 && height > 0 ? { width, height } : { width: 800, height: 600 };
  }

  async resize(bounds) {
    const width = bounds.right - bounds.left;
    const height = bounds.bottom - bounds.top;
    if (this.page && width > 0 && height > 0) {
      await this.page.setViewportSize({ width, height }).catch(() => {});
    }
  }

  async openPage() {
    this.page = await this.context.newPage();
    const page = this.page;
    page.on('framenavigated', (frame) => {
      if (page === this.page && frame === page.mainFrame()) this.committed(frame.url());
    });
    page.on('load', () => this.loaded(page));
    page.on('requestfailed', (request) => this.requestFailed(request));
    page.on('response', (response) => {
      if (this.navigation && response.request() === this.navigation.request) {
        this.navigation.status = response.status();
      }
    });
    page.on('console', (message) => this.log('console', { type: message.type(), text: message.text() }));
    page.on('crash', () => {
      if (page !== this.page || this.closing) return;
      this.log('page_crashed');
      this.crashed = true;
      this.send({ op: 'process_failed', kind: RENDER_PROCESS_EXITED });
    });
  }

  browserGone() {
    if (this.closing) return;
    this.closing = true;
    this.log('browser_gone');
    this.send({ op: 'process_failed', kind: BROWSER_PROCESS_EXITED });
  }

  // A crashed page is replaced, as the runtime starts a new render process.
  async reload() {
    try {
      if (this.crashed) {
        const crashed = this.page;
        this.crashed = false;
        await this.openPage();
        crashed.close().catch(() => {});
        await this.page.goto(this.lastUri);
      } else {
        await this.page.reload();
      }
    } catch (error) {
      this.log('reload_failed', { error: String(error) });
    }
  }

  post(json) {
    const page = this.page;
    // In order, and dropped when the document goes meanwhile, as the
    // runtime drops a message for a document that has gone.
    this.posts = this.posts.then(() => page?.evaluate(
      (text) => window.__larkspurStandInDeliver(text), json).catch(() => {}));
    return this.posts;
  }

  fromPage(frame, kind, text) {
    if (kind === 'state') return this.log('page_state', JSON.parse(text));
    if (kind !== 'message') return undefined;
    this.log('page_message', { source: frame.url(), json: text });
    return this.send({ op: 'web_message', source: frame.url(), json: text });
  }

  ruleFor(uri) {
    const index = requestRules.findIndex((rule) => rule.uri === uri);
    return index < 0 ? null : requestRules.splice(index, 1)[0].then;
  }

  async route(route) {
    const request = route.request();
    let frame = null;
    try {
      frame = request.frame();
    } catch {
      // The first request of a new window comes before its frame.
    }
    if (frame === null) return this.newWindow(route);
    // A window the host let open goes its own way.
    if (frame.page() !== this.page) return route.continue().catch(() => {});
    const rule = this.ruleFor(request.url());
    if (rule === 'kill_renderer' || rule === 'kill_browser') {
      this.log('rule', { uri: request.url(), then: rule });
      return this.kill(rule === 'kill_browser' ? 'browser' : 'renderer');
    }
    if (request.isNavigationRequest() && frame === this.page.mainFrame()) {
      const navigation = { id: this.nextNavigation++, request, status: 0, done: false };
      const decision = await this.ask({
        op: 'navigation_starting',
        uri: request.url(),
        navigation_id: navigation.id,
        user_initiated: false,
        redirected: request.redirectedFrom() !== null,
      });
      this.log('navigation', { uri: request.url(), navigation_id: navigation.id, cancelled: decision.cancel });
      if (decision.cancel) {
        navigation.done = true;
        this.send({ op: 'navigation_completed', navigation_id: navigation.id, success: false,
          web_error_status: OPERATION_CANCELED });
        return route.abort('aborted');
      }
      this.navigation = navigation;
    }
    return this.resource(route, rule);
  }

  async resource(route, rule) {
    const request = route.request();
    const uri = request.url();
    if (!this.filters.some((filter) => filter.test.test(uri))) {
      this.log('resource', { uri, by: 'network' });
      return route.continue().catch(() => {});
    }
    const headers = Object.entries(request.headers()).map(([name, value]) => `${name}: ${value}`);
    const answer = await this.ask({
      op: 'resource_requested', uri, method: request.method(), headers: headers.join('\r\n'),
      context: 0,
    });
    if (!answer.answered) {
      this.log('resource', { uri, by: 'network' });
      return route.continue().catch(() => {});
    }
    const responseHeaders = parseHeaders(answer.headers);
    this.log('resource', { uri, by: 'launcher', status: answer.status, reason: answer.reason,
      headers: responseHeaders });
    if (this.navigation && request === this.navigation.request) this.navigation.status = answer.status;
    if (rule?.startsWith('abort:')) {
      this.log('rule', { uri, then: rule });
      return route.abort(rule.slice('abort:'.length));
    }
    return route.fulfill({ status: answer.status, headers: responseHeaders,
      body: Buffer.from(answer.body, 'base64') }).catch(() => {});
  }

  committed(uri) {
    const navigation = this.navigation;
    if (!navigation || navigation.done || uri.startsWith('chrome-error:')) return;
    this.lastUri = uri;
    this.send({ op: 'content_loading', navigation_id: navigation.id, uri, error_page: false });
  }

  loaded(page) {
    const navigation = this.navigation;
    if (page !== this.page || !navigation || navigation.done) return;
    navigation.done = true;
    const success = navigation.status > 0 && navigation.status < 400;
    this.log('navigation_completed', { navigation_id: navigation.id, success, status: navigation.status });
    this.send({ op: 'navigation_completed', navigation_id: navigation.id, success,
      web_error_status: 0 });
  }

  requestFailed(request) {
    const navigation = this.navigation;
    if (!navigation || navigation.done || request !== navigation.request) return;
    navigation.done = true;
    const error = request.failure()?.errorText ?? '';
    const status = WEB_ERROR_STATUS[error] ?? 0;
    this.log('navigation_completed', { navigation_id: navigation.id, success: false, error });
    this.send({ op: 'navigation_completed', navigation_id: navigation.id, success: false,
      web_error_status: status });
  }

  // A window the page opens: the host decides first; a handled request
  // opens nothing.
  async newWindow(route) {
    const uri = route.request().url();
    const decision = await this.ask({ op: 'new_window_requested', uri, user_initiated: false });
    this.log('new_window', { uri, handled: decision.handled, opened: !decision.handled });
    if (decision.handled) return route.abort('aborted');
    return route.continue().catch(() => {});
  }

  // A window opened without an address makes no request to decide on.
  async pageOpened(page) {
    if (page === this.page || (await page.opener()) === null) return;
    if (page.url() === 'about:blank') {
      const decision = await this.ask({ op: 'new_window_requested', uri: 'about:blank', user_initiated: false });
      this.log('new_window', { uri: 'about:blank', handled: decision.handled, opened: !decision.handled });
      if (decision.handled) await page.close().catch(() => {});
    }
  }

  // The browser dies by SIGKILL; the page's render process crashes on the
  // spot (Chromium's own Page.crash, which ends that one process and no
  // other, so a spare render process the browser keeps survives).
  async kill(what) {
    if (what === 'renderer') {
      const session = await this.context.newCDPSession(this.page);
      this.log('killed', { what });
      session.send('Page.crash').catch(() => {});
      return;
    }
    const { processInfo } = await this.cdp.send('SystemInfo.getProcessInfo');
    for (const info of processInfo.filter((process) => process.type === 'browser')) {
      this.log('killed', { what, process: info.id });
      try {
        process.kill(info.id, 'SIGKILL');
      } catch {
        // Gone already.
      }
    }
  }

  async close() {
    this.closing = true;
    await this.browser?.close().catch(() => {});
  }

  async command(command) {
    switch (command.command) {
      case 'eval': {
        // The test's expression, run as the developer tools run one (the
        // page's policy forbids eval to the page, not to its tools).
        try {
          const value = await this.page.evaluate(command.script);
          return this.log('eval', { id: command.id, value: value ?? null });
        } catch (error) {
          return this.log('eval', { id: command.id, error: String(error) });
        }
      }
      case 'screenshot':
        await this.page.screenshot({ path: command.path });
        return this.log('screenshot', { path: command.path });
      case 'kill_renderer':
        return this.kill('renderer');
      case 'kill_browser':
        return this.kill('browser');
      case 'fault':
        return this.send({ op: 'fault', ...command });
      case 'report':
        return this.send({ op: 'report' });
      default:
        return this.log('unknown_command', { command: command.command });
    }
  }
}

const server = net.createServer((socket) => {
  const view = new View(socket);
  view.log('connected');
  socket.setNoDelay(true);
  readline.createInterface({ input: socket }).on('line', (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return view.log('bad_line', { line });
    }
    return view.receive(message);
  });
  socket.on('close', () => {
    view.log('disconnected');
    view.close();
  });
  socket.on('error', () => {});
});

server.listen(0, '127.0.0.1', () => emit('listening', { port: server.address().port }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    return emit('bad_command', { line });
  }
  if (command.command === 'on_request') {
    requestRules.push({ uri: command.uri, then: command.then });
    return undefined;
  }
  if (command.command === 'fail_next_view') {
    failNextView = true;
    return undefined;
  }
  const view = views.get(command.view ?? nextView - 1);
  if (!view) return emit('no_view', { command: command.command, id: command.id });
  view.command(command).catch((error) => view.log('driver_error', { error: String(error) }));
  return undefined;
}).on('close', async () => {
  server.close();
  await Promise.all([...views.values()].map((view) => view.close()));
  process.exit(0);
});
