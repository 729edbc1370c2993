import test from 'node:test';
import assert from 'node:assert/strict';
import { loadLib } from './load.mjs';

const L = loadLib();

// Runs a script of steps on one slot: "ask X" makes request X, "drop" drops those on their way, "X" answers X and
// writes the slot when X is still current. Answers the slot's writes, in order.
function writes(script) {
  const slot = L.answerSlot();
  const asked = {};
  const out = [];
  for (const step of script.split(' · ')) {
    if (step.startsWith('ask ')) asked[step.slice(4)] = slot.ask();
    else if (step === 'drop') slot.drop();
    else if (asked[step]()) out.push(step);
  }
  return out.join(' ');
}

test('only the answer of the newest request made for a slot writes it, whatever order the answers come in', () => {
  const cases = [
    ['ask a · a', 'a'],
    ['ask a · a · ask b · b', 'a b'],
    ['ask a · ask b · b · a', 'b'],              // an older answer after the newer one
    ['ask a · ask b · a · b', 'b'],              // an older answer while the newer one is on its way
    ['ask a · ask b · ask c · b · c · a', 'c'],
    ['ask a · ask b · b · ask c · a · c', 'b c'],
    ['ask a · drop · a', ''],                    // what it would write is gone
    ['ask a · drop · ask b · a · b', 'b'],
    ['ask a · a · a', 'a a'],                    // current stays true for as long as nothing newer was asked
  ];
  for (const [script, want] of cases) assert.equal(writes(script), want, script);
});

test('slots are apart: a request for one leaves the other\'s current', () => {
  const counts = L.answerSlot();
  const lists = L.answerSlot();
  const a = counts.ask();
  const b = lists.ask();
  lists.ask();
  lists.drop();
  assert.equal(a(), true);
  assert.equal(b(), false);
});

// Runs a script of changes: "ask X" sends change X, "X" answers its success; answers the value stored after each
// success as the copy follows it ('-' while nothing is).
function copies(script) {
  const order = L.storeOrder();
  const asked = {};
  let copy = '-';
  const out = [];
  for (const step of script.split(' · ')) {
    if (step.startsWith('ask ')) asked[step.slice(4)] = order.ask();
    else {
      if (asked[step]()) copy = step;
      out.push(copy);
    }
  }
  return out.join(' ');
}

test('the value stored is that of the newest change that succeeded, whatever order the answers come in', () => {
  const cases = [
    ['ask a · a', 'a'],
    ['ask a · ask b · a · b', 'a b'],
    ['ask a · ask b · b · a', 'b b'],            // an older success answered after the newer one's
    ['ask a · ask b · a', 'a'],                  // the newer one failed (never answered with success)
    ['ask a · ask b · ask c · c · a · b', 'c c c'],
    ['ask a · ask b · ask c · b · a · c', 'b b c'],
    ['ask a · a · ask b · b · ask c · c', 'a b c'],
  ];
  for (const [script, want] of cases) assert.equal(copies(script), want, script);
});
