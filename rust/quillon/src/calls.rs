//! The call line: loads, unloads and transcriptions one at a time, in the order they were
//! asked for. The library serialises its calls itself, but a plain mutex promises no
//! order: a thread transcribing in a loop could take it straight back and keep a load, or
//! the other threads' calls, waiting for as long as it goes on. Tickets keep the order.

use std::sync::{Condvar, Mutex, MutexGuard, PoisonError};

struct Tickets {
    next: u64,
    serving: u64,
}

static TICKETS: Mutex<Tickets> = Mutex::new(Tickets { next: 0, serving: 0 });
static TURN: Condvar = Condvar::new();

/// The turn of the thread that holds it, until it is dropped.
pub(crate) struct Turn(());

fn tickets() -> MutexGuard<'static, Tickets> {
    TICKETS.lock().unwrap_or_else(PoisonError::into_inner)
}

/// Waits for this call's turn: every call asked for before it has ended.
pub(crate) fn wait_for_turn() -> Turn {
    let mut t = tickets();
    let mine = t.next;
    t.next += 1;
    while t.serving != mine {
        t = TURN.wait(t).unwrap_or_else(PoisonError::into_inner);
    }
    Turn(())
}

impl Drop for Turn {
    fn drop(&mut self) {
        tickets().serving += 1;
        TURN.notify_all();
    }
}
