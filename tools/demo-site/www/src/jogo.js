// The demo game: places every piece image, loads every sound and data block of its index, and
// reports to the site how many arrived whole. Its own files (this module, the pieces module, the
// style sheet) and everything it loads are files of the installed game.
import { placePieces } from './pecas.js?v=@GAME@';

const remote = window.demoRemote;

// Sounds are fetched and played from memory, as games that mix them with the Web Audio
// interface do: the bytes first, with every other piece, as a blob (nothing when they did not
// arrive), and the player afterwards (playable).
async function fetchSound(path) {
  const response = await fetch('/' + path).catch(() => null);
  if (!response || !response.ok) return null;
  const bytes = await response.blob();
  return bytes.size > 0 ? bytes : null;
}

function playable(box, bytes) {
  if (!bytes) return Promise.resolve(false);
  return new Promise((resolve) => {
    const audio = document.createElement('audio');
    audio.controls = true;
    audio.preload = 'auto';
    audio.onloadeddata = () => resolve(audio.duration > 0);
    audio.onerror = () => resolve(false);
    // A machine without a sound device may never get that far; the sound then counts as not
    // heard. A hang guard, not a measure: a busy machine took more than 8 s to decode a note
    // while the other pages' work went on.
    setTimeout(() => resolve(false), 30000);
    audio.src = URL.createObjectURL(bytes);
    box.appendChild(audio);
  });
}

async function loadBlock(entry) {
  const response = await fetch('/' + entry.path);
  const bytes = await response.arrayBuffer();
  return response.ok && bytes.byteLength === entry.size;
}

async function main() {
  const index = await (await fetch('/jogo/dados/indice.json')).json();
  const count = (results) => results.filter(Boolean).length;
  // When each stage ended, in milliseconds since the navigation to the page started.
  const now = () => Math.round(performance.now() * 10) / 10;
  const times = { index: now() };
  const stage = (name, promise) => promise.then((value) => {
    times[name] = now();
    return value;
  });
  const [pieces, blocks, soundBytes] = await Promise.all([
    stage('images', placePieces(document.getElementById('tabuleiro'), index.images)),
    stage('blocks', Promise.all(index.blocks.map(loadBlock))),
    stage('sound-bytes', Promise.all(index.sounds.map(fetchSound))),
  ]);
  // The page's mark: every piece loaded (the images shown, the data blocks and the sounds'
  // bytes in memory). The sounds' players come after it: the media pipeline takes the page's
  // thread for seconds on this machine, the same wherever the bytes came from.
  const loaded = now();
  const sounds = await stage('sounds', Promise.all(
    soundBytes.map((bytes) => playable(document.getElementById('sons'), bytes))));
  const result = {
    images: count(pieces) + '/' + index.images.length,
    blocks: count(blocks) + '/' + index.blocks.length,
    'sound-bytes': count(soundBytes) + '/' + index.sounds.length,
    sounds: count(sounds) + '/' + index.sounds.length,
    style: getComputedStyle(document.body).backgroundColor,
    ms: loaded,
    // When the navigation started, in milliseconds since the epoch: where the benchmark finds
    // the load on its own clock.
    origin: performance.timeOrigin,
    times,
  };
  document.getElementById('estado').textContent =
    'peças ' + result.images + ' · blocos ' + result.blocks + ' · sons ' + result.sounds;
  remote.report('game', result);
}

main().catch((error) => remote.report('game', { error: String(error) }));
remote.start();
