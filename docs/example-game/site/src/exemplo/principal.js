// A module under /src/: every file here needs ?v=, and so does every specifier that names one.
import { desenhar } from "./tabuleiro.js?v=exemplo-1";

const fase = await (await fetch("/exemplo/dados/fase-1.json")).json();
const peca = new Image();
peca.src = "/exemplo/img/peca.png";
await peca.decode();
desenhar(document.getElementById("tabuleiro"), fase, peca);

// Live data stays on the site: /neondb/ is never answered from disk.
const placar = await fetch("/neondb/placar").then((r) => (r.ok ? r.text() : "sem placar"));
document.getElementById("placar").textContent = placar;
