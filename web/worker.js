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

// An instance that failed to start or stopped halfway can't be trusted with
// the next file: the page is told, and starts another worker.
function giveUp(error) {
    postMessage({type: "broken", detail: String(error)});
    self.close();
}

function handle(module, request) {
    if (request.type === "start") {
        if (!module.ccall("StartProgram", "number", ["string"], [request.program])) {
            throw new Error("no program is named " + request.program);
        }
    } else if (request.type === "convert" || request.type === "describe") {
        var name = request.file.name;
        module.droppedInput = {file: request.file, name: name, isFolder: request.isFolder};
        var start = performance.now();
        try {
            module.ccall(request.type === "convert" ? "RunDroppedFile" : "DescribeDroppedInput", "number",
                ["string"], [name]);
        } finally {
            module.droppedInput = null;
        }
        var run = module.run || {};
        postMessage({type: "done", milliseconds: performance.now() - start, bytesRead: run.bytesRead,
                     readMilliseconds: run.readMilliseconds, outputMilliseconds: run.outputMilliseconds});
    }
}

// Requests are taken in the order they came, each once the module is ready.
onmessage = function (event) {
    converter.then(function (module) {
        try {
            handle(module, event.data);
        } catch (error) {
            giveUp(error);
        }
    }, giveUp);
};
