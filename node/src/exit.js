// The main thread's exit while a call is inside the library: installed once when the
// package is loaded, it ends the process at once rather than waiting for that call.
'use strict';

const { inspect } = require('node:util');
const { isMainThread } = require('node:worker_threads');
const { native } = require('./native');
const { callsInside } = require('./flights');

// An exit while a call runs on another thread must neither wait for it nor pull the
// library from under it: Node's exit joins libuv's pool threads and the workers, which
// wait for the call (up to a whole transcription), and exit() would then run the C++
// library's static destructors while that thread may still be using them. So once the
// process's own 'exit' listeners have run, _exit ends it with the status as it stands,
// skipping those destructors; the other threads end with the process. What is lost is
// what Node's own process.exit() loses too: output that a full pipe has not yet taken
// (files and terminals are written synchronously). Without a call in flight the exit is
// Node's usual one.
// An uncaught exception emits 'exit' before Node prints it, so the error that ends the
// process is kept here and printed before _exit, in place of Node's report.
let fatalError = null;

function leaveAtOnce(code) {
    if (!isMainThread || !callsInside())
        return;
    const listeners = process.listeners('exit');
    try {
        for (const listener of listeners.slice(listeners.indexOf(leaveAtOnce) + 1))
            listener.call(process, code);
    } catch (err) {
        console.error(err);
    }
    if (fatalError)
        process.stderr.write(`${inspect(fatalError.error)}\n\nNode.js ${process.version}\n`);
    const status = Number(process.exitCode ?? code);
    native.exitAtOnce(Number.isInteger(status) ? status : 1);
}
if (isMainThread) {
    process.on('exit', leaveAtOnce);
    process.on('uncaughtExceptionMonitor', (error) => {
        if (process.listenerCount('uncaughtException') === 0)
            fatalError = { error };
    });
}

