import { contar } from './contagem.js?v=@GAME@';
import { outro } from './ciclo-b.js?v=@GAME@';

contar('ciclo-a');
export const nomeA = 'a';
export function nome() {
  return nomeA + outro();
}
