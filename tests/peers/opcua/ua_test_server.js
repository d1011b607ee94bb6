#!/usr/bin/env node
// OPC UA server the tests start as a real peer.
//
//   node ua_test_server.js --port <n> --pki <folder> [--user name:password]
//
// Serves, in namespace "urn:kestrel:test" (string NodeIds, "nsu=urn:kestrel:test;s=<name>"):
//   Boolean SByte Byte Int16 UInt16 Int32 UInt32 Int64 UInt64 Float Double String DateTime
//   ByteString   one variable of each basic type, readable and writable
//   ReadOnly     Int32, readable only (a write is refused with BadNotWritable)
//   Denied       Int32, writable by nobody logged in (BadUserAccessDenied)
//   Counter      UInt32, counts up by one per "tick" while ticking
//   Tank.Level   Double, input of the exclusive-limit alarm Tank.LevelAlarm (high 80, low 10),
//                whose events reach the Server object
// Endpoints: security None, and Sign / SignAndEncrypt with Basic256Sha256. Anonymous login is
// allowed; with --user only that name and password log in by name. The server's own certificate
// is made at first start under <pki>/own/certs; client certificates are accepted.
//
// Prints "READY <port>" once listening. Commands, one per line on stdin, each answered "OK" or
// "ERR <text>":
//   set <name> <json value>   sets a variable (the value in the variable's type)
//   tick <period ms>          Counter counts up every period (0 stops)
//   count                     prints "COUNT <n>": the Counter's present value
//   level <number>            sets Tank.Level (raises or clears the alarm)
//   acked                     prints "ACKED <true|false>": the alarm's acknowledged state
//   expire [name]             ends every session as its timeout does: its subscriptions live on,
//                             to be transferred into another session; with a name, those that
//                             watch that variable end too (as their lifetime would end them)
//   quit                      shuts the server down and ends the process
"use strict";

// The stack's own messages go to stderr: stdout carries only the answers to commands.
console.log = console.info = console.warn = (...args) => process.stderr.write(args.join(" ") + "\n");

const path = require("path");
const readline = require("readline");
const {
    OPCUAServer,
    OPCUACertificateManager,
    DataType,
    Variant,
    VariantArrayType,
    MessageSecurityMode,
    SecurityPolicy,
    StatusCodes,
    makeAccessLevelFlag,
} = require("node-opcua");

function arg(name, fallback) {
    const i = process.argv.indexOf("--" + name);
    return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = parseInt(arg("port", "4840"), 10);
const pki = path.resolve(arg("pki", path.join(__dirname, "pki")));
const userArg = arg("user", "");
const [userName, userPassword] = userArg ? userArg.split(":") : ["", ""];

const kTypes = {
    Boolean: [DataType.Boolean, false],
    SByte: [DataType.SByte, 0],
    Byte: [DataType.Byte, 0],
    Int16: [DataType.Int16, 0],
    UInt16: [DataType.UInt16, 0],
    Int32: [DataType.Int32, 0],
    UInt32: [DataType.UInt32, 0],
    Int64: [DataType.Int64, [0, 0]],
    UInt64: [DataType.UInt64, [0, 0]],
    Float: [DataType.Float, 0],
    Double: [DataType.Double, 0],
    String: [DataType.String, ""],
    DateTime: [DataType.DateTime, new Date(Date.UTC(2020, 0, 1))],
    ByteString: [DataType.ByteString, Buffer.alloc(0)],
};

function scalar(dataType, value) {
    return new Variant({ dataType, arrayType: VariantArrayType.Scalar, value });
}

// Turns a JSON-read value into what a variable of `dataType` holds.
function typed(dataType, value) {
    switch (dataType) {
        case DataType.Int64:
        case DataType.UInt64: {
            const big = BigInt(value);
            const hi = Number((big >> 32n) & 0xffffffffn);
            const lo = Number(big & 0xffffffffn);
            return [hi, lo];  // two unsigned 32-bit halves, high first
        }
        case DataType.DateTime:
            return new Date(value);
        case DataType.ByteString:
            return Buffer.from(String(value), "utf8");
        case DataType.Boolean:
            return Boolean(value);
        default:
            return value;
    }
}

async function main() {
    const certificateManager = new OPCUACertificateManager({
        rootFolder: pki,
        automaticallyAcceptUnknownCertificate: true,
    });
    await certificateManager.initialize();
    const userManager = {
        isValidUser: (name, password) => userName !== "" && name === userName &&
            password === userPassword,
    };
    const server = new OPCUAServer({
        port,
        hostname: "127.0.0.1",
        serverCertificateManager: certificateManager,
        securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic256Sha256],
        securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign,
            MessageSecurityMode.SignAndEncrypt],
        allowAnonymous: true,
        userManager,
        buildInfo: { productName: "KestrelTestServer", manufacturerName: "Kestrel tests" },
        serverInfo: { applicationUri: "urn:kestrel:test:server" },
        isAuditing: false,
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    addressSpace.installAlarmsAndConditionsService();
    const ns = addressSpace.registerNamespace("urn:kestrel:test");
    const objects = addressSpace.rootFolder.objects;
    const variables = {};
    const folder = ns.addFolder(objects, { browseName: "Test", nodeId: "s=Test" });

    for (const [name, [dataType, initial]] of Object.entries(kTypes)) {
        variables[name] = ns.addVariable({
            organizedBy: folder,
            browseName: name,
            nodeId: "s=" + name,
            dataType,
            minimumSamplingInterval: 0,
            accessLevel: makeAccessLevelFlag("CurrentRead | CurrentWrite"),
            userAccessLevel: makeAccessLevelFlag("CurrentRead | CurrentWrite"),
            value: scalar(dataType, initial),
        });
    }
    variables.ReadOnly = ns.addVariable({
        organizedBy: folder,
        browseName: "ReadOnly",
        nodeId: "s=ReadOnly",
        dataType: DataType.Int32,
        minimumSamplingInterval: 0,
        accessLevel: makeAccessLevelFlag("CurrentRead"),
        userAccessLevel: makeAccessLevelFlag("CurrentRead"),
        value: new Variant({ dataType: DataType.Int32, value: 7 }),
    });
    variables.Denied = ns.addVariable({
        organizedBy: folder,
        browseName: "Denied",
        nodeId: "s=Denied",
        dataType: DataType.Int32,
        minimumSamplingInterval: 0,
        accessLevel: makeAccessLevelFlag("CurrentRead | CurrentWrite"),
        userAccessLevel: makeAccessLevelFlag("CurrentRead"),
        value: new Variant({ dataType: DataType.Int32, value: 8 }),
    });
    variables.Counter = ns.addVariable({
        organizedBy: folder,
        browseName: "Counter",
        nodeId: "s=Counter",
        dataType: DataType.UInt32,
        minimumSamplingInterval: 0,
        value: new Variant({ dataType: DataType.UInt32, value: 0 }),
    });

    const tank = ns.addObject({
        organizedBy: objects,
        browseName: "Tank",
        nodeId: "s=Tank",
        notifierOf: objects.server,
    });
    const level = ns.addVariable({
        componentOf: tank,
        browseName: "Level",
        nodeId: "s=Tank.Level",
        dataType: DataType.Double,
        minimumSamplingInterval: 0,
        eventSourceOf: tank,
        value: new Variant({ dataType: DataType.Double, value: 50 }),
    });
    variables["Tank.Level"] = level;
    const alarm = ns.instantiateExclusiveLimitAlarm("ExclusiveLimitAlarmType", {
        componentOf: tank,
        browseName: "LevelAlarm",
        nodeId: "s=Tank.LevelAlarm",
        conditionSource: level,
        conditionName: "LevelAlarm",
        inputNode: level,
        highLimit: 80,
        lowLimit: 10,
    });
    alarm.setEnabledState(true);

    let counter = 0;
    let ticker = null;
    function setCounter(n) {
        counter = n >>> 0;
        variables.Counter.setValueFromSource(
            new Variant({ dataType: DataType.UInt32, value: counter }), StatusCodes.Good);
    }

    await server.start();
    process.stdout.write("READY " + port + "\n");

    const rl = readline.createInterface({ input: process.stdin });
    rl.on("line", async (line) => {
        const [command, name, ...rest] = line.trim().split(" ");
        try {
            if (command === "set") {
                const v = variables[name];
                if (!v) throw new Error("no variable " + name);
                const dataType = v.getBasicDataType();
                v.setValueFromSource(
                    scalar(dataType, typed(dataType, JSON.parse(rest.join(" ")))),
                    StatusCodes.Good);
                process.stdout.write("OK\n");
            } else if (command === "tick") {
                if (ticker) clearInterval(ticker);
                ticker = null;
                const period = parseInt(name, 10);
                if (period > 0) ticker = setInterval(() => setCounter(counter + 1), period);
                process.stdout.write("OK\n");
            } else if (command === "count") {
                process.stdout.write("COUNT " + counter + "\n");
            } else if (command === "level") {
                level.setValueFromSource(
                    new Variant({ dataType: DataType.Double, value: parseFloat(name) }),
                    StatusCodes.Good);
                process.stdout.write("OK\n");
            } else if (command === "acked") {
                process.stdout.write("ACKED " + alarm.currentBranch().getAckedState() + "\n");
            } else if (command === "expire") {
                const engine = server.engine;
                for (const session of Object.values(engine._sessions))
                    engine.closeSession(session.authenticationToken, false, "Timeout");
                const orphans = engine._orphanPublishEngine;
                const watched = name ? variables[name] : null;
                if (name && !watched) throw new Error("no variable " + name);
                for (const sub of watched && orphans ? orphans.subscriptions : []) {
                    const items = [...sub.monitoredItems.values()];
                    if (!items.some((m) => m.node === watched)) continue;
                    sub.terminate();
                    delete orphans._subscriptions[sub.id];  // terminate() may have left it listed
                }
                process.stdout.write("OK\n");
            } else if (command === "quit") {
                if (ticker) clearInterval(ticker);
                await server.shutdown(0);
                process.stdout.write("OK\n");
                process.exit(0);
            } else {
                throw new Error("unknown command " + command);
            }
        } catch (e) {
            process.stderr.write("ua_test_server: " + (e && e.stack ? e.stack : e) + "\n");
            process.stdout.write("ERR " + e.message + "\n");
        }
    });
    rl.on("close", async () => {
        if (ticker) clearInterval(ticker);
        await server.shutdown(0);
        process.exit(0);
    });
}

main().catch((e) => {
    process.stderr.write("ua_test_server: " + (e && e.stack ? e.stack : e) + "\n");
    process.exit(1);
});
