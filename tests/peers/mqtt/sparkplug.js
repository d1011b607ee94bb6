// Sparkplug B payloads for the MQTT channel tests, through an independent decoder.
//   node sparkplug.js decode FILE...   one JSON line per file: {seq, metrics:[{name, type, value,
//                                      isHistorical, isNull}]} (64-bit numbers as JSON numbers)
//   node sparkplug.js rebirth FILE     writes an NCMD payload asking for a rebirth
"use strict";
const fs = require("fs");
const sparkplug = require("sparkplug-payload").get("spBv1.0");

const plain = (v) => (v !== null && typeof v === "object" && typeof v.toNumber === "function"
    ? v.toNumber() : v);

const [mode, ...files] = process.argv.slice(2);
if (mode === "decode") {
    for (const file of files) {
        const p = sparkplug.decodePayload(fs.readFileSync(file));
        const out = {
            seq: plain(p.seq),
            metrics: (p.metrics || []).map((m) => ({
                name: m.name,
                type: m.type,
                value: plain(m.value),
                isHistorical: m.isHistorical === true,
                isNull: m.isNull === true,
            })),
        };
        process.stdout.write(JSON.stringify(out) + "\n");
    }
} else if (mode === "rebirth") {
    const payload = sparkplug.encodePayload({
        timestamp: Date.now(),
        metrics: [{ name: "Node Control/Rebirth", type: "Boolean", value: true }],
    });
    fs.writeFileSync(files[0], payload);
} else {
    process.stderr.write("usage: sparkplug.js decode FILE... | rebirth FILE\n");
    process.exit(2);
}
