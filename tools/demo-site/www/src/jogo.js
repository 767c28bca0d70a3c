// The demo game: places every piece image, loads every sound and data block of its index, and
// reports to the site how many arrived whole. Its own files (this module, the pieces module, the
// style sheet) and everything it loads are files of the installed game.
import { placePieces } from './pecas.js?v=@GAME@';

const remote = window.demoRemote;

// Sounds are fetched and played from memory, as games that mix them with the Web Audio
// interface do.
async function loadSound(box, path) {
  const response = await fetch('/' + path);
  if (!response.ok) return false;
  const sound = URL.createObjectURL(await response.blob());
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
    audio.src = sound;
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
  const [pieces, blocks, sounds] = await Promise.all([
    placePieces(document.getElementById('tabuleiro'), index.images),
    Promise.all(index.blocks.map(loadBlock)),
    Promise.all(index.sounds.map((path) => loadSound(document.getElementById('sons'), path))),
  ]);
  // The mark of a page with all its pieces: milliseconds since the navigation to it started.
  const loadedAt = performance.now();
  const result = {
    images: count(pieces) + '/' + index.images.length,
    blocks: count(blocks) + '/' + index.blocks.length,
    sounds: count(sounds) + '/' + index.sounds.length,
    style: getComputedStyle(document.body).backgroundColor,
    ms: Math.round(loadedAt * 10) / 10,
  };
  document.getElementById('estado').textContent =
    'peças ' + result.images + ' · blocos ' + result.blocks + ' · sons ' + result.sounds;
  remote.report('game', result);
}

main().catch((error) => remote.report('game', { error: String(error) }));
remote.start();
