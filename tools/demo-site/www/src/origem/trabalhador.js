// A worker of the game page: it posts to the site by a relative address, as the page's own code
// would, and says what the site answered.
fetch('/registro?de=trabalhador', {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ pontos: 7 }),
}).then(
  (response) => postMessage({ status: response.status }),
  (error) => postMessage({ error: String(error) }),
);
