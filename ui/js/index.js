// A bare page until the launcher's own page is built: runs the start sequence
// and plays on a click or a play link.
const playButton = document.getElementById('playButton');
const info = document.querySelector('.progress-info');
let offline = false;

function progressChannel() {
  const channel = new larkspur.Channel();
  channel.onmessage = (message) => { info.textContent = JSON.stringify(message); };
  return channel;
}

async function play() {
  if (playButton.hasAttribute('disabled') || playButton.style.display === 'none') return;
  playButton.style.display = 'none';
  try {
    await larkspur.invoke('play', { offline, onProgress: progressChannel() });
    playButton.textContent = 'Play Again?';
  } catch (error) {
    console.error(error);
    info.textContent = JSON.stringify(error);
  }
  playButton.style.display = '';
}

playButton.addEventListener('click', play);
larkspur.event.listen('play-requested', play);

(async () => {
  await larkspur.invoke('update_launcher', { onProgress: progressChannel() }).catch(console.error);
  offline = !(await larkspur.invoke('is_online'));
  playButton.removeAttribute('disabled');
  if (await larkspur.invoke('has_play_request')) play();
})();
