// The page API script as the shell injects it for WebView2, in Chromium: a
// fake chrome.webview stands for the application's end of the texts posted
// both ways, so the test sees each call as the application would and answers
// as the application does (shell/page_bridge.hpp).
//
//   LARKSPUR_PAGE_API_SCRIPT  the page-api-script tool of the build
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './harness.mjs';

const script = execFileSync(process.env.LARKSPUR_PAGE_API_SCRIPT ?? 'build/dev/tests/page-api-script',
  ['webview2'], { encoding: 'utf8' });

// Runs before the API script: what WebView2 puts in the page, recording
// what the page posts and delivering what the test answers.
function installFakeWebview() {
  const target = new EventTarget();
  window.__posted = [];
  window.chrome = {
    webview: {
      postMessage(text) { window.__posted.push(text); },
      addEventListener: (type, listener) => target.addEventListener(type, listener),
    },
  };
  window.__answer = (data) => target.dispatchEvent(new MessageEvent('message', { data }));
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openPage(t) {
  const page = await browser.newPage();
  t.after(() => page.close());
  await page.addInitScript(installFakeWebview);
  await page.addInitScript({ content: script });
  await page.goto('data:text/html,<p>page</p>');
  return {
    page,
    posted: () => page.evaluate(() => window.__posted.map((text) => JSON.parse(text))),
    answer: (data) => page.evaluate((d) => window.__answer(d), data),
  };
}

// Settles `window[name]`, a promise the page made, as {ok, value}.
async function outcome(page, name) {
  return page.evaluate((n) => window[n].then(
    (value) => ({ ok: true, value }), (value) => ({ ok: false, value })), name);
}

describe('page API over WebView2 messages', () => {
  test('a call posts its id, command, arguments and the channels it passes, and its reply settles it', async (t) => {
    const { page, posted, answer } = await openPage(t);
    await page.evaluate(() => {
      window.progress = new larkspur.Channel();
      window.played = larkspur.invoke('play', { offline: false, onProgress: window.progress });
    });
    assert.deepEqual(await posted(), [{
      id: 1, command: 'play', args: { offline: false, onProgress: { __larkspurChannel: 1 } }, channels: [1],
    }]);
    await answer({ reply: 1, ok: true, value: null });
    assert.deepEqual(await outcome(page, 'played'), { ok: true, value: null });
  });

  test('replies settle their own calls in any order; a failure carries the JSON value', async (t) => {
    const { page, answer } = await openPage(t);
    await page.evaluate(() => {
      window.first = larkspur.invoke('has_play_request');
      window.second = larkspur.invoke('play', { offline: true, onProgress: new larkspur.Channel() });
      window.third = larkspur.invoke('nope');
    });
    await answer({ reply: 2, ok: false, value: { kind: 'busy' } });
    await answer({ reply: 3, ok: false, value: 'command nope not found' });
    await answer({ reply: 1, ok: true, value: true });
    assert.deepEqual(await outcome(page, 'first'), { ok: true, value: true });
    assert.deepEqual(await outcome(page, 'second'), { ok: false, value: { kind: 'busy' } });
    assert.deepEqual(await outcome(page, 'third'), { ok: false, value: 'command nope not found' });
  });

  test('channel messages reach their channel in order and events their listeners; anything else is ignored', async (t) => {
    const { page, answer } = await openPage(t);
    await page.evaluate(() => {
      window.seen = [];
      const channel = new larkspur.Channel();
      channel.onmessage = (message) => window.seen.push(['channel', message]);
      larkspur.event.listen('play-requested', (event) => window.seen.push(['event', event]));
    });
    for (const data of [
      { channel: 1, message: { event: 'download', percent: 5 } },
      'not an object',
      null,
      { reply: 99, ok: true, value: 1 },
      { channel: 2, message: 'no such channel' },
      { event: 'play-requested', payload: null },
      { channel: 1, message: { event: 'extract', file: 1, count: 2 } },
    ]) await answer(data);
    assert.deepEqual(await page.evaluate(() => window.seen), [
      ['channel', { event: 'download', percent: 5 }],
      ['event', { event: 'play-requested', payload: null }],
      ['channel', { event: 'extract', file: 1, count: 2 }],
    ]);
  });

  test('the page cannot replace the API', async (t) => {
    const { page } = await openPage(t);
    const replaced = await page.evaluate(() => {
      try { window.larkspur = {}; } catch { /* strict code throws */ }
      try { larkspur.invoke = () => 'forged'; } catch { /* frozen */ }
      return window.larkspur.invoke === undefined || larkspur.invoke('x') === 'forged';
    });
    assert.equal(replaced, false);
  });
});
