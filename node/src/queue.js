// The per-instance queue that sends the library one call at a time, and the signals that
// take back calls still waiting in it.
'use strict';

// Every package instance (the main thread's and each worker's) sends the library one
// call at a time: the library runs one transcription at a time anyway, and a call waiting
// in it would hold one of libuv's few pool threads that file and DNS work need. The rest
// wait here, in the order they were made, where a signal can still take them back.
const waiting = [];
let busy = false;

// The waiting calls of each signal, under one listener per signal: a host that gives many
// calls one signal (to cancel them all) would otherwise pile a listener per call onto it,
// and Node warns of a leak past ten. The entry lives as long as the signal does.
const waitingBySignal = new WeakMap();

function abortWaiting(signal) {
    const jobs = waitingBySignal.get(signal);
    for (const job of jobs) {
        waiting.splice(waiting.indexOf(job), 1);
        job.reject(signal.reason);
    }
    jobs.clear();
}

function watch(job) {
    let jobs = waitingBySignal.get(job.signal);
    if (!jobs) {
        jobs = new Set();
        waitingBySignal.set(job.signal, jobs);
        job.signal.addEventListener('abort', () => abortWaiting(job.signal), { once: true });
    }
    jobs.add(job);
}

function unwatch(job) {
    waitingBySignal.get(job.signal).delete(job);
}

function enqueue(signal, work) {
    return new Promise((resolve, reject) => {
        if (signal?.aborted) {
            reject(signal.reason);
            return;
        }
        const job = { work, resolve, reject, signal };
        if (signal)
            watch(job);
        waiting.push(job);
        startNext();
    });
}

function startNext() {
    if (busy || waiting.length === 0)
        return;
    const job = waiting.shift();
    if (job.signal)
        unwatch(job);
    busy = true;
    let done;
    try {
        done = Promise.resolve(job.work());
    } catch (err) {
        done = Promise.reject(err);
    }
    done.then(job.resolve, job.reject).finally(() => {
        busy = false;
        startNext();
    });
}

module.exports = { enqueue };
