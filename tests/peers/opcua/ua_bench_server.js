#!/usr/bin/env node
// The node-opcua server beside the gateway in the OPC UA server benchmark (bench/opcua_server).
//
//   node ua_bench_server.js --port <n> --variables <count> --groups <g> --per-step <k> --step-ms <ms>
//
// Serves Int32 variables "ns=1;s=dev.g<group>.t<index>" (count/groups per group) and changes
// <k> of them, round the whole set, every <ms>: each change counts that variable up by one with
// the time of the change as its source time, the way the gateway's tag updates do. Security None,
// anonymous. Prints "READY <port>" once listening; ends on SIGTERM.
"use strict";

console.log = console.info = console.warn = (...args) => process.stderr.write(args.join(" ") + "\n");

const { OPCUAServer, DataType, Variant, StatusCodes, DataValue } = require("node-opcua");

function arg(name, fallback) {
    const i = process.argv.indexOf("--" + name);
    return i >= 0 && i + 1 < process.argv.length ? parseInt(process.argv[i + 1], 10) : fallback;
}

const port = arg("port", 4840);
const count = arg("variables", 100000);
const groups = arg("groups", 10);
const perStep = arg("per-step", 1000);
const stepMs = arg("step-ms", 10);

(async () => {
    const server = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        allowAnonymous: true,
        maxConnectionsPerEndpoint: 100,
        serverCapabilities: { maxMonitoredItems: 1000000, maxMonitoredItemsPerSubscription: 200000 },
        isAuditing: false,
    });
    await server.initialize();
    const addressSpace = server.engine.addressSpace;
    const ns = addressSpace.getOwnNamespace();
    const objects = addressSpace.rootFolder.objects;
    const perGroup = Math.ceil(count / groups);
    const variables = [];
    const counts = new Int32Array(count);
    for (let g = 0; g < groups; ++g) {
        const folder = ns.addFolder(objects, { browseName: "g" + g, nodeId: "s=dev.g" + g });
        for (let t = 0; t < perGroup && variables.length < count; ++t) {
            variables.push(ns.addVariable({
                organizedBy: folder,
                browseName: "t" + t,
                nodeId: "s=dev.g" + g + ".t" + t,
                dataType: DataType.Int32,
                minimumSamplingInterval: 0,
                value: new Variant({ dataType: DataType.Int32, value: 0 }),
            }));
        }
    }
    await server.start();
    let cursor = 0;
    setInterval(() => {
        const now = new Date();
        for (let k = 0; k < perStep; ++k) {
            const i = cursor;
            cursor = (cursor + 1) % variables.length;
            counts[i] += 1;
            variables[i].setValueFromSource(
                new Variant({ dataType: DataType.Int32, value: counts[i] }), StatusCodes.Good, now);
        }
    }, stepMs);
    process.stdout.write("READY " + port + "\n");
    process.on("SIGTERM", () => server.shutdown(0).then(() => process.exit(0)));
})().catch((e) => {
    process.stderr.write(String(e && e.stack || e) + "\n");
    process.exit(1);
});
