// The game's source, from which src/exemplo/principal.js is built: not for the players.
