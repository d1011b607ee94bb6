// A node-opcua client for the OPC UA channel's tests: browses a group, reads its tags, waits for
// changes of one tag through a subscription and writes two tags, then prints one JSON object.
// Usage: node channel_client.js <endpoint url> <group NodeId> <subscribed tag NodeId>
//        <writable tag NodeId> <value> <read-only tag NodeId>
"use strict";
const {
    OPCUAClient, MessageSecurityMode, SecurityPolicy, AttributeIds, DataType,
    TimestampsToReturn, ClientSubscription, ClientMonitoredItem,
} = require("node-opcua");

async function main() {
    const [url, group, watched, writable, value, readOnly] = process.argv.slice(2);
    const out = { browse: [], reads: {}, changes: 0, write: "", refused: "" };
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 20, initialDelay: 200, maxDelay: 500 },
    });
    await client.connect(url);
    const session = await client.createSession();
    const browsed = await session.browse(group);
    for (const ref of browsed.references) {
        out.browse.push(ref.browseName.name);
        const dv = await session.read({ nodeId: ref.nodeId, attributeId: AttributeIds.Value });
        out.reads[ref.browseName.name] = {
            type: DataType[dv.value.dataType], status: dv.statusCode.name,
        };
    }
    const subscription = ClientSubscription.create(session, {
        requestedPublishingInterval: 50, requestedMaxKeepAliveCount: 20,
        requestedLifetimeCount: 200, publishingEnabled: true,
    });
    const item = ClientMonitoredItem.create(subscription,
        { nodeId: watched, attributeId: AttributeIds.Value },
        { samplingInterval: 50, queueSize: 10, discardOldest: true }, TimestampsToReturn.Both);
    const seen = new Set();
    await new Promise((resolve) => {
        const timer = setTimeout(resolve, 15000);
        item.on("changed", (dv) => {
            seen.add(String(dv.value.value));
            if (seen.size >= 3) { clearTimeout(timer); resolve(); }
        });
    });
    out.changes = seen.size;
    const write = async (nodeId) => (await session.write({
        nodeId, attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType.Double, value: Number(value) } },
    })).name;
    out.write = await write(writable);
    out.refused = await write(readOnly);
    await subscription.terminate();
    await session.close();
    await client.disconnect();
    process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => { process.stderr.write(String(e && e.stack || e) + "\n"); process.exit(1); });
