// One drop zone per program. Each zone's program runs in a Web Worker of its
// own, so that a long conversion holds up neither the page nor the other
// zone. The page asks for nothing once loaded: the worker's code and the
// WebAssembly come in converters.js, and each output is a download made here.
// Every file of a drop or a choice is converted in turn and gets a line of
// its own; several images come as one zip, a single download, which browsers
// let through without asking (several downloads at once they may hold back).
// A file that holds several disks gives an image of each: alone, each is a
// download of its own; in a batch, each is a member of the zip.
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

    // The bytes of a blob compressed as a zip member's (raw deflate) by the
    // browser's own CompressionStream; null where the browser has none.
    function deflated(blob) {
        if (typeof CompressionStream !== "function") {
            return Promise.resolve(null);
        }
        try {
            return new Response(blob.stream().pipeThrough(new CompressionStream("deflate-raw"))).blob()
                .then(null, function () { return null; });
        } catch (error) {
            return Promise.resolve(null);
        }
    }

    // A zip of the images, their names in UTF-8, each with the CRC-32 the
    // worker computed while writing it; each member deflated where that makes
    // it smaller (a part-empty disk shrinks to a fraction), else stored.
    function makeZip(entries) {
        return Promise.all(entries.map(function (entry) { return deflated(entry.blob); })).then(function (packed) {
            return zipOf(entries.map(function (entry, index) {
                var smaller = packed[index] !== null && packed[index].size < entry.blob.size;
                return {name: entry.name, crc32: entry.crc32, size: entry.blob.size,
                        data: smaller ? packed[index] : entry.blob, method: smaller ? 8 : 0};
            }));
        });
    }

    function zipOf(entries) {
        var encoder = new TextEncoder();
        var now = new Date();
        var time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
        var date = ((now.getFullYear() - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
        var UTF8_NAMES = 0x0800;
        var parts = [];
        var directory = [];
        var offset = 0;
        entries.forEach(function (entry) {
            var name = encoder.encode(entry.name);
            var size = entry.size;
            var stored = entry.data.size;
            var local = new DataView(new ArrayBuffer(30));
            var record = new DataView(new ArrayBuffer(46));
            // The two headers share their fields from the version needed on.
            [[local, 0x04034b50, 6], [record, 0x02014b50, 8]].forEach(function (header) {
                var view = header[0];
                var at = header[2];
                view.setUint32(0, header[1], true);
                view.setUint16(at - 2, 20, true);  // version needed: 2.0
                view.setUint16(at, UTF8_NAMES, true);
                view.setUint16(at + 2, entry.method, true);  // 0 stored, 8 deflated
                view.setUint16(at + 4, time, true);
                view.setUint16(at + 6, date, true);
                view.setUint32(at + 8, entry.crc32, true);
                view.setUint32(at + 12, stored, true);
                view.setUint32(at + 16, size, true);
                view.setUint16(at + 20, name.length, true);
            });
            record.setUint16(4, 20, true);  // made by: version 2.0, attributes of MS-DOS
            record.setUint32(42, offset, true);
            parts.push(local, name, entry.data);
            directory.push(record, name);
            offset += 30 + name.length + stored;
        });
        var directorySize = directory.reduce(function (sum, part) { return sum + part.byteLength; }, 0);
        var end = new DataView(new ArrayBuffer(22));
        end.setUint32(0, 0x06054b50, true);
        end.setUint16(8, entries.length, true);
        end.setUint16(10, entries.length, true);
        end.setUint32(12, directorySize, true);
        end.setUint32(16, offset, true);
        return new Blob(parts.concat(directory, [end]), {type: "application/zip"});
    }

    // A name not yet in the zip, blind to case as many file systems are:
    // a.p31 and a.P31 both give a.D88, the second goes in as a (2).D88.
    function uniqueName(name, taken) {
        var dot = name.lastIndexOf(".");
        var stem = dot > 0 ? name.slice(0, dot) : name;
        var extension = dot > 0 ? name.slice(dot) : "";
        var candidate = name;
        for (var number = 2; taken.has(candidate.toLowerCase()); ++number) {
            candidate = stem + " (" + number + ")" + extension;
        }
        taken.add(candidate.toLowerCase());
        return candidate;
    }

    function element(tag, className, text) {
        var made = document.createElement(tag);
        made.className = className;
        if (text !== undefined) {
            made.textContent = text;
        }
        return made;
    }

    function setUpZone(zone) {
        var program = zone.dataset.program;
        // The caption the program's messages carry.
        var caption = zone.querySelector(".caption").textContent;
        var chooser = zone.querySelector("input[type=file]");
        var progress = zone.querySelector(".progress");
        var progressBar = progress.querySelector("progress");
        var progressText = progress.querySelector("span");
        var summary = zone.querySelector(".summary");
        var list = zone.querySelector(".files");
        var worker = null;
        var workerStarted = false;
        // What the program says of itself once its worker has started.
        var describe;
        var described = new Promise(function (resolve) { describe = resolve; });
        // Requests sent to the worker and not yet done with, oldest first:
        // each converts or describes the file of one line.
        var requests = [];
        // Drops and choices not yet finished, oldest first.
        var batches = [];
        var progressTimer = null;

        function show(target, kind, text) {
            target.classList.remove("success", "warning", "failure");
            if (kind) {
                target.classList.add(kind);
            }
            target.textContent = text;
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

        function send(request) {
            request.sentAt = performance.now();
            requests.push(request);
            worker.postMessage({type: request.kind, file: request.line.file, isFolder: request.line.isFolder});
            updateProgress();
        }

        function progressLabel(read) {
            var line = requests[0].line;
            var batch = line.batch;
            var label = requests[0].kind === "describe" ? "Reading " + line.file.name
                : batch.lines.length > 1 ? "File " + (batch.done + 1) + " of " + batch.lines.length + ": " + line.file.name
                : "Converting " + line.file.name;
            return label + (read === undefined ? "…" : ": " + (read / MEBIBYTE).toFixed(1) + " MiB read…");
        }

        function updateProgress() {
            var busy = requests.length > 0;
            zone.setAttribute("aria-busy", busy ? "true" : "false");
            if (!busy) {
                clearTimeout(progressTimer);
                progressTimer = null;
                progress.hidden = true;
                return;
            }
            // The bar counts the files of the drop under way; a single file
            // shows only that work goes on.
            var batch = requests[0].line.batch;
            if (batch.lines.length > 1 && requests[0].kind === "convert") {
                progressBar.max = batch.lines.length;
                progressBar.value = batch.done;
            } else {
                progressBar.removeAttribute("value");
            }
            if (!progress.hidden) {
                progressText.textContent = progressLabel();
            } else if (progressTimer === null) {
                progressTimer = setTimeout(function () {
                    progressTimer = null;
                    if (requests.length > 0) {
                        progress.hidden = false;
                        progressText.textContent = progressLabel();
                    }
                }, PROGRESS_DELAY_MS);
            }
        }

        function addLine(batch, file, isFolder) {
            var line = {batch: batch, file: file, isFolder: isFolder, outputs: [], notices: [], kind: null};
            line.item = element("li", "file");
            if (file !== null) {
                line.item.append(element("p", "name", file.name));
            }
            line.message = element("p", "message");
            line.item.append(line.message);
            list.append(line.item);
            batch.lines.push(line);
            batch.shown.push(line);
            return line;
        }

        // A file not converted goes up, after the batch's other refused
        // files, where it is seen without scrolling past the images made.
        function moveRefusedUp(line) {
            var batch = line.batch;
            if (batch.lines.length < 2) {
                return;
            }
            batch.shown.splice(batch.shown.indexOf(line), 1);
            batch.shown.splice(batch.refused, 0, line);
            batch.refused += 1;
            if (batch.refused < batch.shown.length) {
                list.insertBefore(line.item, batch.shown[batch.refused].item);
            }
        }

        // The lines after a message: a note, or a warning where the
        // message warns of damage or doubtful input.
        function addNotice(line, text) {
            if (line.notice === undefined) {
                line.notice = element("p", line.kind === "warning" ? "notice warning" : "notice");
                line.message.after(line.notice);
            }
            line.notices.push(text);
            line.notice.textContent = line.notices.join("\n");
        }

        // What the image holds, as --info prints it, read when first asked for.
        function offerDescription(line) {
            var details = element("details", "inside");
            var heading = element("summary", "", "What's inside");
            // Its lines wrap at the zone's edge, between words where they can.
            line.description = element("pre", "description");
            details.append(heading, line.description);
            details.addEventListener("toggle", function () {
                if (details.open && !line.describing) {
                    line.describing = true;
                    line.description.textContent = "Reading…";
                    if (worker !== null) {
                        send({kind: "describe", line: line});
                    }
                }
            });
            line.item.append(details);
        }

        // Where the image went, under its message and notice.
        function noteSaved(line, text) {
            (line.notice || line.message).after(element("p", "saved", text));
        }

        // The zone's live region. What one file's line already shows is
        // only announced, not shown twice.
        function say(text, shownOnLine) {
            summary.classList.toggle("announced-only", shownOnLine === true);
            summary.textContent = text;
        }

        // "a", "a and b", "a, b and c".
        function listOf(names) {
            return names.length < 2 ? names.join("") : names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
        }

        // Once every file of a drop is done: its images are downloaded, those
        // of one file each as itself (as they came), one image alone as
        // itself, several in one zip, and the zone says what came.
        function finishBatch(batch, outputExtension) {
            var lines = batch.lines.filter(function (line) { return line.outputs.length > 0; });
            var refusedNames = batch.shown.filter(function (line) { return line.outputs.length === 0; })
                .map(function (line) { return line.file.name; });
            var images = lines.reduce(function (count, line) { return count + line.outputs.length; }, 0);
            var saved;
            var downloaded = Promise.resolve();
            if (images > 0 && (batch.lines.length === 1 || images === 1)) {
                saved = listOf(lines[0].outputs.map(function (output) { return output.name; }));
                if (batch.lines.length > 1) {
                    download(lines[0].outputs[0].blob, lines[0].outputs[0].name);
                    batch.downloads += 1;
                }
                noteSaved(lines[0], "Downloaded as " + saved + ".");
            } else if (images > 1) {
                saved = outputExtension.slice(1) + " images.zip";
                var taken = new Set();
                var entries = [];
                lines.forEach(function (line) {
                    var names = line.outputs.map(function (output) {
                        var name = uniqueName(output.name, taken);
                        entries.push({name: name, blob: output.blob, crc32: output.crc32});
                        return name;
                    });
                    noteSaved(line, "In " + saved + " as " + listOf(names) + ".");
                });
                var zipName = saved;
                downloaded = makeZip(entries).then(function (zip) {
                    download(zip, zipName);
                    batch.downloads += 1;
                });
            }
            lines.forEach(function (line) {
                line.outputs = line.outputs.map(function (output) { return {name: output.name}; });
            });
            if (batch.lines.length === 1) {
                var only = batch.lines[0];
                say([only.message.textContent].concat(only.notices).join(" "), true);
            } else {
                say(caption + ": " + batch.lines.length + " files: " +
                    (images === 0 ? "no image created" : images + (images === 1 ? " image" : " images") +
                     " created, downloaded as " + saved) +
                    (refusedNames.length > 0 ? "; " + refusedNames.length + " not converted: " + refusedNames.join(", ") + "." : "."));
            }
            downloaded.then(function () {
                performance.measure(program + " batch", {start: batch.startedAt, end: performance.now(),
                    detail: {files: batch.lines.length, images: images, download: saved || null, downloads: batch.downloads}});
            });
        }

        function finishDoneBatches() {
            while (batches.length > 0 && batches[0].done === batches[0].lines.length) {
                var batch = batches.shift();
                described.then(function (description) { finishBatch(batch, description.outputExtension); });
            }
        }

        function answer(reply) {
            var request = requests[0];
            switch (reply.type) {
            case "ready":
                workerStarted = true;
                describe(reply);
                zone.dataset.ready = "true";
                performance.mark(program + " ready");
                break;
            case "progress":
                if (request !== undefined && !progress.hidden) {
                    progressText.textContent = progressLabel(reply.read);
                }
                break;
            case "output":
                request.line.outputs.push({name: reply.name, blob: reply.blob, crc32: reply.crc32});
                // One file alone comes at once, as the program writes it:
                // each of its images a download of its own.
                if (request.line.batch.lines.length === 1) {
                    download(reply.blob, reply.name);
                    request.line.batch.downloads += 1;
                }
                break;
            case "success":
            case "warning":
            case "failure":
                if (request.kind === "convert") {
                    request.line.kind = reply.type;
                    show(request.line.message, reply.type, reply.caption + ": " + reply.text);
                    if (reply.type === "failure") {
                        moveRefusedUp(request.line);
                    } else {
                        offerDescription(request.line);
                    }
                } else {
                    request.line.description.textContent = reply.caption + ": " + reply.text;
                }
                break;
            case "notice":
                addNotice(request.line, reply.text);
                break;
            case "description":
                if (reply.status === 0) {
                    request.line.description.textContent = reply.text;
                }
                break;
            case "done":
                requests.shift();
                if (request.kind === "convert") {
                    var line = request.line;
                    line.batch.done += 1;
                    performance.measure(program + " conversion", {end: performance.now(), duration: reply.milliseconds,
                        detail: {file: line.file.name, bytesRead: reply.bytesRead, readMilliseconds: reply.readMilliseconds,
                                 outputMilliseconds: reply.outputMilliseconds}});
                    performance.measure(program + " drop to outcome", {start: request.sentAt, end: performance.now()});
                    finishDoneBatches();
                } else {
                    performance.measure(program + " description", {start: request.sentAt, end: performance.now()});
                }
                updateProgress();
                break;
            case "broken":
                // The file under way is lost; the files after it are sent
                // again, to a new worker where the old one had started (one
                // that never started would only fail again).
                worker.terminate();
                var lost = requests;
                requests = [];
                var restart = workerStarted;
                lost.forEach(function (each, index) {
                    var text = index === 0 && restart ? "the conversion stopped unexpectedly; nothing was downloaded."
                        : restart ? null : "this browser can't run the converter.";
                    if (text !== null) {
                        var target = each.kind === "convert" ? each.line.message : each.line.description;
                        show(target, "failure", caption + ": " + text);
                        if (each.kind === "convert") {
                            each.line.batch.done += 1;
                            moveRefusedUp(each.line);
                        }
                    }
                });
                if (restart) {
                    startWorker();
                    lost.slice(1).forEach(send);
                } else {
                    worker = null;
                    say(caption + ": this browser can't run the converter.");
                }
                finishDoneBatches();
                updateProgress();
                break;
            }
        }

        // Each file is converted in turn and gets its line. A drop made while
        // another is converted waits its turn, and the lines of finished
        // drops make way for it.
        function convertAll(files, folders) {
            if (worker === null) {
                return;  // the message that it can't run stays
            }
            if (batches.length === 0) {
                list.textContent = "";
                say("");
            }
            // lines in the order given, shown in the order of the zone: the
            // refused ones first.
            var batch = {lines: [], shown: [], refused: 0, done: 0, downloads: 0, startedAt: performance.now()};
            batches.push(batch);
            files.forEach(function (file, index) {
                send({kind: "convert", line: addLine(batch, file, folders[index] === true)});
            });
        }

        // A drop that holds no file (text, a link) is refused as a file of
        // another kind would be.
        function refuseNoFile() {
            described.then(function (description) {
                if (batches.length === 0) {
                    list.textContent = "";
                }
                var text = description.caption + ": " + description.wrongExtensionText;
                show(addLine({lines: [], shown: [], refused: 0}, null, false).message, "failure", text);
                say(text, true);
            });
        }

        zone.querySelector("button").addEventListener("click", function () { chooser.click(); });
        chooser.addEventListener("change", function () {
            var files = Array.prototype.slice.call(chooser.files);
            if (files.length > 0) {
                convertAll(files, []);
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
            var files = Array.prototype.slice.call(event.dataTransfer.files);
            if (files.length === 0) {
                refuseNoFile();
                return;
            }
            // A folder goes to the program as its name, which it refuses as
            // it would a folder's path. The items that are files come in the
            // order of the files.
            var folders = Array.prototype.filter.call(event.dataTransfer.items || [],
                function (item) { return item.kind === "file"; }).map(function (item) {
                var entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
                return entry !== null && entry.isDirectory;
            });
            convertAll(files, folders);
        });

        startWorker();
    }
})();
