// Exercises the page API of the shell and reports every result through the
// test harness's `report` command, one JSON line each.
const report = (name, value) => larkspur.invoke('report', { name, value });

const settle = (promise) =>
  promise.then((value) => ({ resolved: value }), (error) => ({ rejected: error }));

larkspur.event.listen('play-requested', async (event) => {
  await report('play-requested', {
    payload: event.payload,
    pending: await larkspur.invoke('has_play_request'),
  });
});

larkspur.event.listen('test-event', (event) => report('test-event', event.payload));

async function run() {
  await report('loaded', {
    pending: await larkspur.invoke('has_play_request'),
    inlineScriptRan: window.inlineScriptRan === true,
  });
  if (new URLSearchParams(location.search).has('idle')) return;

  await report('echo', await settle(larkspur.invoke('echo', { a: 1, b: [true, null, 'x'] })));
  await report('fail', await settle(larkspur.invoke('fail', { kind: 'offline', message: 'm' })));
  await report('unknown', await settle(larkspur.invoke('no_such_command')));
  await report('bad-offline',
    await settle(larkspur.invoke('play', { offline: 'yes', onProgress: new larkspur.Channel() })));
  await report('missing-offline',
    await settle(larkspur.invoke('play', { onProgress: new larkspur.Channel() })));
  await report('bad-channel', await settle(larkspur.invoke('play', { offline: true, onProgress: 7 })));
  // The id of a channel the page did make, written as a plain object.
  await report('forged-channel',
    await settle(larkspur.invoke('play', { offline: true, onProgress: { __larkspurChannel: 1 } })));
  await report('busy-after-refusals', await larkspur.invoke('busy'));

  const received = [];
  const channel = new larkspur.Channel();
  channel.onmessage = (message) => received.push(message);
  await larkspur.invoke('send_many', { count: 1000, onProgress: channel });
  const inOrder = received.length === 1000 && received.every((m, i) => m.index === i);
  await report('channel', { count: received.length, inOrder });

  await larkspur.invoke('emit_test_event', { payload: { answer: 42 } });
  await report('window', await larkspur.invoke('hide_and_show_from_worker'));

  let fetchedOutside;
  try {
    await fetch('http://127.0.0.1:9/');
    fetchedOutside = true;
  } catch {
    fetchedOutside = false;
  }
  await report('outside-fetch', fetchedOutside);
  await report('done', true);
}

run().catch((error) => report('error', String(error)));
