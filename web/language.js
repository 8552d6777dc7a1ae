// The page's language: Japanese or English, from the browser's languages
// until the user picks one with the switch, which is remembered. The texts
// are looked up by their English in JAPANESE_CATALOG (catalog.js, made from
// po/ja.po, the programs' own catalog). The page's own words are marked in
// index.html by data-l10n (each child element a placeholder, %1$s on) and
// data-l10n-label (the aria-label); page.js looks its texts up by text().
// Each zone's worker is told the language, so that the programs' messages
// come in it too. Carried in converters.js (scripts/web_build.sh).
var pageLanguage;
var text;

(function () {
    "use strict";
    var STORED = "velquor-orvenel.language";

    // The browser's first language that the page speaks; English where none.
    function browserLanguage() {
        var languages = navigator.languages && navigator.languages.length > 0 ? navigator.languages
            : [navigator.language || "en"];
        for (var index = 0; index < languages.length; ++index) {
            var tag = String(languages[index]).toLowerCase();
            if (tag === "ja" || tag.indexOf("ja-") === 0) {
                return "ja";
            }
            if (tag === "en" || tag.indexOf("en-") === 0) {
                return "en";
            }
        }
        return "en";
    }

    function storedLanguage() {
        try {
            var stored = localStorage.getItem(STORED);
            return stored === "ja" || stored === "en" ? stored : null;
        } catch (error) {
            return null;  // storage may be refused (a page from a folder, say)
        }
    }

    var language = storedLanguage() || browserLanguage();

    pageLanguage = function () {
        return language;
    };

    function fill(format, values) {
        return format.replace(/%(?:([1-9])\$)?s|%%/g, (function () {
            var next = 0;
            return function (placeholder, number) {
                if (placeholder === "%%") {
                    return "%";
                }
                var value = values[number !== undefined ? Number(number) - 1 : next++];
                return value === undefined ? "" : String(value);
            };
        })());
    }

    function lookUp(english) {
        return language === "ja" && Object.prototype.hasOwnProperty.call(JAPANESE_CATALOG, english)
            ? JAPANESE_CATALOG[english] : english;
    }

    // The English text in the page's language, its placeholders filled by
    // the further arguments.
    text = function (english) {
        return fill(lookUp(english), Array.prototype.slice.call(arguments, 1));
    };

    // Each marked element's English, with its child elements kept to be put
    // back in their places.
    var marked = [];
    var labelled = [];

    function remember() {
        document.querySelectorAll("[data-l10n]").forEach(function (element) {
            var english = "";
            var children = [];
            element.childNodes.forEach(function (node) {
                if (node.nodeType === Node.ELEMENT_NODE) {
                    children.push(node);
                    english += "%" + children.length + "$s";
                } else if (node.nodeType === Node.TEXT_NODE) {
                    english += node.data;
                }
            });
            marked.push({element: element, english: english, children: children});
        });
        document.querySelectorAll("[data-l10n-label]").forEach(function (element) {
            labelled.push({element: element, english: element.getAttribute("aria-label")});
        });
    }

    function translatePage() {
        document.documentElement.lang = language;
        marked.forEach(function (each) {
            var parts = lookUp(each.english).split(/(%[1-9]\$s)/);
            var nodes = parts.filter(function (part) { return part !== ""; }).map(function (part) {
                var placeholder = /^%([1-9])\$s$/.exec(part);
                return placeholder ? each.children[Number(placeholder[1]) - 1] : document.createTextNode(part);
            });
            each.element.replaceChildren.apply(each.element, nodes);
        });
        labelled.forEach(function (each) {
            each.element.setAttribute("aria-label", lookUp(each.english));
        });
        document.querySelectorAll(".languages button").forEach(function (button) {
            button.setAttribute("aria-pressed", button.dataset.language === language ? "true" : "false");
        });
    }

    function choose(chosen) {
        if (chosen === language) {
            return;
        }
        language = chosen;
        try {
            localStorage.setItem(STORED, chosen);
        } catch (error) {
            // Not remembered; the page still switches.
        }
        translatePage();
        document.dispatchEvent(new CustomEvent("pagelanguage", {detail: language}));
    }

    function setUp() {
        remember();
        translatePage();
        document.querySelectorAll(".languages button").forEach(function (button) {
            button.addEventListener("click", function () { choose(button.dataset.language); });
        });
    }

    if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", setUp);
    } else {
        setUp();
    }
})();
