// The window's look: the document, the framework's and the page's own rules
// as Chromium lays them out at the launcher's size (800 x 600) and a larger
// one, the display font, the artwork, and the policy the page runs under.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { PAGE_DIR, pageSession } from './harness.mjs';

const session = pageSession();

const BLUE = [33, 150, 243];
const TRACK = [219, 219, 219];

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual}, expected ${expected} ± ${tolerance}`);
}

function nearColour(actual, expected, tolerance, what) {
  for (let i = 0; i < 3; i++) near(actual[i], expected[i], tolerance, `${what} [${actual}]`);
}

// Opens the page and brings it to the state where the logo, the progress area
// with a half-full bar and a message, and the enabled button all show: a play
// that failed online.
async function openWithEverythingShown(t, width, height) {
  const launcher = await session.open({ width, height });
  t.after(() => launcher.close());
  const next = await launcher.startIdle();
  const { channel } = await launcher.pressPlay(next);
  await launcher.send(channel, { event: 'download', percent: 50, speed: 1536, remaining: 20 });
  await launcher.reject(next, { kind: 'download', message: 'HTTP 500' });
  await launcher.send(channel, { event: 'status', text: 'Failed to download update!', percent: 50 });
  await launcher.page.evaluate(() => document.fonts.ready);
  return launcher;
}

function boxes(page) {
  return page.evaluate(() => {
    // The logo's pulse scales its box; measure it at the start of a cycle.
    for (const animation of document.getAnimations()) {
      animation.pause();
      animation.currentTime = 0;
    }
    const rect = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    };
    return {
      container: rect('.container'),
      logo: rect('#logo'),
      area: rect('#progressBar'),
      bar: rect('#progressBar progress'),
      button: rect('#playButton'),
      heroBody: rect('#background'),
      section: rect('section.hero'),
    };
  });
}

// Window width -> the container's width and left edge. Below 1000 pixels it
// spans the hero body less its 1.5rem side padding; from 1000 it is at most
// 960 pixels wide, from 1192 1152 wide with no side padding, centred.
// Below 769 the columns span the container.
const SIZES = [
  { width: 800, height: 600, container: { width: 752, x: 24 }, columns: true },
  { width: 1280, height: 800, container: { width: 1152, x: 64 }, columns: true },
  { width: 768, height: 600, container: { width: 720, x: 24 }, columns: false },
  { width: 1010, height: 700, container: { width: 960, x: 25 }, columns: true },
  { width: 1192, height: 800, container: { width: 1152, x: 20 }, columns: true },
];

describe('layout', () => {
  for (const size of SIZES) {
    test(`${size.width} x ${size.height}: container, columns and offsets`, async (t) => {
      const launcher = await openWithEverythingShown(t, size.width, size.height);
      await launcher.screenshot(`layout-${size.width}x${size.height}`);
      const b = await boxes(launcher.page);
      const measured = { size: `${size.width}x${size.height}`, ...b };
      t.diagnostic(JSON.stringify(measured));

      assert.deepEqual({ ...b.section, height: undefined }, { x: 0, y: 0, width: size.width, height: undefined });
      assert.ok(b.section.height >= size.height, 'at least the window\'s height');
      near(b.container.width, size.container.width, 0.5, 'container width');
      near(b.container.x, size.container.x, 0.5, 'container left');

      const c = b.container;
      const wide = (fraction, offset) => size.columns
        ? { width: c.width * fraction, x: c.x + c.width * offset }
        : { width: c.width, x: c.x };
      for (const [name, box, expected] of [
        ['logo', b.logo, wide(2 / 3, 1 / 6)],
        ['progress area', b.area, wide(2 / 3, 1 / 6)],
        ['button', b.button, wide(1 / 2, 1 / 4)],
      ]) {
        near(box.width, expected.width, 0.5, `${name} width`);
        near(box.x, expected.x, 0.5, `${name} left`);
      }

      // The logo keeps its proportions inside its 0.75rem padding and has
      // 5rem below it.
      near(b.logo.height, ((b.logo.width - 24) * 588) / 1440 + 12 + 80, 1, 'logo height');
      near(b.area.y - (b.logo.y + b.logo.height), 20, 0.5, 'space above the progress area');
      near(b.button.y - (b.area.y + b.area.height), 10, 0.5, 'space above the button');
      near(b.bar.width, b.area.width - 24, 0.5, 'bar width');
      near(b.bar.height, 16, 0.1, 'bar height');
      near(b.button.height, 54, 0.5, 'button height (2.25em of 24px)');

      // Centred both ways when it fits.
      near(c.x + c.width / 2, size.width / 2, 0.5, 'horizontal centre');
      if (c.height + 96 <= size.height) near(c.y + c.height / 2, size.height / 2, 1, 'vertical centre');
    });
  }

  test('at 800 x 600 the window needs no scroll bar', async (t) => {
    const launcher = await openWithEverythingShown(t, 800, 600);
    const overflow = await launcher.page.evaluate(() => ({
      html: getComputedStyle(document.documentElement).overflowY,
      bodyX: getComputedStyle(document.body).overflowX,
      clientWidth: document.documentElement.clientWidth,
      scrollHeight: document.documentElement.scrollHeight,
    }));
    assert.deepEqual(overflow, { html: 'auto', bodyX: 'hidden', clientWidth: 800, scrollHeight: 600 });
  });
});

describe('look', () => {
  test('colours, fonts and shapes of the section, the text line, the bar and the button', async (t) => {
    const launcher = await openWithEverythingShown(t, 800, 600);
    const style = await launcher.page.evaluate(() => {
      const pick = (selector, names) => {
        const computed = getComputedStyle(document.querySelector(selector));
        return Object.fromEntries(names.map((name) => [name, computed.getPropertyValue(name)]));
      };
      return {
        root: pick('html', ['font-size']),
        body: pick('body', ['color', 'line-height']),
        section: pick('section.hero', ['background-color', 'color', 'display', 'flex-direction', 'min-height']),
        heroBody: pick('#background', ['background-color', 'background-image', 'background-repeat',
          'background-attachment', 'padding-top', 'padding-bottom', 'padding-left', 'padding-right',
          'display', 'align-items']),
        container: pick('.container', ['text-align']),
        info: pick('.progress-info', ['font-family', 'font-size', 'color']),
        bar: pick('#progressBar progress', ['appearance', 'border-top-style', 'border-top-left-radius',
          'display']),
        button: pick('#playButton', ['background-color', 'color', 'font-family', 'font-size', 'line-height',
          'border-top-style', 'border-top-left-radius', 'cursor', 'user-select', 'opacity',
          'justify-content', 'transition-property', 'transition-duration']),
        logo: pick('#logo', ['max-width', 'padding-bottom']),
      };
    });
    assert.deepEqual(style.root, { 'font-size': '16px' });
    assert.deepEqual(style.body, { color: 'rgb(74, 74, 74)', 'line-height': '24px' });
    assert.deepEqual(style.section, {
      'background-color': 'rgb(0, 209, 178)', color: 'rgb(255, 255, 255)', display: 'flex',
      'flex-direction': 'column', 'min-height': '600px',
    });
    assert.match(style.heroBody['background-image'], /^url\(".*\/img\/background\.jpg"\)$/);
    delete style.heroBody['background-image'];
    assert.deepEqual(style.heroBody, {
      'background-color': 'rgb(0, 116, 217)', 'background-repeat': 'repeat', 'background-attachment': 'fixed',
      'padding-top': '48px', 'padding-bottom': '48px', 'padding-left': '24px', 'padding-right': '24px',
      display: 'flex', 'align-items': 'center',
    });
    assert.deepEqual(style.container, { 'text-align': 'center' });
    assert.deepEqual(style.info, { 'font-family': 'ImpressBT, sans-serif', 'font-size': '20px', color: 'rgb(255, 255, 255)' });
    assert.deepEqual(style.bar, {
      appearance: 'none', 'border-top-style': 'none', 'border-top-left-radius': '9999px', display: 'block',
    });
    assert.deepEqual(style.button, {
      'background-color': 'rgb(33, 150, 243)', color: 'rgb(54, 54, 54)', 'font-family': 'ImpressBT, sans-serif',
      'font-size': '24px', 'line-height': '28px', 'border-top-style': 'none', 'border-top-left-radius': '3px',
      cursor: 'pointer', 'user-select': 'none', opacity: '1', 'justify-content': 'center',
      'transition-property': 'font-size', 'transition-duration': '0.1s',
    });
    assert.deepEqual(style.logo, { 'max-width': '100%', 'padding-bottom': '80px' });

    // The bar as drawn: blue up to its value, the light grey track after it.
    const b = await boxes(launcher.page);
    const pixels = await launcher.pixels();
    const middle = b.bar.y + b.bar.height / 2;
    nearColour(pixels.at(b.bar.x + b.bar.width * 0.25, middle), BLUE, 2, 'bar value');
    nearColour(pixels.at(b.bar.x + b.bar.width * 0.75, middle), TRACK, 2, 'bar track');
    nearColour(pixels.at(b.button.x + 8, b.button.y + 8), BLUE, 2, 'button');
  });

  test('before the script runs the button has the disabled look', async (t) => {
    const { launcher, releaseScript } = await session.open({ holdScript: true });
    t.after(async () => {
      releaseScript();
      await launcher.close();
    });
    await launcher.page.waitForSelector('#playButton');
    await launcher.page.waitForFunction(() => getComputedStyle(document.getElementById('playButton')).opacity === '0.5');
    const look = await launcher.page.evaluate(() => {
      const button = getComputedStyle(document.getElementById('playButton'));
      return { background: button.backgroundColor, opacity: button.opacity, cursor: button.cursor };
    });
    assert.deepEqual(look, { background: 'rgb(255, 255, 255)', opacity: '0.5', cursor: 'not-allowed' });
    const b = await boxes(launcher.page);
    const pixel = (await launcher.pixels()).at(b.button.x + 8, b.button.y + 8);
    assert.ok(pixel[0] > 100 && Math.abs(pixel[0] - pixel[2]) < 120, `not the enabled blue: ${pixel}`);
    assert.ok(Math.abs(pixel[0] - BLUE[0]) > 40, `not the enabled blue: ${pixel}`);
  });

  test('the display font is the embedded ImpressBT, in use', async (t) => {
    const launcher = await openWithEverythingShown(t, 800, 600);
    const font = await launcher.page.evaluate(async () => {
      await document.fonts.ready;
      const faces = [...document.fonts].map((face) => ({ family: face.family, status: face.status }));
      const canvas = document.createElement('canvas').getContext('2d');
      const width = (family) => {
        canvas.font = `20px ${family}`;
        return canvas.measureText('Downloading... 2s Remaining').width;
      };
      return { faces, check: document.fonts.check('20px ImpressBT'), own: width('ImpressBT'), fallback: width('sans-serif') };
    });
    assert.deepEqual(font.faces, [{ family: 'ImpressBT', status: 'loaded' }]);
    assert.equal(font.check, true);
    assert.ok(Math.abs(font.own - font.fallback) > 5, `its own shapes: ${font.own} vs ${font.fallback}`);
    assert.ok(launcher.requests.some((url) => url.endsWith('/css/font/ImpressBT.ttf')));
  });

  test('the background tile is drawn from the top left of the window', async (t) => {
    const launcher = await openWithEverythingShown(t, 800, 600);
    const points = [[3, 3], [790, 6], [6, 590], [790, 590], [60, 300]];
    const tile = await launcher.page.evaluate(async (at) => {
      const image = new Image();
      image.src = 'img/background.jpg';
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = 800;
      canvas.height = 600;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return {
        size: [image.naturalWidth, image.naturalHeight],
        pixels: at.map(([x, y]) => [...context.getImageData(x, y, 1, 1).data]),
      };
    }, points);
    assert.deepEqual(tile.size, [4096, 2048]);
    const pixels = await launcher.pixels();
    points.forEach(([x, y], i) => nearColour(pixels.at(x, y), tile.pixels[i], 3, `tile at ${x},${y}`));
    assert.ok(tile.pixels.some((p) => Math.abs(p[2] - 217) > 20 || Math.abs(p[1] - 116) > 20),
      'the tile, not the fallback blue');
  });

  test('the logo pulses: 5 s, ease-in-out, forever, up to 104 %', async (t) => {
    const launcher = await openWithEverythingShown(t, 800, 600);
    const animation = await launcher.page.evaluate(() => {
      const logo = document.getElementById('logo');
      const [running] = logo.getAnimations();
      const timing = running.effect.getTiming();
      running.pause();
      const scaleAt = (ms) => {
        running.currentTime = ms;
        return getComputedStyle(logo).transform;
      };
      const keyframeRules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
        .filter((rule) => rule instanceof CSSKeyframesRule && rule.name === 'logozoom');
      return {
        name: running.animationName,
        count: logo.getAnimations().length,
        duration: timing.duration,
        easing: getComputedStyle(logo).animationTimingFunction,
        iterations: timing.iterations,
        start: scaleAt(0),
        // An eighth of the way: ease-in-out has grown much less than a
        // steady pace would (1.01).
        early: new DOMMatrix(scaleAt(625)).a,
        middle: scaleAt(2500),
        end: scaleAt(4999.999),
        natural: [logo.naturalWidth, logo.naturalHeight],
        keyframeSets: keyframeRules.map((rule) => [...rule.cssRules].map((frame) => frame.keyText)),
      };
    });
    assert.deepEqual(animation, {
      name: 'logozoom',
      count: 1,
      duration: 5000,
      easing: 'ease-in-out',
      iterations: Infinity,
      start: 'matrix(1, 0, 0, 1, 0, 0)',
      early: animation.early,
      middle: 'matrix(1.04, 0, 0, 1.04, 0, 0)',
      end: animation.end,
      natural: [1440, 588],
      keyframeSets: [['0%', '50%', '100%'], ['0%', '50%', '100%']],
    });
    assert.ok(animation.early > 1.002 && animation.early < 1.008, `eased: ${animation.early}`);
    assert.match(animation.end, /^matrix\(1(\.0000\d*)?, 0, 0, 1(\.0000\d*)?, 0, 0\)$/);
  });
});

describe('document and policy', () => {
  test('head, body tree, ids, classes and texts', async (t) => {
    const { launcher, releaseScript } = await session.open({ holdScript: true });
    t.after(async () => {
      releaseScript();
      await launcher.close();
    });
    await launcher.page.waitForSelector('#playButton');
    const tree = await launcher.page.evaluate(() => {
      const describe = (element) => ({
        tag: element.localName,
        attributes: Object.fromEntries([...element.attributes].map((a) => [a.name, a.value])),
        text: element.children.length === 0 ? element.textContent : undefined,
        children: element.children.length ? [...element.children].map(describe) : undefined,
      });
      return {
        doctype: document.doctype?.name,
        charset: document.characterSet,
        head: [...document.head.children].map(describe),
        body: [...document.body.children].map(describe),
      };
    });
    const strip = (value) => JSON.parse(JSON.stringify(value));
    assert.equal(tree.doctype, 'html');
    assert.equal(tree.charset, 'UTF-8');
    assert.deepEqual(strip(tree.head), [
      { tag: 'meta', attributes: { charset: 'utf-8' }, text: '' },
      { tag: 'title', attributes: {}, text: 'Larkspur Launcher' },
      { tag: 'link', attributes: { rel: 'stylesheet', href: 'css/framework.css' }, text: '' },
      { tag: 'link', attributes: { rel: 'stylesheet', href: 'css/style.css' }, text: '' },
      { tag: 'script', attributes: { type: 'text/javascript', src: 'js/index.js', defer: '' }, text: '' },
      { tag: 'meta', attributes: { name: 'viewport', content: 'width=device-width, initial-scale=1.0' }, text: '' },
    ]);
    assert.deepEqual(strip(tree.body), [{
      tag: 'section',
      attributes: { class: 'hero is-fullheight is-primary' },
      children: [{
        tag: 'div',
        attributes: { id: 'background', class: 'hero-body' },
        children: [{
          tag: 'div',
          attributes: { class: 'container has-text-centered' },
          children: [
            { tag: 'img', attributes: { id: 'logo', class: 'column is-8 is-offset-2 logo', src: 'img/logo.png' }, text: '' },
            {
              tag: 'div',
              attributes: { id: 'progressBar', class: 'column is-8 is-offset-2 mt-20' },
              children: [
                { tag: 'span', attributes: { class: 'progress-info' }, text: '' },
                { tag: 'progress', attributes: { class: 'progress is-primary is-half', value: '0', max: '100' }, text: 'Loading...' },
              ],
            },
            {
              tag: 'a',
              attributes: { id: 'playButton', class: 'mt-10 button is-large play-button column is-6 is-offset-3', disabled: '' },
              text: 'Play',
            },
          ],
        }],
      }],
    }]);
  });

  test('everything loads from the page\'s own origin, within its policy, without a message', async (t) => {
    const launcher = await openWithEverythingShown(t, 1280, 800);
    const resources = await launcher.page.evaluate(() =>
      performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname).sort());
    assert.deepEqual(resources, [
      '/css/font/ImpressBT.ttf', '/css/framework.css', '/css/style.css',
      '/img/background.jpg', '/img/logo.png', '/js/index.js',
    ]);
    assert.ok(launcher.requests.every((url) => url.startsWith(`${session.server.origin}/`)), launcher.requests.join('\n'));
    assert.deepEqual(await launcher.page.evaluate(() => window.__fake.violations()), []);
    assert.deepEqual(launcher.errors, []);
    // The one message is the failed play the test made.
    assert.equal(launcher.logged().length, 1);
  });
});

describe('files', () => {
  const page = (name) => fs.readFileSync(path.join(PAGE_DIR, name));

  test('the logo is a 1440 x 588 PNG, 8-bit RGBA, not interlaced', () => {
    const png = page('img/logo.png');
    assert.equal(png.toString('latin1', 12, 16), 'IHDR');
    assert.deepEqual({
      width: png.readUInt32BE(16), height: png.readUInt32BE(20), depth: png[24], colour: png[25], interlace: png[28],
    }, { width: 1440, height: 588, depth: 8, colour: 6, interlace: 0 });
  });

  test('the background is a progressive 4096 x 2048 JPEG of three components', () => {
    const jpeg = page('img/background.jpg');
    assert.deepEqual([jpeg[0], jpeg[1]], [0xff, 0xd8]);
    let offset = 2;
    let frame;
    while (offset < jpeg.length && !frame) {
      const marker = jpeg[offset + 1];
      const length = jpeg.readUInt16BE(offset + 2);
      if (marker >= 0xc0 && marker <= 0xc3) {
        frame = {
          progressive: marker === 0xc2,
          height: jpeg.readUInt16BE(offset + 5),
          width: jpeg.readUInt16BE(offset + 7),
          components: jpeg[offset + 9],
        };
      }
      offset += 2 + length;
    }
    assert.deepEqual(frame, { progressive: true, width: 4096, height: 2048, components: 3 });
  });

  test('the display font is a TrueType file', () => {
    const font = page('css/font/ImpressBT.ttf');
    assert.equal(font.readUInt32BE(0), 0x00010000);
  });
});
