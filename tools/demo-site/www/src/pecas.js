// The board's pieces: one image per entry of the game's index.
export function placePieces(board, paths) {
  return Promise.all(paths.map((path) => new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(image.naturalWidth > 0);
    image.onerror = () => resolve(false);
    image.src = '/' + path;
    image.alt = path;
    board.appendChild(image);
  })));
}
