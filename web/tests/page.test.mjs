// The page in Debian's Chromium or Firefox ESR (WEB_BROWSER) against the Linux
// programs: the same outputs byte for byte under the same names, the same
// messages and notices, every file of a drop or a choice on its own line and
// several images in one zip, what's inside as --info says it, refusals that
// download nothing and leave the zone working, bounded memory on a 2 GiB
// file, a page that stays responsive on a hostile one and during a batch, no
// request once loaded, the page opened from a folder, and no accessibility
// violation.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
    ARTIFACTS, BROWSER, IS_CHROMIUM, PAGE_FOLDER, PROGRAMS, ROOT, choose, convert, drop, dropHeldFile, holdFile,
    launchBrowser, makeFixtures, openDescriptions, openPage, pickWithChooser, programDescription, programOutcome,
    rendererMemoryGrowth, scratchFolder, startServer, zoneSelector,
} from "./harness.mjs";

const fixtures = scratchFolder("web-fixtures");
const at = (...names) => path.join(fixtures, ...names);
// Files for each program, named as a user would have them.
const cases = {velquor: [], orvenel: []};
let browser;
let server;

function addCase(program, name, source) {
    fs.copyFileSync(source, at("cases", name));
    cases[program].push(at("cases", name));
    return at("cases", name);
}

before(async () => {
    makeFixtures(["regular", fixtures]);
    makeFixtures(["seeds", at("seeds-d88"), at("seeds-p31")]);
    makeFixtures(["worst", at("worst"), "1"]);
    const sample = spawnSync("bash", [path.join(ROOT, "scripts/make_sample_p31.sh"), at("SAMPLE.P31")]);
    assert.equal(sample.status, 0);
    fs.mkdirSync(at("cases"));

    addCase("velquor", "DISK.P31", at("DISK.P31"));
    addCase("velquor", "SAMPLE.P31", at("SAMPLE.P31"));
    addCase("velquor", "whole.p31", at("seeds-p31", "whole"));
    addCase("velquor", "Short.P31", at("seeds-p31", "short"));
    addCase("velquor", "EMPTY.P31", at("seeds-p31", "empty"));
    addCase("velquor", "ディスク №1 – Ünïcode.p31", at("SAMPLE.P31"));

    addCase("orvenel", "REGULAR-2D.D88", at("REGULAR-2D.D88"));
    addCase("orvenel", "REGULAR-2DD.D88", at("REGULAR-2DD.D88"));
    for (const name of fs.readdirSync(at("seeds-d88")).sort()) {
        addCase("orvenel", name + ".D88", at("seeds-d88", name));
    }
    for (const name of fs.readdirSync(at("worst")).sort()) {
        addCase("orvenel", "1MiB-" + name, at("worst", name));
    }
    // What velquor made of the sample comes back through orvenel.
    fs.writeFileSync(at("SAMPLE.D88"), programOutcome("velquor", at("SAMPLE.P31")).output);
    addCase("orvenel", "SAMPLE.D88", at("SAMPLE.D88"));
    addCase("orvenel", "ゲーム.d88", at("SAMPLE.D88"));
    fs.writeFileSync(at("TOO-SHORT.D88"), fs.readFileSync(at("SAMPLE.D88")).subarray(0, 600));
    addCase("orvenel", "TOO-SHORT.D88", at("TOO-SHORT.D88"));
    fs.writeFileSync(at("EMPTY.D88"), "");
    addCase("orvenel", "EMPTY.D88", at("EMPTY.D88"));

    server = await startServer(PAGE_FOLDER);
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
    fs.rmSync(fixtures, {recursive: true, force: true});
});

// The zone said what the program says, and downloaded what it writes (or
// nothing): each image of a file of several disks a download of its own.
function assertAsTheProgram(result, expected, label) {
    assert.equal(result.lines.length, 1, label);
    assert.equal(result.message, expected.line, label);
    assert.deepEqual(result.downloads.map((each) => each.name), expected.outputs.map((each) => each.name), label);
    expected.outputs.forEach((output, index) =>
        assert.ok(result.downloads[index].bytes.equals(output.bytes), `${label}: ${output.name} differs`));
    assert.equal(result.notice, expected.notice, label);
}

// After a refusal, the next drop converts and its download is the only one
// since the refusal: nothing that went before left the zone broken or downloaded.
async function assertNextDropConverts(session, program, label, downloadsBeforeRefusal) {
    const file = cases[program][0];
    const result = await convert(session, program, drop(session, program, [file]));
    assertAsTheProgram(result, programOutcome(program, file), `${label}, then ${path.basename(file)}`);
    assert.equal(session.downloaded, downloadsBeforeRefusal + 1, `${label} downloaded something`);
}

// The members of a zip, in order, as Python's zipfile reads them (it checks
// each member's CRC-32 too), and how each is kept (0 stored, 8 deflated);
// Info-ZIP's unzip -t must find the zip whole as well.
function unzip(bytes) {
    const folder = scratchFolder("zip");
    fs.writeFileSync(path.join(folder, "images.zip"), bytes);
    const run = spawnSync("python3", ["-c", `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    assert archive.testzip() is None
    json.dump([[info.filename, archive.read(info).hex(), info.compress_type] for info in archive.infolist()], sys.stdout)
`, path.join(folder, "images.zip")], {encoding: "utf8", maxBuffer: 1 << 28});
    const tested = spawnSync("unzip", ["-tq", path.join(folder, "images.zip")], {encoding: "utf8"});
    fs.rmSync(folder, {recursive: true, force: true});
    assert.equal(run.status, 0, run.stderr);
    assert.equal(tested.status, 0, tested.stdout + tested.stderr);
    return JSON.parse(run.stdout).map(([name, hex, method]) => ({name, bytes: Buffer.from(hex, "hex"), method}));
}

// Each file of a batch has its line saying what the program says of it, the
// files not converted first, then the others, each set in the order given;
// the summary names the files not converted. The images made come in one zip
// (or alone, when only one was made), each under the program's name for it,
// or with a number where an earlier image of the zip took that name (blind to
// case).
function assertBatchAsTheProgram(result, program, files, label) {
    const expected = files.map((file) => programOutcome(program, file));
    const indexes = files.map((_, index) => index);
    const refused = indexes.filter((index) => expected[index].output === null);
    const order = [...refused, ...indexes.filter((index) => expected[index].output !== null)];
    assert.deepEqual(result.lines.map((line) => line.name), order.map((index) => path.basename(files[index])), label);
    result.lines.forEach((line, position) => {
        const index = order[position];
        const name = path.basename(files[index]);
        assert.equal(line.message, expected[index].line, `${label}: ${name}`);
        assert.equal(line.notice, expected[index].notice, `${label}: ${name}`);
        assert.equal(line.canOpen, expected[index].output !== null, `${label}: ${name} offers what's inside`);
    });
    const caption = expected[0].line.split(": ")[0];
    assert.ok(result.summary.startsWith(`${caption}: ${files.length} files: `), `${label}: ${result.summary}`);
    if (refused.length > 0) {
        const names = refused.map((index) => path.basename(files[index])).join(", ");
        assert.ok(result.summary.endsWith(`; ${refused.length} not converted: ${names}.`), `${label}: ${result.summary}`);
    } else {
        assert.doesNotMatch(result.summary, /not converted/, label);
    }
    // Every image made, in the order of the lines, a file's disks in order.
    const made = order.flatMap((index) => expected[index].outputs);
    const taken = new Set();
    const names = made.map((output) => {
        const dot = output.name.lastIndexOf(".");
        let name = output.name;
        for (let number = 2; taken.has(name.toLowerCase()); ++number) {
            name = `${output.name.slice(0, dot)} (${number})${output.name.slice(dot)}`;
        }
        taken.add(name.toLowerCase());
        return name;
    });
    if (made.length === 0) {
        assert.equal(result.downloads.length, 0, label);
        return;
    }
    assert.equal(result.downloads.length, 1, `${label}: ${result.downloads.map((each) => each.name)}`);
    if (made.length === 1) {
        assert.equal(result.download.name, made[0].name, label);
        assert.ok(result.download.bytes.equals(made[0].bytes), `${label}: the output differs`);
        return;
    }
    const extension = program === "velquor" ? "D88" : "P31";
    assert.equal(result.download.name, `${extension} images.zip`, label);
    const members = unzip(result.download.bytes);
    assert.deepEqual(members.map((member) => member.name), names, label);
    members.forEach((member, index) => assert.ok(member.bytes.equals(made[index].bytes), `${label}: ${member.name} differs`));
    // Each image's line names its images as the zip holds them.
    const savedLines = result.lines.filter((line) => line.saved !== null);
    let next = 0;
    const expectedSaved = order.filter((index) => expected[index].outputs.length > 0).map((index) => {
        const own = names.slice(next, next + expected[index].outputs.length);
        next += own.length;
        const listed = own.length < 2 ? own.join("") : `${own.slice(0, -1).join(", ")} and ${own.at(-1)}`;
        return `In ${extension} images.zip as ${listed}.`;
    });
    assert.deepEqual(savedLines.map((line) => line.saved), expectedSaved, label);
}

describe("the page", () => {
    let session;
    before(async () => { session = await openPage(browser, server.url); });
    after(async () => {
        assert.deepEqual(session.errors, []);
        await session.close();
    });

    test("each zone is headed with its program's name, shows the caption its messages carry, and has a named button", async () => {
        const {page} = session;
        for (const program of PROGRAMS) {
            const caption = programOutcome(program, cases[program][0]).line.split(":")[0];
            const zone = await page.$eval(zoneSelector(program), (element) => ({
                heading: element.querySelector("h2").textContent,
                caption: element.querySelector(".caption").textContent,
                label: document.getElementById(element.getAttribute("aria-labelledby")).textContent,
                buttons: [...element.querySelectorAll("button")].map((button) => button.textContent),
                chooserTakesSeveral: element.querySelector("input[type=file]").multiple,
                statuses: element.querySelectorAll("[role=status]").length,
            }));
            const name = program[0].toUpperCase() + program.slice(1);
            const [from, to] = program === "velquor" ? ["P31", "D88"] : ["D88", "P31"];
            assert.equal(zone.heading, `${name}: ${from} to ${to}`);
            assert.equal(zone.label, zone.heading);
            assert.equal(zone.caption, caption);
            const extension = program === "velquor" ? ".P31" : ".D88";
            assert.deepEqual(zone.buttons, [`Choose ${extension} files`]);
            assert.ok(zone.chooserTakesSeveral);
            assert.equal(zone.statuses, 1);
        }
        assert.match(await page.$eval('meta[http-equiv="Content-Security-Policy"]', (meta) => meta.content),
            /^default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src blob:;/);
    });

    test("the keyboard reaches each button, which opens the file chooser", async () => {
        const {page} = session;
        for (const program of PROGRAMS) {
            let focused = false;
            for (let presses = 0; presses < 10 && !focused; ++presses) {
                await page.keyboard.press("Tab");
                focused = await page.$eval(`${zoneSelector(program)} button`, (element) => element === document.activeElement);
            }
            assert.ok(focused, `no Tab reaches the ${program} button`);
            const file = cases[program][0];
            const result = await convert(session, program,
                () => pickWithChooser(session, () => page.keyboard.press("Enter"), file));
            assertAsTheProgram(result, programOutcome(program, file), program);
        }
    });
});

for (const program of PROGRAMS) {
    describe(`${program}: every file as the Linux program converts or refuses it`, () => {
        let session;
        before(async () => { session = await openPage(browser, server.url); });
        after(async () => {
            assert.deepEqual(session.errors, []);
            await session.close();
        });

        test("chosen with the button", async () => {
            for (const file of cases[program]) {
                const result = await convert(session, program, choose(session, program, file));
                assertAsTheProgram(result, programOutcome(program, file), path.basename(file));
            }
        });

        test("dropped: one file, a Unicode name", async () => {
            const [first] = cases[program];
            const unicode = cases[program].find((file) => /[^\x00-\x7f]/.test(path.basename(file)));
            for (const file of [first, unicode]) {
                const result = await convert(session, program, drop(session, program, [file]));
                assertAsTheProgram(result, programOutcome(program, file), path.basename(file));
            }
        });

        test("several files dropped and chosen, refused ones among them: each has its line, the images one zip", async () => {
            const wrong = at("cases", "notes.txt");
            fs.writeFileSync(wrong, "not an image");
            // An image of the other kind, dropped with the rest, is refused by
            // velquor; orvenel refuses a file too short for a D88 header.
            const refused = program === "velquor" ? at("cases", "GAME.D88") : at("cases", "TOO-SHORT.D88");
            fs.copyFileSync(at("SAMPLE.D88"), at("cases", "GAME.D88"));
            assert.equal(programOutcome(program, refused).output, null);
            const withNotice = cases[program].slice(2).filter((file) => programOutcome(program, file).notice !== "");
            assert.ok(withNotice.length > 1, "the cases hold files with a notice");
            const unicode = cases[program].find((file) => /[^\x00-\x7f]/.test(path.basename(file)));
            const batches = [
                ["dropped", drop, [cases[program][0], wrong, withNotice[0], unicode, refused].filter((file, index, files) => files.indexOf(file) === index)],
                ["chosen", choose, [refused, withNotice.at(-1), cases[program][1], wrong]],
                // Only one image among refusals comes alone, as one file does.
                ["one image among refusals", drop, [wrong, cases[program][0], refused]],
                ["nothing but refusals", choose, [wrong, refused]],
            ];
            for (const [label, handOver, files] of batches) {
                const downloadsBefore = session.downloaded;
                const result = await convert(session, program, handOver(session, program, files));
                assertBatchAsTheProgram(result, program, files, label);
                await assertNextDropConverts(session, program, label, downloadsBefore + result.downloads.length);
            }
        });

        test("what's inside each image's line is what --info prints", async () => {
            const files = cases[program].filter((file) => programOutcome(program, file).output !== null).slice(0, 6);
            const wrong = at("cases", "notes.txt");
            fs.writeFileSync(wrong, "not an image");
            const result = await convert(session, program, choose(session, program, [...files, wrong]));
            assertBatchAsTheProgram(result, program, [...files, wrong], "chosen");
            // The refused file's line, listed first, offers none.
            const descriptions = await openDescriptions(session, program);
            assert.deepEqual(descriptions, [null, ...files.map((file) => programDescription(program, file))]);
        });

        test("refused: another extension, a folder, a file the browser can't read, dragged text", async () => {
            // WebDriver BiDi drops no folder into a page; Chromium shows the page's handling of one.
            const dropsFolders = IS_CHROMIUM;
            const other = program === "velquor" ? "OTHER.D88" : "OTHER.P31";
            fs.writeFileSync(at("cases", other), "an image of the other kind");
            fs.mkdirSync(at("folders", "disks"), {recursive: true});
            fs.writeFileSync(at("folders", "disks", "GAME.P31"), "");
            const folderWithExtension = at("folders", program === "velquor" ? "FOLDER.P31" : "FOLDER.D88");
            fs.mkdirSync(folderWithExtension, {recursive: true});

            for (const [label, file, handOver] of [
                ["another extension", at("cases", other), choose],
                ...(dropsFolders ? [["a folder", at("folders", "disks"), drop],
                    ["a folder with the extension", folderWithExtension, drop]] : []),
            ]) {
                const downloadsBefore = session.downloaded;
                const result = await convert(session, program, handOver(session, program, file));
                assertAsTheProgram(result, programOutcome(program, file), label);
                await assertNextDropConverts(session, program, label, downloadsBefore);
            }

            // The file goes away between the moment the page got it and the drop.
            const vanishing = at("cases", program === "velquor" ? "VANISHING.P31" : "VANISHING.D88");
            fs.copyFileSync(cases[program][0], vanishing);
            await holdFile(session, vanishing);
            fs.rmSync(vanishing);
            const downloadsBeforeUnreadable = session.downloaded;
            const unreadable = await convert(session, program, dropHeldFile(session, program));
            // The program finds no file; the browser can't tell a removed file
            // from a changed one (Firefox gives the same error for both), and
            // says so.
            assertAsTheProgram(unreadable, {...programOutcome(program, vanishing),
                notice: "The file can no longer be read: it was changed, moved or removed after it was given."},
                "a file the browser can't read");
            await assertNextDropConverts(session, program, "a file the browser can't read", downloadsBeforeUnreadable);

            // Text holds no file: refused as a file of another kind is.
            const downloadsBeforeText = session.downloaded;
            const expected = programOutcome(program, at("cases", other)).line;
            await drop(session, program, [], [{mimeType: "text/plain", data: "GAME.P31"}])();
            await session.page.waitForFunction((zone, text) => document.querySelector(zone + " .message")?.textContent === text,
                {}, zoneSelector(program), expected);
            await assertNextDropConverts(session, program, "dragged text", downloadsBeforeText);
        });
    });
}

describe("the zones' look", () => {
    let session;
    before(async () => { session = await openPage(browser, server.url); });
    after(async () => {
        assert.deepEqual(session.errors, []);
        await session.close();
    });

    test("with every description open the layout holds at 1280 and 400 px: nothing wider than the window, the zones in their places", async () => {
        for (const program of PROGRAMS) {
            const files = cases[program].filter((file) => programOutcome(program, file).output !== null).slice(0, 3);
            await convert(session, program, choose(session, program, files));
            await openDescriptions(session, program);
        }
        try {
            for (const [width, sideBySide] of [[1280, true], [400, false]]) {
                await session.page.setViewport({width, height: 900});
                const layout = await session.page.evaluate(() => {
                    const viewport = document.documentElement.clientWidth;
                    const box = (element) => {
                        const {left, right, top, bottom} = element.getBoundingClientRect();
                        return {left, right, top, bottom};
                    };
                    const descriptions = [...document.querySelectorAll(".description")];
                    return {
                        viewport,
                        pageWidth: document.documentElement.scrollWidth,
                        outside: [...document.body.querySelectorAll("*")].filter((element) => {
                            const rect = element.getBoundingClientRect();
                            return rect.width > 0 && (rect.left < -0.5 || rect.right > viewport + 0.5);
                        }).map((element) => `${element.tagName}.${element.className}`),
                        header: box(document.querySelector("header")),
                        zones: [...document.querySelectorAll(".zone")].map(box),
                        descriptions: descriptions.length,
                        cutAtTheEdge: descriptions.filter((element) => element.scrollWidth > element.clientWidth).length,
                        // Rendered lines beyond the text's own: lines wrapped.
                        wrapped: descriptions.filter((element) => {
                            const lineHeight = parseFloat(getComputedStyle(element).lineHeight) ||
                                1.45 * parseFloat(getComputedStyle(element).fontSize);
                            const padding = parseFloat(getComputedStyle(element).paddingTop) +
                                parseFloat(getComputedStyle(element).paddingBottom);
                            const lines = element.textContent.replace(/\n$/, "").split("\n").length;
                            return (element.clientHeight - padding) / lineHeight > lines + 0.5;
                        }).length,
                    };
                });
                const label = `${width} px: ${JSON.stringify(layout)}`;
                // Lines wider than a zone wrap: nothing is cut at its edge.
                assert.equal(layout.descriptions, 6, label);
                assert.equal(layout.cutAtTheEdge, 0, label);
                assert.ok(width > 1000 || layout.wrapped > 0, label);
                assert.ok(layout.pageWidth <= layout.viewport, label);
                assert.deepEqual(layout.outside, [], label);
                const [velquorZone, orvenelZone] = layout.zones;
                for (const zone of layout.zones) {
                    assert.ok(zone.left >= layout.header.left - 0.5 && zone.right <= layout.header.right + 0.5, label);
                }
                if (sideBySide) {
                    assert.ok(Math.abs(velquorZone.top - orvenelZone.top) < 1 && velquorZone.right <= orvenelZone.left, label);
                } else {
                    assert.ok(orvenelZone.top >= velquorZone.bottom, label);
                }
            }
        } finally {
            await session.page.setViewport({width: 1200, height: 1600});
        }
    });

    test("an image made from damaged or doubtful input is shown as a warning, not as a success", async () => {
        // A P31 image under a D88 name, and a D88 image cut short.
        const renamed = at("cases", "RENAMED-P31.D88");
        fs.copyFileSync(at("SAMPLE.P31"), renamed);
        const cut = at("cases", "CUT-SHORT.D88");
        fs.writeFileSync(cut, fs.readFileSync(at("SAMPLE.D88")).subarray(0, 20000));
        const rows = [
            [cases.orvenel[0], "success", /^$/],
            [renamed, "warning", /^This may not be a D88 image: .* The P31 image holds only zero bytes\.$/],
            [cut, "warning", /^Missing: /],
        ];
        const files = rows.map(([file]) => file);
        const result = await convert(session, "orvenel", choose(session, "orvenel", files));
        assertBatchAsTheProgram(result, "orvenel", files, "warnings");
        rows.forEach(([file, kind, notice], index) => {
            assert.equal(result.lines[index].kind, kind, path.basename(file));
            assert.match(result.lines[index].notice, notice, path.basename(file));
        });
        // Marked out by more than its colour, and not in the colour of a success.
        const looks = await session.page.$$eval(`${zoneSelector("orvenel")} .message`, (messages) => messages.map((message) => ({
            color: getComputedStyle(message).color, mark: getComputedStyle(message, "::before").content})));
        assert.notEqual(looks[1].color, looks[0].color);
        assert.ok(!["none", "normal", ""].includes(looks[1].mark), looks[1].mark);
        assert.deepEqual(looks[2], looks[1]);
        assert.ok(["none", "normal", ""].includes(looks[0].mark), looks[0].mark);
    });
});

describe("several disks in one D88 file", () => {
    let session;
    let set;
    before(async () => {
        makeFixtures(["set", at("set")]);
        set = addCase("orvenel", "ゲーム SET.D88", at("set", "SET.D88"));
        session = await openPage(browser, server.url);
    });
    after(async () => {
        assert.deepEqual(session.errors, []);
        await session.close();
    });

    test("alone: each disk's image a download of its own, the lines as the program's, what's inside every disk", async () => {
        const expected = programOutcome("orvenel", set);
        assert.equal(expected.outputs.length, 2);
        for (const handOver of [drop, choose]) {
            const result = await convert(session, "orvenel", handOver(session, "orvenel", [set]));
            assertAsTheProgram(result, expected, handOver.name);
            assert.match(result.notice, /^Disk 2 \("ディスク 2"\): written to ゲーム SET\[2\]\.P31\.\nDisk 2: Left behind: /);
            assert.equal(result.lines[0].saved, "Downloaded as ゲーム SET.P31 and ゲーム SET[2].P31.");
            // A success whose notes warn of nothing: no warning sign.
            assert.equal(result.lines[0].kind, "success");
        }
        const [description] = await openDescriptions(session, "orvenel");
        assert.equal(description, programDescription("orvenel", set));
        assert.match(description, /^Disk 1 of 2: "ゲーム A", not write-protected\.\n/);
        assert.match(description, /\n\nDisk 2 of 2: "ディスク 2", not write-protected, from byte 348,848\.\n/);
    });

    test("in a batch: each disk's image a member of the zip, deflated where that makes it smaller", async () => {
        const files = [set, cases.orvenel[0]];
        const result = await convert(session, "orvenel", choose(session, "orvenel", files));
        assertBatchAsTheProgram(result, "orvenel", files, "a set and a disk");
        const members = unzip(result.download.bytes);
        assert.equal(members.length, 3);
        // The filler halves of every slot are zero bytes: each image shrinks.
        assert.deepEqual(members.map((member) => member.method), [8, 8, 8]);
        const whole = members.reduce((sum, member) => sum + member.bytes.length, 0);
        assert.ok(result.download.bytes.length < 0.75 * whole, `${result.download.bytes.length} of ${whole} bytes`);
    });

    test("a browser without CompressionStream stores the members: the zip is the same but for that", async () => {
        const bare = await openPage(browser, server.url,
            (page) => page.evaluateOnNewDocument(() => { delete window.CompressionStream; }));
        try {
            const files = [set, cases.orvenel[0]];
            const result = await convert(bare, "orvenel", choose(bare, "orvenel", files));
            assertBatchAsTheProgram(result, "orvenel", files, "without CompressionStream");
            assert.deepEqual(unzip(result.download.bytes).map((member) => member.method), [0, 0, 0]);
            assert.deepEqual(bare.errors, []);
        } finally {
            await bare.close();
        }
    });
});

describe("large and hostile files", () => {
    let session;
    before(async () => {
        makeFixtures(["sparse", at("sparse")]);
        makeFixtures(["worst", at("worst-64"), "64"]);
        session = await openPage(browser, server.url);
    });
    after(async () => {
        assert.deepEqual(session.errors, []);
        await session.close();
    });

    test("a sparse D88 of 2 GiB converts, reading only what it needs, in a few MiB", async () => {
        const file = at("sparse", "SPARSE-2GIB.D88");
        assert.ok(fs.statSync(file).size > 2 ** 31);
        assert.ok(fs.statSync(file).blocks * 512 < 2 ** 20, "the fixture is not sparse");
        const expected = programOutcome("orvenel", file);
        // The first run pays for what the page keeps afterwards. Of three
        // runs after it the least growth counts: the browser's own work
        // (collecting what earlier runs left) can come on top of any one,
        // while a copy of the file would show in each.
        const first = await convert(session, "orvenel", choose(session, "orvenel", file));
        assertAsTheProgram(first, expected, "2 GiB");
        assert.ok(first.measure.bytesRead < 4 * 2 ** 20, `${first.measure.bytesRead} bytes read`);
        if (!IS_CHROMIUM) {
            // The memory of Firefox's processes is not measured here.
            return;
        }
        const growthsKiB = [];
        for (let run = 0; run < 3; ++run) {
            let result;
            growthsKiB.push(await rendererMemoryGrowth(browser, session.page, async () => {
                result = await convert(session, "orvenel", choose(session, "orvenel", file));
            }));
            assertAsTheProgram(result, expected, "2 GiB");
            assert.ok(result.measure.bytesRead < 4 * 2 ** 20, `${result.measure.bytesRead} bytes read`);
            console.log(`2 GiB sparse D88: ${(result.measure.bytesRead / 2 ** 20).toFixed(2)} MiB read, the renderers' memory ` +
                `grew by ${(growthsKiB[run] / 1024).toFixed(1)} MiB, ${result.measure.duration.toFixed(0)} ms`);
        }
        assert.ok(Math.min(...growthsKiB) < 8 * 1024, `the renderers' memory grew by ${growthsKiB.join(", ")} KiB`);
    });

    test("a hostile 64 MiB D88 converts while the page goes on answering", async () => {
        const file = at("worst-64", "sectors-never-found.D88");
        const zone = zoneSelector("orvenel");
        let answeredWhileBusy = false;
        let progressShown = false;
        const result = await convert(session, "orvenel", async () => {
            await choose(session, "orvenel", file)();
            // Each answer is the page's main thread at work while the worker converts.
            for (let polls = 0; polls < 20000; ++polls) {
                const state = await session.page.evaluate((selector) => ({
                    busy: document.querySelector(selector).getAttribute("aria-busy") === "true",
                    progress: document.querySelector(selector + " .progress").hidden === false,
                }), zone);
                if (!state.busy) {
                    break;
                }
                answeredWhileBusy = true;
                progressShown ||= state.progress;
            }
        });
        assertAsTheProgram(result, programOutcome("orvenel", file), "64 MiB");
        assert.ok(answeredWhileBusy, "the page did not answer during the conversion");
        assert.ok(progressShown || result.measure.duration < 1000, "a long conversion showed no progress");
        console.log(`hostile 64 MiB D88: ${result.measure.duration.toFixed(0)} ms`);
    });

    test("a batch of 20: the page answers and counts the whole set; one zip holds the 20 images", async () => {
        // Images of both kinds of content, two of whose outputs differ only
        // in the case of their names (game.p31 and GAME.P31 both make a
        // game.D88 on a file system blind to case).
        fs.mkdirSync(at("batch"));
        const sources = cases.velquor.filter((file) => programOutcome("velquor", file).output !== null);
        const files = Array.from({length: 20}, (_, index) => {
            const name = index === 0 ? "game.p31" : index === 1 ? "GAME.P31" : `DISK ${String(index).padStart(2, "0")}.P31`;
            fs.copyFileSync(sources[index % sources.length], at("batch", name));
            return at("batch", name);
        });
        const zone = zoneSelector("velquor");
        // Recorded in the page itself, however fast the batch goes: each
        // state of the bar while the zone is busy, and each turn a timer of
        // the page's main thread got meanwhile (its answers).
        await session.page.evaluate((selector) => {
            const element = document.querySelector(selector);
            const seen = {answers: 0, counts: [], texts: []};
            window.batchSeen = seen;
            const busy = () => element.getAttribute("aria-busy") === "true";
            seen.observer = new MutationObserver(() => {
                if (!busy()) {
                    return;
                }
                const bar = element.querySelector(".progress progress");
                seen.counts.push(bar.hasAttribute("value") ? `${bar.value} of ${bar.max}` : "none");
                if (!element.querySelector(".progress").hidden) {
                    seen.texts.push(element.querySelector(".progress span").textContent);
                }
            });
            seen.observer.observe(element, {subtree: true, attributes: true, childList: true, characterData: true});
            seen.timer = setInterval(() => {
                seen.answers += busy() ? 1 : 0;
            }, 0);
        }, zone);
        const result = await convert(session, "velquor", choose(session, "velquor", files));
        const {answers, counts, texts} = await session.page.evaluate(() => {
            const seen = window.batchSeen;
            seen.observer.disconnect();
            clearInterval(seen.timer);
            return {answers: seen.answers, counts: seen.counts, texts: seen.texts};
        });
        const progressText = texts.find((text) => text !== "") ?? "";
        assertBatchAsTheProgram(result, "velquor", files, "20 chosen");
        assert.equal(unzip(result.download.bytes).length, 20);
        assert.ok(answers > 1, "the page did not answer during the batch");
        // The bar counts files of the set, not bytes of one file.
        assert.ok(counts.some((count) => /^\d+ of 20$/.test(count) && count !== "0 of 20"), counts.join(", "));
        assert.ok(progressText === "" || /^File \d+ of 20: /.test(progressText), progressText);
        assert.match(result.summary, /^Mandrast: 20 files: 20 images created, downloaded as D88 images\.zip\.$/);
        console.log(`batch of 20 P31 images: ${result.measure.batchDuration.toFixed(0)} ms, ${answers} answers meanwhile`);
    });
});

describe("nothing leaves the machine", () => {
    test("no request once loaded; none but the page's own files before", async () => {
        const elsewhere = [];
        // Counted from the load that opened the page (a load the browser
        // never finished is tried again).
        let servedBefore = server.requests.length;
        const session = await openPage(browser, server.url, (page) => {
            servedBefore = server.requests.length;
            elsewhere.length = 0;
            page.on("request", (request) => {
                const url = request.url();
                if (!url.startsWith(server.url) && !url.startsWith("blob:") && !url.startsWith("data:")) {
                    elsewhere.push(url);
                }
            });
        });
        const afterLoad = [];
        session.page.on("request", (request) => afterLoad.push(request.url()));
        assert.deepEqual(server.requests.slice(servedBefore).sort(), ["/", "/converters.js", "/page.css", "/page.js"]);
        for (const program of PROGRAMS) {
            const file = cases[program][0];
            assertAsTheProgram(await convert(session, program, choose(session, program, file)), programOutcome(program, file), program);
            assertAsTheProgram(await convert(session, program, drop(session, program, [file])), programOutcome(program, file), program);
        }
        assert.deepEqual(elsewhere, []);
        assert.deepEqual(afterLoad.filter((url) => !url.startsWith("blob:") && !url.startsWith("data:")), []);
        assert.equal(server.requests.length, servedBefore + 4);
        assert.deepEqual(session.errors, []);
        await session.close();
    });

    test("the page works opened from a folder (file://)", async () => {
        const folder = scratchFolder("saved page");
        fs.cpSync(PAGE_FOLDER, folder, {recursive: true});
        const session = await openPage(browser, "file://" + encodeURI(path.join(folder, "index.html")));
        for (const program of PROGRAMS) {
            const file = cases[program][0];
            assertAsTheProgram(await convert(session, program, drop(session, program, [file])), programOutcome(program, file), program);
        }
        assert.deepEqual(session.errors, []);
        await session.close();
        fs.rmSync(folder, {recursive: true, force: true});
    });
});

describe("accessibility", () => {
    test("axe finds no violation, before and after conversions; a note stands apart, a warning has its sign; a screenshot is kept", async () => {
        const session = await openPage(browser, server.url);
        const axeSource = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "node_modules/axe-core/axe.min.js"), "utf8");
        const violations = async () => {
            await session.page.evaluate(axeSource);
            const results = await session.page.evaluate(() => axe.run(document, {resultTypes: ["violations"]}));
            return results.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target).join(", ")}`);
        };
        assert.deepEqual(await violations(), []);
        const withNotice = cases.velquor.find((file) => programOutcome("velquor", file).notice !== "");
        const converted = await convert(session, "velquor", choose(session, "velquor", [withNotice, cases.velquor[1]]));
        assert.notEqual(converted.notice, "");
        await convert(session, "orvenel", choose(session, "orvenel", at("cases", "TOO-SHORT.D88")));
        // The descriptions opened, for axe to see too.
        await openDescriptions(session, "velquor");
        assert.deepEqual(await violations(), []);
        // What a plain success leaves behind is a note: it looks like
        // neither the help text nor the message, and stands apart by its bar,
        // but bears no warning sign. Only a warning's lines do.
        const cut = at("cases", "CUT-FOR-A-WARNING.D88");
        fs.writeFileSync(cut, fs.readFileSync(at("SAMPLE.D88")).subarray(0, 20000));
        await convert(session, "orvenel", choose(session, "orvenel", cut));
        const looks = await session.page.evaluate((velquorZone, orvenelZone) => {
            const look = (element) => {
                const style = getComputedStyle(element);
                return {color: style.color, background: style.backgroundColor, border: style.borderLeftWidth,
                        mark: getComputedStyle(element, "::before").content};
            };
            const zone = document.querySelector(velquorZone);
            return {notice: look(zone.querySelector(".notice")), help: look(zone.querySelector(".help")),
                    message: look(zone.querySelector(".message")), zone: look(zone),
                    warning: look(document.querySelector(orvenelZone + " .notice"))};
        }, zoneSelector("velquor"), zoneSelector("orvenel"));
        assert.notEqual(looks.notice.color, looks.help.color);
        assert.notEqual(looks.notice.color, looks.message.color);
        assert.notEqual(looks.notice.background, looks.zone.background);
        assert.ok(parseFloat(looks.notice.border) >= 2, JSON.stringify(looks.notice));
        assert.ok(["none", "normal", ""].includes(looks.notice.mark), JSON.stringify(looks.notice));
        assert.ok(!["none", "normal", ""].includes(looks.warning.mark), JSON.stringify(looks.warning));
        assert.notEqual(looks.warning.background, looks.notice.background);
        await convert(session, "orvenel", choose(session, "orvenel", cases.orvenel[0]));
        fs.mkdirSync(ARTIFACTS, {recursive: true});
        const screenshot = path.join(ARTIFACTS, `page-after-conversion-${BROWSER}.png`);
        await session.page.screenshot({path: screenshot, fullPage: true});
        console.log(`screenshot: ${screenshot}`);
        assert.deepEqual(session.errors, []);
        await session.close();
    });
});
