// Imports the module that imports it: its binding is read only once both have run.
import { contar } from './contagem.js?v=@GAME@';
import { nomeA } from './ciclo-a.js?v=@GAME@';

contar('ciclo-b');
export function outro() {
  return nomeA === 'a' ? 'b' : '?';
}
