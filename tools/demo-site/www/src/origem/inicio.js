// The game page's start: a module graph with a cycle (ciclo-a and ciclo-b import each other),
// every specifier with the game value as "v=", a worker that posts to the site, and an audio
// element; it reports to the site what it saw. Served from the installed copy at the site's own
// origin, each module runs once.
import { nome } from './ciclo-a.js?v=@GAME@';
import { contar } from './contagem.js?v=@GAME@';

const remote = window.demoRemote;
contar('inicio');

// The page's cookie, which the worker's requests carry to the site.
document.cookie = 'jogador=ana; path=/; Secure; SameSite=Lax';

function fromWorker() {
  return new Promise((resolve) => {
    const worker = new Worker('/src/origem/trabalhador.js?v=@GAME@');
    worker.onmessage = (event) => resolve(event.data);
    worker.onerror = (event) => resolve({ error: String(event.message) });
  });
}

// Loads the audio element's sound, moves it on (a seek) and tries to play it; a machine without a
// sound device may refuse to play, which is reported, not required.
function fromAudioElement() {
  const audio = document.getElementById('som');
  return new Promise((resolve) => {
    const seen = { loaded: false, seeked: false, played: false };
    const done = () => resolve(seen);
    const guard = setTimeout(done, 30000);
    const settle = () => {
      audio.play().then(() => { seen.played = true; }, () => {}).finally(() => {
        clearTimeout(guard);
        done();
      });
    };
    const seek = () => {
      seen.loaded = audio.duration > 0;
      audio.addEventListener('seeked', () => { seen.seeked = true; settle(); }, { once: true });
      audio.currentTime = audio.duration / 2;
    };
    if (audio.readyState >= 2) seek();
    else audio.addEventListener('loadeddata', seek, { once: true });
    audio.addEventListener('error', () => { clearTimeout(guard); done(); }, { once: true });
  });
}

const [worker, audio] = await Promise.all([fromWorker(), fromAudioElement()]);
remote.report('origem', {
  cycle: nome(),
  evaluations: window.demoEvaluations,
  worker,
  audio,
});
remote.start();
