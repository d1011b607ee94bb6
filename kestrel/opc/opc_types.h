#pragma once
// Records and constants of OPC Data Access that travel through the interfaces of opc_da.h.
// Arrays that a server allocates for its caller are returned in std::vector, so nothing is freed
// by hand; "no per-item results returned" is an empty vector.
#include <cstdint>
#include <string>
#include <vector>

#include "kestrel/opc/filetime.h"
#include "kestrel/opc/unknown.h"
#include "kestrel/opc/variant.h"

namespace kestrel {

using OPCHANDLE = uint32_t;

enum OPCDATASOURCE : uint32_t { OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2 };

enum OPCSERVERSTATE : uint32_t {
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
};

enum OPCNAMESPACETYPE : uint32_t { OPC_NS_HIERARCHIAL = 1, OPC_NS_FLAT = 2 };
enum OPCBROWSETYPE : uint32_t { OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3 };
enum OPCBROWSEDIRECTION : uint32_t { OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2, OPC_BROWSE_TO = 3 };
enum OPCENUMSCOPE : uint32_t {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
};

// Access rights of an item.
constexpr DWORD OPC_READABLE = 1;
constexpr DWORD OPC_WRITEABLE = 2;

// Quality word: the top two bits of the low byte give the class.
constexpr WORD OPC_QUALITY_MASK = 0xC0;
constexpr WORD OPC_QUALITY_BAD = 0x00;
constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
constexpr WORD OPC_QUALITY_GOOD = 0xC0;
constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;

// Item property ids answered by IOPCItemProperties.
constexpr DWORD OPC_PROP_CDT = 1;
constexpr DWORD OPC_PROP_VALUE = 2;
constexpr DWORD OPC_PROP_QUALITY = 3;
constexpr DWORD OPC_PROP_TIME = 4;
constexpr DWORD OPC_PROP_RIGHTS = 5;
constexpr DWORD OPC_PROP_SCANRATE = 6;
constexpr DWORD OPC_PROP_DESC = 101;

struct OPCSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState = OPC_STATUS_RUNNING;
    DWORD dwGroupCount = 0;
    DWORD dwBandWidth = 0;
    WORD wMajorVersion = 0;
    WORD wMinorVersion = 0;
    WORD wBuildNumber = 0;
    WORD wReserved = 0;
    std::u16string szVendorInfo;
};

struct OPCITEMDEF {
    std::u16string szAccessPath;  // empty = none
    std::u16string szItemID;
    BOOL bActive = TRUE;
    OPCHANDLE hClient = 0;
    std::vector<uint8_t> blob;
    VARTYPE vtRequestedDataType = VT_EMPTY;
    WORD wReserved = 0;
};

struct OPCITEMRESULT {
    OPCHANDLE hServer = 0;
    VARTYPE vtCanonicalDataType = VT_EMPTY;
    WORD wReserved = 0;
    DWORD dwAccessRights = 0;
    std::vector<uint8_t> blob;
};

struct OPCITEMSTATE {
    OPCHANDLE hClient = 0;
    FILETIME ftTimeStamp;
    WORD wQuality = OPC_QUALITY_BAD;
    WORD wReserved = 0;
    VARIANT vDataValue;
};

}  // namespace kestrel
