export function desenhar(canvas, fase, peca) {
    const contexto = canvas.getContext("2d");
    for (const [coluna, linha] of fase.pecas)
        contexto.drawImage(peca, coluna * 40, linha * 40);
}
