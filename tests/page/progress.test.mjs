// How the progress area renders each progress message of a play: the text
// line(s) and the bar.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { LauncherPage, launchBrowser, lines, startPageServer } from './harness.mjs';

let browser;
let server;
let launcher;
let channel;

// Every case starts from this message, so a case that leaves the bar alone
// shows it at 50.
const BASELINE = { event: 'status', text: 'baseline', percent: 50 };

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
  launcher = await LauncherPage.open(browser, server);
  const next = await launcher.startIdle();
  ({ channel } = await launcher.pressPlay(next));
});

after(async () => {
  await launcher?.close();
  await browser?.close();
  await server?.close();
});

async function render(message) {
  await launcher.send(channel, BASELINE);
  await launcher.send(channel, message);
  const { info, bar, area, button } = await launcher.state();
  assert.equal(area, true, 'the area stays shown');
  assert.equal(button, false, 'the button stays hidden');
  return { info, bar };
}

const download = (fields) => ({ event: 'download', percent: 40, speed: 2048, remaining: 30, ...fields });

const cases = [
  // Time left: rounded up; one second or less reads as finishing.
  ['0.4 s left', download({ remaining: 0.4 }), 'Finalizing...', 40],
  ['exactly 1 s left', download({ remaining: 1 }), 'Finalizing...', 40],
  ['1.2 s left', download({ remaining: 1.2 }), lines('Downloading... 2.00kb/s', '2s Remaining'), 40],
  ['12 s left', download({ remaining: 12 }), lines('Downloading... 2.00kb/s', '12s Remaining'), 40],
  ['unknown time left', download({ remaining: null }), 'Downloading... 2.00kb/s', 40],
  ['no time left', download({ remaining: 0 }), 'Downloading... 2.00kb/s', 40],

  // Speed: empty at 0, then b/s, kb/s and Mb/s with strict limits.
  ['speed 0', download({ speed: 0, remaining: null }), 'Downloading... ', 40],
  ['speed null', download({ speed: null, remaining: null }), 'Downloading... ', 40],
  ['speed 0.4', download({ speed: 0.4, remaining: null }), 'Downloading... 0b/s', 40],
  ['speed 512.4', download({ speed: 512.4, remaining: null }), 'Downloading... 512b/s', 40],
  ['speed 1023.5', download({ speed: 1023.5, remaining: null }), 'Downloading... 1024b/s', 40],
  ['speed 1024', download({ speed: 1024, remaining: null }), 'Downloading... 1024b/s', 40],
  ['speed 1025', download({ speed: 1025, remaining: null }), 'Downloading... 1.00kb/s', 40],
  ['speed 1536', download({ speed: 1536, remaining: null }), 'Downloading... 1.50kb/s', 40],
  ['speed 1048576', download({ speed: 1048576, remaining: null }), 'Downloading... 1024.00kb/s', 40],
  ['speed 1048577', download({ speed: 1048577, remaining: null }), 'Downloading... 1.00Mb/s', 40],
  ['speed 5.5 MiB/s', download({ speed: 5.5 * 1048576, remaining: null }), 'Downloading... 5.50Mb/s', 40],
  ['speed 1 GiB/s', download({ speed: 1073741824, remaining: null }), 'Downloading... 1024.00Mb/s', 40],

  // Bar: above 98 is full, otherwise rounded down.
  ['98.5 percent', download({ percent: 98.5 }), lines('Downloading... 2.00kb/s', '30s Remaining'), 100],
  ['98.01 percent', download({ percent: 98.01 }), lines('Downloading... 2.00kb/s', '30s Remaining'), 100],
  ['98 percent', download({ percent: 98 }), lines('Downloading... 2.00kb/s', '30s Remaining'), 98],
  ['97.9 percent', download({ percent: 97.9 }), lines('Downloading... 2.00kb/s', '30s Remaining'), 97],
  ['0 percent', download({ percent: 0 }), lines('Downloading... 2.00kb/s', '30s Remaining'), 0],
  ['null percent', download({ percent: null }), lines('Downloading... 2.00kb/s', '30s Remaining'), 0],

  // Status: text as given (plain text, never markup), percent unrounded.
  ['status', { event: 'status', text: 'Starting...', percent: 100 }, 'Starting...', 100],
  ['status 33.3', { event: 'status', text: 'Updating launcher...', percent: 33.3 }, 'Updating launcher...', 33.3],
  ['status null percent', { event: 'status', text: 'Updating launcher...', percent: null }, 'Updating launcher...', 0],
  ['status markup', { event: 'status', text: '<b>bold</b> & co', percent: 5 }, '&lt;b&gt;bold&lt;/b&gt; &amp; co', 5],

  // Extraction: one-based file number; the bar keeps its value.
  ['first entry', { event: 'extract', file: 0, count: 300 }, 'Extracting file 1 of 300', 50],
  ['last entry', { event: 'extract', file: 299, count: 300 }, 'Extracting file 300 of 300', 50],

  // Anything else changes nothing.
  ['unknown event', { event: 'paused', text: 'x', percent: 7 }, 'baseline', 50],
  ['no event', { text: 'x', percent: 7 }, 'baseline', 50],
];

for (const [name, message, info, bar] of cases) {
  test(`${name}: ${JSON.stringify(message)}`, async () => {
    assert.deepEqual(await render(message), { info, bar });
  });
}

test('the text line is the progress area\'s only text, and lines are separated by one line break', async () => {
  await launcher.send(channel, download({ remaining: 1.2 }));
  const shape = await launcher.page.evaluate(() =>
    [...document.querySelector('#progressBar .progress-info').childNodes].map((node) => node.nodeName));
  assert.deepEqual(shape, ['#text', 'BR', '#text']);
});

test('no message logs anything or throws', () => {
  assert.deepEqual(launcher.logged(), []);
  assert.deepEqual(launcher.errors, []);
});
