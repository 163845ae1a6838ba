// Debian's Chromium, headless, as every browser test here starts it: no
// sandbox (the tests run as root), nothing that would reach out to the
// network on its own (this machine's network is closed), a new empty profile
// (Playwright gives every launch one of its own).
import { chromium } from 'playwright-core';

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}
