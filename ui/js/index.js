// The launcher window's controller: the start sequence, the Play button, the
// progress area and play requests from the web site. It reaches the launcher
// only through the shell's page API, `window.larkspur`.
'use strict';

const shell = window.larkspur;

const playButton = document.getElementById('playButton');
const progressBar = document.getElementById('progressBar');
const progressInfo = progressBar.querySelector('.progress-info');
const progress = progressBar.querySelector('progress');

// What the player reads for each kind of failed play. `busy` has no text: the
// play already running goes on showing its own progress.
const errorText = {
  offline: 'No Internet Connection',
  download: 'Failed to download update!',
  install: 'Failed to install update!',
  notInstalled: 'No game files detected!',
  launch: 'Failed to start the game!',
};
const UNKNOWN_ERROR_TEXT = 'Something went wrong!';

// Set once by the start sequence; every play is made with it.
let offline = false;

function show(element, visible) {
  element.style.display = visible ? '' : 'none';
}

// A figure that is not a number (a null from the launcher) shows an empty bar.
function setProgress(value) {
  progress.value = Number.isFinite(value) ? value : 0;
}

function setProgressText(...lines) {
  progressInfo.replaceChildren();
  lines.forEach((line, index) => {
    if (index > 0) progressInfo.append(document.createElement('br'));
    progressInfo.append(document.createTextNode(line));
  });
}

function showProgress() {
  setProgress(0);
  show(progressBar, true);
  show(playButton, false);
}

// Bytes per second, in the units the launcher has always shown.
function formatSpeed(speed) {
  if (!speed) return '';
  if (speed > 1024 * 1024) return `${(speed / 1024 / 1024).toFixed(2)}Mb/s`;
  if (speed > 1024) return `${(speed / 1024).toFixed(2)}kb/s`;
  return `${Math.round(speed)}b/s`;
}

function renderDownload({ percent, speed, remaining }) {
  const secondsLeft = Math.ceil(remaining ?? 0);
  const downloadLine = `Downloading... ${formatSpeed(speed)}`;
  if (secondsLeft !== 0 && secondsLeft <= 1) {
    setProgressText('Finalizing...');
  } else if (secondsLeft !== 0) {
    setProgressText(downloadLine, `${secondsLeft}s Remaining`);
  } else {
    setProgressText(downloadLine);
  }
  // The last two percent show as done: unpacking follows at once.
  setProgress(percent > 98 ? 100 : Math.floor(percent));
}

function onProgress(message) {
  switch (message?.event) {
    case 'status':
      setProgressText(message.text);
      setProgress(message.percent);
      break;
    case 'download':
      renderDownload(message);
      break;
    case 'extract':
      setProgressText(`Extracting file ${message.file + 1} of ${message.count}`);
      break;
    default:
      break;
  }
}

function progressChannel() {
  const channel = new shell.Channel();
  channel.onmessage = onProgress;
  return channel;
}

function failureText(error) {
  const kind = error?.kind;
  const known = typeof kind === 'string' && Object.hasOwn(errorText, kind);
  return known ? errorText[kind] : UNKNOWN_ERROR_TEXT;
}

async function play() {
  if (playButton.hasAttribute('disabled')) return;
  showProgress();
  setProgressText('Initializing...');
  try {
    // Settles only once the game has exited; the launcher hides the window
    // while it runs.
    await shell.invoke('play', { offline, onProgress: progressChannel() });
  } catch (error) {
    // Another play is running and shows its own progress.
    if (error?.kind === 'busy') return;
    console.error(error);
    if (offline) {
      // Offline there is nothing to update, so any failure means the
      // installed copy cannot be played.
      playButton.textContent = 'No game files detected!';
      show(progressBar, false);
    } else {
      setProgressText(failureText(error));
      setProgress(0);
    }
    show(playButton, true);
    return;
  }
  playButton.textContent = 'Play Again?';
  show(progressBar, false);
  show(playButton, true);
}

// A play request from the web site presses Play only when the player could:
// while starting up, the start sequence picks the request up itself, and
// while a play runs, the token waits in the launcher for the next one.
function playIfIdle() {
  if (!playButton.hasAttribute('disabled') && playButton.style.display !== 'none') {
    playButton.click();
  }
}

async function start() {
  show(progressBar, false);

  // Update progress takes over the window while the update runs. A finished
  // update restarts the launcher; one that answers at all has failed, and the
  // window goes back to where it was before it, so the player can play.
  const updateChannel = new shell.Channel();
  updateChannel.onmessage = (message) => {
    show(progressBar, true);
    show(playButton, false);
    onProgress(message);
  };
  try {
    await shell.invoke('update_launcher', { onProgress: updateChannel });
  } catch (error) {
    console.error(error);
  }
  // A failed self-update never keeps the player from playing.
  show(progressBar, false);
  show(playButton, true);

  offline = !(await shell.invoke('is_online'));
  if (offline) playButton.textContent = 'No Internet Connection';
  playButton.removeAttribute('disabled');

  if (await shell.invoke('has_play_request')) playIfIdle();
}

document.addEventListener('contextmenu', (event) => event.preventDefault());
playButton.addEventListener('click', play);
shell.event.listen('play-requested', playIfIdle);
start();
