// The calls into the library, blocking or on libuv's pool, counted in a counter that every
// thread's instance of the package can read, so that an exit knows whether one runs.
'use strict';

const { isMainThread, getEnvironmentData, setEnvironmentData } = require('node:worker_threads');

// How many calls are inside the library, so that the main thread's exit knows whether one
// is still running in any thread. Workers started after an instance was loaded inherit its
// counter through the environment data; an instance that starts a counter of its own tells
// the main thread's instance of it over a channel, and answers it when that instance comes
// later and asks.
const FLIGHTS_KEY = 'quillon:calls-inside-the-library';
let flights = getEnvironmentData(FLIGHTS_KEY);
const ownCounter = !(flights instanceof Int32Array);
if (ownCounter) {
    flights = new Int32Array(new SharedArrayBuffer(4));
    setEnvironmentData(FLIGHTS_KEY, flights);
}
const counters = [flights];
const channel = new BroadcastChannel(FLIGHTS_KEY);
channel.unref();
if (isMainThread) {
    channel.onmessage = ({ data }) => {
        if (data instanceof Int32Array)
            counters.push(data);
    };
    channel.postMessage('ask');
} else if (ownCounter) {
    channel.onmessage = ({ data }) => {
        if (data === 'ask')
            channel.postMessage(flights);
    };
    channel.postMessage(flights);
}

function callsInside() {
    return counters.some((counter) => Atomics.load(counter, 0) > 0);
}

function callSync(fn, ...args) {
    Atomics.add(flights, 0, 1);
    try {
        return fn(...args);
    } finally {
        Atomics.sub(flights, 0, 1);
    }
}

// koffi runs the call on a thread of libuv's pool and calls back on this thread. It passes
// a typed array's memory without a reference to it, so the callback holds the arguments
// until the call has returned, lest the collector free samples the library is reading.
function callAsync(fn, ...args) {
    return new Promise((resolve, reject) => {
        Atomics.add(flights, 0, 1);
        try {
            fn.async(...args, (err, result) => {
                Atomics.sub(flights, 0, 1);
                args.length = 0;
                if (err)
                    reject(err);
                else
                    resolve(result);
            });
        } catch (err) {
            Atomics.sub(flights, 0, 1);
            reject(err);
        }
    });
}

module.exports = { callSync, callAsync, callsInside };
