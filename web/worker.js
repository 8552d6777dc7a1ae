// The start-up code of one program in its Web Worker. The page names the
// program first, then sends each file dropped on its zone, to be converted or
// described as --info does; the WebAssembly instance, one per worker, does so
// and answers with messages (see common/os/platform_browser.cpp and
// entry/program_entry_browser.cpp). Runs inside converterWorker, after the
// module's code and CONVERTER_WASM, the module's bytes in base64.
var converter = createConverterModule({wasmBinary: bytesOfBase64(CONVERTER_WASM)});

function bytesOfBase64(text) {
    var binary = atob(text);
    var bytes = new Uint8Array(binary.length);
    for (var index = 0; index < binary.length; ++index) {
        bytes[index] = binary.charCodeAt(index);
    }
    return bytes;
}

// Reading a File is mostly waiting on the browser's other processes (in
// Chromium some ten milliseconds for an image). So while a request waits
// behind others, among the next few, its file's first mebibyte, which holds a
// whole image, is read, and the runs before it go on meanwhile. The platform
// layer takes the bytes from there (Module.droppedInput.head) and reads the
// File itself beyond them, when they could not be read, or when nothing was
// ahead of the request: then its run reads the file at once, which in Firefox
// is quicker than the reading that lets other work go on.
var HEAD_SIZE = 1 << 20;
var READ_AHEAD_REQUESTS = 3;
// Requests not yet run, oldest first, and whether one is running.
var waiting = [];
var running = false;

function readHead(request) {
    if (request.head === undefined) {
        request.head = request.file === undefined ? Promise.resolve(null)
            : (request.file.size <= HEAD_SIZE ? request.file : request.file.slice(0, HEAD_SIZE)).arrayBuffer()
                .then(null, function () { return null; });
    }
}

// An instance that failed to start or stopped halfway can't be trusted with
// the next file: the page is told, and starts another worker.
function giveUp(error) {
    postMessage({type: "broken", detail: String(error)});
    self.close();
}

function handle(module, request, head, startedAt) {
    if (request.type === "start") {
        if (!module.ccall("StartProgram", "number", ["string"], [request.program])) {
            throw new Error("no program is named " + request.program);
        }
    } else if (request.type === "language") {
        module.ccall("ChoosePageLanguage", null, ["string"], [request.language]);
    } else if (request.type === "convert" || request.type === "describe") {
        var name = request.file.name;
        var waitedMilliseconds = performance.now() - startedAt;
        module.droppedInput = {file: request.file, name: name, isFolder: request.isFolder, head: head || null};
        try {
            module.ccall(request.type === "convert" ? "RunDroppedFile" : "DescribeDroppedInput", "number",
                ["string"], [name]);
        } finally {
            module.droppedInput = null;
        }
        var run = module.run || {};
        postMessage({type: "done", milliseconds: performance.now() - startedAt, bytesRead: run.bytesRead,
                     readMilliseconds: run.readMilliseconds + waitedMilliseconds,
                     outputMilliseconds: run.outputMilliseconds});
    }
}

// Requests are run in the order they came, each once the module is ready
// and the first bytes read ahead for it, if any, are there.
function runNext() {
    if (running || waiting.length === 0) {
        return;
    }
    running = true;
    var request = waiting[0];
    var startedAt = performance.now();
    Promise.all([converter, request.head]).then(function (ready) {
        waiting.shift();
        try {
            handle(ready[0], request, ready[1], startedAt);
        } catch (error) {
            giveUp(error);
            return;
        }
        waiting.slice(1, READ_AHEAD_REQUESTS + 1).forEach(readHead);
        running = false;
        runNext();
    }, giveUp);
}

onmessage = function (event) {
    var request = event.data;
    if (waiting.length >= 1 && waiting.length <= READ_AHEAD_REQUESTS) {
        readHead(request);
    }
    waiting.push(request);
    runNext();
};
