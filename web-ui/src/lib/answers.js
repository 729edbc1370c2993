// Answers that come back in another order than their requests. The native side answers many commands from pools
// of threads, so two requests made for one part of the page (the footer's counts asked by two changes, the settings
// panel's lists, the Outlook state) can be answered in the other order; an answer is told apart from an older one
// by the order of the requests alone.

// A slot is one part of the page that answers write. Each request made for it is numbered as it goes out
// (`ask()`), which answers the request's `current()`: true while no newer request was made for the slot and the
// slot was not dropped since. Only the newest request's answer writes the slot (its result or its failure), so an
// older answer never replaces a newer one, nor shows once a newer request is on its way, whichever comes first.
// `drop()` forgets every request on its way, as when what they would write is gone (a dialog closed) or what they
// read is older than what a command stored since.
// A request that writes several parts asks each of their slots.
function answerSlot() {
  let newest = 0;
  return {
    ask() {
      const mine = ++newest;
      return () => mine === newest;
    },
    drop() { newest++; },
  };
}

// The changes one command stores, which the program stores in the order they were asked: what is stored once a
// change succeeded is its value, unless a newer change succeeded before it was answered. Each change is numbered as
// it goes out (`ask()`), which answers its `stored()`, called once it succeeded: true when its value is the one
// stored (the slot then holds it as the newest success), false for an older change answered after a newer one's
// success.
function storeOrder() {
  let asked = 0;
  let stored = 0;
  return {
    ask() {
      const mine = ++asked;
      return () => {
        if (mine < stored) return false;
        stored = mine;
        return true;
      };
    },
  };
}
