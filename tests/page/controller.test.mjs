// The window's states and how the page moves between them: the start
// sequence, the Play button, failures, and play requests from the web site.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { lines, pageSession } from './harness.mjs';

const session = pageSession();

// Opens the page and closes it when the test is done.
async function open(t, options) {
  const opened = await session.open(options);
  const launcher = opened.launcher ?? opened;
  t.after(() => launcher.close());
  return opened;
}

describe('start sequence', () => {
  test('loading: before the script runs the area and the disabled Play button show, and a click does nothing', async (t) => {
    const { launcher, releaseScript } = await open(t, { holdScript: true });
    await launcher.page.waitForSelector('#playButton');
    assert.deepEqual(await launcher.state(), {
      area: true, button: true, disabled: true, label: 'Play', info: '', bar: 0,
    });
    await launcher.page.click('#playButton');
    await launcher.screenshot('state-loading');

    releaseScript();
    await launcher.call(0, 'update_launcher');
    assert.deepEqual((await launcher.calls()).map((c) => c.command), ['update_launcher'],
      'the click before the script ran did not play');
  });

  test('starting: the area hides at once and the button stays disabled while the update check runs', async (t) => {
    const launcher = await open(t);
    const update = await launcher.call(0, 'update_launcher');
    assert.deepEqual(Object.keys(update.args), ['onProgress']);
    assert.equal(typeof update.args.onProgress.channel, 'number');
    assert.deepEqual(await launcher.state(), {
      area: false, button: true, disabled: true, label: 'Play', info: '', bar: 0,
    });
    await launcher.screenshot('state-starting');
  });

  for (const { online, label, name } of [
    { online: true, label: 'Play', name: 'state-idle-online' },
    { online: false, label: 'No Internet Connection', name: 'state-idle-offline' },
  ]) {
    test(`idle ${online ? 'online' : 'offline'}: the button is enabled and reads "${label}"`, async (t) => {
      const launcher = await open(t);
      await launcher.call(0, 'update_launcher');
      await launcher.resolve(0, false);
      const isOnline = await launcher.call(1, 'is_online');
      assert.deepEqual(isOnline.args, {});
      assert.equal((await launcher.state()).disabled, true, 'enabled only after is_online');
      await launcher.resolve(1, online);
      const request = await launcher.call(2, 'has_play_request');
      assert.deepEqual(request.args, {});
      await launcher.resolve(2, false);
      assert.deepEqual(await launcher.state(), {
        area: false, button: true, disabled: false, label, info: '', bar: 0,
      });
      await launcher.screenshot(name);
      assert.equal((await launcher.calls()).length, 3);
      assert.deepEqual(launcher.logged(), []);
    });
  }

  // An update that answers has failed (a good one restarts the launcher): the
  // sequence goes on as if none had been offered, and a waiting token plays.
  for (const ending of ['answers false', 'is rejected']) {
    test(`updating: update progress shows the area and hides the button; an update that ${ending} gives Play back`, async (t) => {
      const launcher = await open(t);
      const update = await launcher.call(0, 'update_launcher');
      await launcher.send(update.args.onProgress.channel,
        { event: 'status', text: 'Updating launcher...', percent: 42.5 });
      assert.deepEqual(await launcher.state(), {
        area: true, button: false, disabled: true, label: 'Play', info: 'Updating launcher...', bar: 42.5,
      });
      if (ending === 'answers false') {
        await launcher.screenshot('state-updating');
        await launcher.resolve(0, false);
      } else {
        await launcher.reject(0, 'command update_launcher failed');
      }

      await launcher.call(1, 'is_online');
      assert.deepEqual(await launcher.state(), {
        area: false, button: true, disabled: true, label: 'Play', info: 'Updating launcher...', bar: 42.5,
      }, 'back to starting');
      await launcher.resolve(1, true);
      await launcher.call(2, 'has_play_request');
      await launcher.resolve(2, true);
      const play = await launcher.call(3, 'play');
      assert.equal(play.args.offline, false);
      assert.deepEqual(await launcher.state(), {
        area: true, button: false, disabled: false, label: 'Play', info: 'Initializing...', bar: 0,
      });
    });
  }

  test('a failed update check is logged and the sequence goes on', async (t) => {
    const launcher = await open(t);
    await launcher.call(0, 'update_launcher');
    await launcher.reject(0, 'command update_launcher failed');
    await launcher.call(1, 'is_online');
    await launcher.resolve(1, true);
    await launcher.call(2, 'has_play_request');
    await launcher.resolve(2, false);
    assert.equal((await launcher.state()).disabled, false);
    assert.deepEqual(launcher.logged(), [{ type: 'error', text: 'command update_launcher failed' }]);
  });

  test('a failed connectivity probe stops the sequence with the button disabled', async (t) => {
    const launcher = await open(t);
    await launcher.call(0, 'update_launcher');
    await launcher.resolve(0, false);
    await launcher.call(1, 'is_online');
    await launcher.reject(1, 'refused');
    const state = await launcher.state();
    assert.equal(state.disabled, true);
    assert.equal(state.label, 'Play');
    assert.equal((await launcher.calls()).length, 2, 'has_play_request is not asked');
  });

  test('a failed play-request probe leaves the button enabled', async (t) => {
    const launcher = await open(t);
    await launcher.call(0, 'update_launcher');
    await launcher.resolve(0, false);
    await launcher.call(1, 'is_online');
    await launcher.resolve(1, true);
    await launcher.call(2, 'has_play_request');
    await launcher.reject(2, 'refused');
    assert.equal((await launcher.state()).disabled, false);
    assert.equal((await launcher.calls()).length, 3);
  });

  for (const online of [true, false]) {
    test(`a play request waiting at start presses Play (${online ? 'online' : 'offline'})`, async (t) => {
      const launcher = await open(t);
      await launcher.call(0, 'update_launcher');
      await launcher.resolve(0, false);
      await launcher.call(1, 'is_online');
      await launcher.resolve(1, online);
      await launcher.call(2, 'has_play_request');
      await launcher.resolve(2, true);
      const play = await launcher.call(3, 'play');
      assert.equal(play.args.offline, !online);
      assert.deepEqual(await launcher.state(), {
        area: true, button: false, disabled: false, label: online ? 'Play' : 'No Internet Connection',
        info: 'Initializing...', bar: 0,
      });
    });
  }
});

describe('Play', () => {
  test('playing then played: progress while the game installs and runs, then "Play Again?"', async (t) => {
    const launcher = await open(t);
    const next = await launcher.startIdle();
    const { call, channel } = await launcher.pressPlay(next);
    assert.deepEqual(call.args, { offline: false, onProgress: { channel } });
    assert.deepEqual(await launcher.state(), {
      area: true, button: false, disabled: false, label: 'Play', info: 'Initializing...', bar: 0,
    });
    await launcher.screenshot('state-playing-initializing');

    await launcher.send(channel, { event: 'download', percent: 37.6, speed: 3.5 * 1048576, remaining: 12.2 });
    assert.equal((await launcher.state()).info, lines('Downloading... 3.50Mb/s', '13s Remaining'));
    await launcher.screenshot('state-playing-download');
    await launcher.send(channel, { event: 'extract', file: 125, count: 300 });
    await launcher.screenshot('state-playing-extract');
    await launcher.send(channel, { event: 'status', text: 'Starting...', percent: 100 });
    assert.deepEqual(await launcher.state(), {
      area: true, button: false, disabled: false, label: 'Play', info: 'Starting...', bar: 100,
    });
    await launcher.screenshot('state-playing-starting');

    await launcher.resolve(next, null);
    assert.deepEqual(await launcher.state(), {
      area: false, button: true, disabled: false, label: 'Play Again?', info: 'Starting...', bar: 100,
    });
    await launcher.screenshot('state-played');
    assert.deepEqual(launcher.logged(), []);

    // Played: Play may be pressed again, with a new channel.
    const again = await launcher.pressPlay(next + 1);
    assert.notEqual(again.channel, channel);
    assert.equal((await launcher.state()).bar, 0, 'a new play starts from an empty bar');
  });

  const failures = [
    { error: { kind: 'offline', message: 'could not resolve host' }, text: 'No Internet Connection' },
    { error: { kind: 'download', message: 'HTTP 404' }, text: 'Failed to download update!' },
    { error: { kind: 'install', message: 'No space left on device' }, text: 'Failed to install update!' },
    { error: { kind: 'notInstalled' }, text: 'No game files detected!' },
    { error: { kind: 'launch', message: 'Permission denied' }, text: 'Failed to start the game!' },
    { error: { kind: 'quota', message: 'new kind' }, text: 'Something went wrong!' },
    { error: { kind: 'constructor' }, text: 'Something went wrong!' },
    { error: { message: 'no kind' }, text: 'Something went wrong!' },
    { error: 'invalid args `offline` for command `play`', text: 'Something went wrong!' },
    { error: null, text: 'Something went wrong!' },
  ];

  for (const { error, text } of failures) {
    const name = error?.kind ?? (typeof error === 'string' ? 'shell refusal' : JSON.stringify(error));
    test(`failed online (${name}): "${text}" over an empty bar, the button back with its text`, async (t) => {
      const launcher = await open(t);
      const next = await launcher.startIdle({ online: true });
      const { channel } = await launcher.pressPlay(next);
      await launcher.send(channel, { event: 'download', percent: 60, speed: 2048, remaining: 30 });
      await launcher.reject(next, error);
      assert.deepEqual(await launcher.state(), {
        area: true, button: true, disabled: false, label: 'Play', info: text, bar: 0,
      });
      assert.equal(launcher.logged().length, 1, 'the failure is logged once');
      assert.equal(launcher.logged()[0].type, 'error');
      if (typeof error === 'string') assert.equal(launcher.logged()[0].text, error);
      if (error?.message) {
        assert.doesNotMatch(JSON.stringify(await launcher.state()), new RegExp(error.message),
          'the message is for the log only');
      }
      if (error?.kind === 'download') await launcher.screenshot('state-failed-online');

      // Failed online: Play may be pressed again.
      await launcher.pressPlay(next + 1);
      assert.equal((await launcher.state()).info, 'Initializing...');
    });
  }

  for (const error of [
    { kind: 'launch', message: 'Exec format error' },
    { kind: 'notInstalled' },
    { kind: 'install', message: 'Read-only file system' },
    'command play refused',
  ]) {
    const name = error.kind ?? 'shell refusal';
    test(`failed offline (${name}): the button reads "No game files detected!" and the area hides`, async (t) => {
      const launcher = await open(t);
      const next = await launcher.startIdle({ online: false });
      const { call } = await launcher.pressPlay(next);
      assert.equal(call.args.offline, true);
      await launcher.reject(next, error);
      assert.deepEqual(await launcher.state(), {
        area: false, button: true, disabled: false, label: 'No game files detected!',
        info: 'Initializing...', bar: 0,
      });
      assert.equal(launcher.logged().length, 1);
      if (error.kind === 'launch') await launcher.screenshot('state-failed-offline');

      const again = await launcher.pressPlay(next + 1);
      assert.equal(again.call.args.offline, true, 'still offline');
    });
  }

  test('busy: another play runs; the window stays as it is and nothing is logged', async (t) => {
    const launcher = await open(t);
    const next = await launcher.startIdle();
    await launcher.pressPlay(next);
    const before = await launcher.state();
    await launcher.reject(next, { kind: 'busy' });
    assert.deepEqual(await launcher.state(), before);
    assert.deepEqual(before, {
      area: true, button: false, disabled: false, label: 'Play', info: 'Initializing...', bar: 0,
    });
    assert.deepEqual(launcher.logged(), []);
    assert.deepEqual(launcher.errors, []);
  });
});

describe('play requests from the web site', () => {
  test('while idle a request presses Play', async (t) => {
    const launcher = await open(t);
    const next = await launcher.startIdle();
    await launcher.emit('play-requested', null);
    await launcher.call(next, 'play');
    assert.equal((await launcher.state()).info, 'Initializing...');
  });

  test('while the button is disabled a request does nothing', async (t) => {
    const launcher = await open(t);
    await launcher.call(0, 'update_launcher');
    assert.equal(await launcher.page.evaluate(() => window.__fake.listenerCount('play-requested')), 1);
    await launcher.emit('play-requested');
    await launcher.resolve(0, false);
    await launcher.call(1, 'is_online');
    await launcher.emit('play-requested');
    await launcher.resolve(1, true);
    await launcher.call(2, 'has_play_request');
    await launcher.resolve(2, false);
    await launcher.state();
    assert.deepEqual((await launcher.calls()).map((c) => c.command),
      ['update_launcher', 'is_online', 'has_play_request']);
  });

  test('while a play runs (button hidden) a request does nothing', async (t) => {
    const launcher = await open(t);
    const next = await launcher.startIdle();
    await launcher.pressPlay(next);
    await launcher.emit('play-requested');
    await launcher.state();
    assert.equal((await launcher.calls()).length, next + 1);
  });

  test('after a play has ended a request presses Play again', async (t) => {
    const launcher = await open(t);
    const next = await launcher.startIdle();
    await launcher.pressPlay(next);
    await launcher.resolve(next, null);
    await launcher.emit('play-requested');
    await launcher.call(next + 1, 'play');
  });
});

describe('right-click', () => {
  test('opens no menu anywhere in the window', async (t) => {
    const launcher = await open(t);
    await launcher.startIdle();
    await launcher.page.evaluate(() => {
      window.menus = [];
      // Registered after the page's own listener, so it sees its verdict.
      document.addEventListener('contextmenu', (event) => window.menus.push(event.defaultPrevented));
    });
    // The logo, the button, the background beside them, a corner.
    const logo = await launcher.page.locator('#logo').boundingBox();
    const button = await launcher.page.locator('#playButton').boundingBox();
    const points = [
      [logo.x + logo.width / 2, logo.y + logo.height / 2],
      [button.x + button.width / 2, button.y + button.height / 2],
      [button.x - 40, button.y],
      [2, 2],
    ];
    for (const [x, y] of points) await launcher.page.mouse.click(x, y, { button: 'right' });
    assert.deepEqual(await launcher.page.evaluate(() => window.menus), [true, true, true, true]);
  });
});
