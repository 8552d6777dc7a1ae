// One drop zone per program. Each zone's program runs in a Web Worker of its
// own, so that a long conversion holds up neither the page nor the other
// zone. The page asks for nothing once loaded: the worker's code and the
// WebAssembly come in converters.js, and each output is a download made here.
"use strict";

(function () {
    // converters.js holds the worker's whole code as one function; a worker
    // started from its text works from a web server and from a folder alike.
    var workerUrl = URL.createObjectURL(
        new Blob(["(" + converterWorker.toString() + ")();"], {type: "text/javascript"}));
    // A conversion that takes longer than this shows its progress.
    var PROGRESS_DELAY_MS = 300;
    var MEBIBYTE = 1024 * 1024;

    // Outside the zones a drop would make the browser open the file in place
    // of the page.
    function refuseDrop(event) {
        event.preventDefault();
        event.dataTransfer.dropEffect = "none";
    }
    document.addEventListener("dragover", refuseDrop);
    document.addEventListener("drop", refuseDrop);

    document.querySelectorAll(".zone").forEach(setUpZone);

    function download(blob, name) {
        var url = URL.createObjectURL(blob);
        var link = document.createElement("a");
        link.href = url;
        link.download = name;
        link.hidden = true;
        document.body.appendChild(link);
        link.click();
        link.remove();
        // Given time for the download to take the bytes before they go.
        setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
    }

    function setUpZone(zone) {
        var program = zone.dataset.program;
        var caption = zone.querySelector("h2").textContent;
        var chooser = zone.querySelector("input[type=file]");
        var progress = zone.querySelector(".progress");
        var progressText = progress.querySelector("span");
        var message = zone.querySelector(".message");
        var notice = zone.querySelector(".notice");
        var worker = null;
        var workerStarted = false;
        // What the program says of itself once its worker has started.
        var describe;
        var described = new Promise(function (resolve) { describe = resolve; });
        // Files sent to the worker and not yet done with, oldest first.
        var running = [];
        var progressTimer = null;

        function show(element, kind, text) {
            element.classList.remove("success", "failure");
            if (kind) {
                element.classList.add(kind);
            }
            element.textContent = text;
        }

        function startWorker() {
            workerStarted = false;
            worker = new Worker(workerUrl, {name: program});
            worker.onmessage = function (event) { answer(event.data); };
            worker.onerror = function (event) {
                event.preventDefault();
                answer({type: "broken", detail: event.message});
            };
            worker.postMessage({type: "start", program: program});
        }

        function updateProgress() {
            var busy = running.length > 0;
            zone.setAttribute("aria-busy", busy ? "true" : "false");
            if (!busy) {
                clearTimeout(progressTimer);
                progressTimer = null;
                progress.hidden = true;
            } else if (progressTimer === null) {
                progressTimer = setTimeout(function () {
                    progress.hidden = false;
                    progressText.textContent = "Converting " + running[0].name + "…";
                }, PROGRESS_DELAY_MS);
            }
        }

        function answer(reply) {
            switch (reply.type) {
            case "ready":
                workerStarted = true;
                describe(reply);
                zone.dataset.ready = "true";
                performance.mark(program + " ready");
                break;
            case "progress":
                if (running.length === 0) {
                    break;
                }
                progressText.textContent = "Converting " + running[0].name + ": " +
                    (reply.read / MEBIBYTE).toFixed(1) + " MiB read…";
                break;
            case "output":
                download(reply.blob, reply.name);
                break;
            case "success":
            case "failure":
                show(message, reply.type, reply.caption + ": " + reply.text);
                break;
            case "notice":
                show(notice, "", reply.text);
                break;
            case "done":
                var file = running.shift();
                performance.measure(program + " conversion", {end: performance.now(), duration: reply.milliseconds,
                    detail: {file: file.name, bytesRead: reply.bytesRead, readMilliseconds: reply.readMilliseconds,
                             outputMilliseconds: reply.outputMilliseconds}});
                performance.measure(program + " drop to outcome", {start: file.sentAt, end: performance.now()});
                clearTimeout(progressTimer);
                progressTimer = null;
                progress.hidden = true;
                updateProgress();
                break;
            case "broken":
                // Whatever was under way is lost. A worker that had started is
                // replaced for the next file; one that never started would
                // only fail again.
                worker.terminate();
                running = [];
                updateProgress();
                if (workerStarted) {
                    show(message, "failure", caption + ": the conversion stopped unexpectedly; nothing was downloaded.");
                    startWorker();
                } else {
                    worker = null;
                    show(message, "failure", caption + ": this browser can't run the converter.");
                }
                break;
            }
        }

        function convert(file, isFolder) {
            if (worker === null) {
                return;  // the message that it can't run stays
            }
            show(message, "", "");
            show(notice, "", "");
            running.push({name: file.name, sentAt: performance.now()});
            updateProgress();
            worker.postMessage({type: "convert", file: file, isFolder: isFolder});
        }

        // A drop that holds no file (text, a link) is refused as a file of
        // another kind would be.
        function refuseNoFile() {
            described.then(function (description) {
                show(message, "failure", description.caption + ": " + description.wrongExtensionText);
                show(notice, "", "");
            });
        }

        zone.querySelector("button").addEventListener("click", function () { chooser.click(); });
        chooser.addEventListener("change", function () {
            if (chooser.files.length > 0) {
                convert(chooser.files[0], false);
            }
            chooser.value = "";
        });

        zone.addEventListener("dragover", function (event) {
            event.preventDefault();
            event.stopPropagation();
            event.dataTransfer.dropEffect = "copy";
            zone.classList.add("dragging");
        });
        zone.addEventListener("dragleave", function (event) {
            if (!zone.contains(event.relatedTarget)) {
                zone.classList.remove("dragging");
            }
        });
        zone.addEventListener("drop", function (event) {
            event.preventDefault();
            event.stopPropagation();
            zone.classList.remove("dragging");
            var files = event.dataTransfer.files;
            if (files.length === 0) {
                refuseNoFile();
                return;
            }
            // Only the first of several files is converted, as the programs
            // do with their first argument. A folder goes to the program as
            // its name, which it refuses as it would a folder's path.
            var items = Array.prototype.filter.call(event.dataTransfer.items || [],
                function (item) { return item.kind === "file"; });
            var entry = items.length > 0 && items[0].webkitGetAsEntry ? items[0].webkitGetAsEntry() : null;
            convert(files[0], entry !== null && entry.isDirectory);
        });

        startWorker();
    }
})();
