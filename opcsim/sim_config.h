#pragma once
// The simulation server's model: its address space, the signal of each item and its alarm
// sources, read from a small XML file so a plant can be modelled without code.
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/opc/opc_types.h"

namespace opcsim {

using kestrel::DWORD;
using kestrel::VARTYPE;

// Writes: the number of client writes the server has stored (all items), so a test that can only
// see the server through the gateway still learns whether a write reached it.
enum class SignalShape { Constant, Ramp, Sine, Random, Counter, Text, Writes };

struct SimItemDef {
    std::string itemId;      // full id, e.g. "Plant.Boiler.Temperature"
    std::string name;        // browse name (last part)
    std::string branchPath;  // "Plant.Boiler"; empty at the root
    // The branch names from the first level down; a name may itself hold dots ("Line.A").
    std::vector<std::string> branchParts;
    VARTYPE type = kestrel::VT_R8;  // canonical type; VT_ARRAY | base for arrays
    size_t arrayLength = 0;
    DWORD accessRights = kestrel::OPC_READABLE;
    std::vector<std::string> accessPaths;
    std::string description;
    SignalShape shape = SignalShape::Constant;
    double min = 0, max = 100;
    bool hasMax = false;
    double periodSeconds = 10;  // ramp/sine cycle, or the time between counter/random/text steps
    double offsetSeconds = 0;   // the signal runs late: its value at t is the one at t - offset
    double start = 0;           // constant value, counter start
    double step = 1;            // counter increment
    std::vector<std::string> texts;  // text signal, cycled
};

struct SimAlarmDef {
    std::string source;
    std::string condition;  // empty for a simple event
    std::string subcondition;
    std::string message;
    DWORD severity = 500;
    DWORD category = 1;
    bool condition_event = true;  // false: simple event
    bool ackRequired = false;
    double periodSeconds = 0;  // 0: raised only on demand
    double activeSeconds =
        0;  // a condition returns to normal after this long (0: stays until next period)
    std::vector<kestrel::VARIANT> attributes;
};

struct SimConfig {
    std::string vendor = "Kestrel simulation server";
    bool flat = false;
    std::vector<SimItemDef> items;
    std::vector<SimAlarmDef> alarms;
};

// Type names: I1 I2 I4 I8 UI1 UI2 UI4 UI8 R4 R8 BOOL BSTR DATE; VT_EMPTY when unknown.
VARTYPE TypeFromName(std::string_view name);

bool ParseSimConfig(std::string_view xml, SimConfig* config, std::string* error);
bool LoadSimConfig(const std::string& path, SimConfig* config, std::string* error);

}  // namespace opcsim
