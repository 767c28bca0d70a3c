// How many times each module of the page ran: a module map split between two origins runs a
// module twice.
export function contar(name) {
  window.demoEvaluations = window.demoEvaluations || {};
  window.demoEvaluations[name] = (window.demoEvaluations[name] || 0) + 1;
}
