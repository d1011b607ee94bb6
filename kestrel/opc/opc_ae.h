/*
 * Declares the Alarms and Events side of the server interface as the gateway calls it: status and
 * event structures, the condition state and change-mask bits, and three interfaces.
 * IOPCEventServer reports status, acknowledges conditions and creates a subscription object that
 * is returned as IOPCEventSubscriptionMgt. The subscription's state is read and changed through
 * GetState and SetState. Events arrive through OnEvent on an IOPCEventSink that the client
 * implements. Strings are std::u16string, and server-filled arrays come back in vectors, as in
 * opc_da.h.
 */
#pragma once
// OPC Alarms and Events interfaces as the gateway calls them.
#include <string>
#include <vector>

#include "kestrel/opc/opc_da.h"

namespace kestrel {

enum OPCEVENTSERVERSTATE : uint32_t {
    OPCAE_STATUS_RUNNING = 1,
    OPCAE_STATUS_FAILED = 2,
    OPCAE_STATUS_NOCONFIG = 3,
    OPCAE_STATUS_SUSPENDED = 4,
    OPCAE_STATUS_TEST = 5,
};

// Event types.
constexpr DWORD OPC_SIMPLE_EVENT = 1;
// Each event type is its own bit (1, 2 and 4), so a set of types fits in one DWORD.
constexpr DWORD OPC_TRACKING_EVENT = 2;
constexpr DWORD OPC_CONDITION_EVENT = 4;

// Condition states (wNewState) and change mask bits (wChangeMask).
constexpr WORD OPC_CONDITION_ENABLED = 0x1;
// wNewState combines these bits; for example, an enabled, active, unacknowledged condition is 0x1
// | 0x2 = 0x3.
constexpr WORD OPC_CONDITION_ACTIVE = 0x2;
constexpr WORD OPC_CONDITION_ACKED = 0x4;
// wChangeMask uses a separate bit set from the state bits, although their values overlap, so the
// two fields must not be mixed.
constexpr WORD OPC_CHANGE_ACTIVE_STATE = 0x1;
constexpr WORD OPC_CHANGE_ACK_STATE = 0x2;
constexpr WORD OPC_CHANGE_ENABLE_STATE = 0x4;
constexpr WORD OPC_CHANGE_QUALITY = 0x8;
constexpr WORD OPC_CHANGE_SEVERITY = 0x10;
constexpr WORD OPC_CHANGE_SUBCONDITION = 0x20;
constexpr WORD OPC_CHANGE_MESSAGE = 0x40;
constexpr WORD OPC_CHANGE_ATTRIBUTE = 0x80;

struct OPCEVENTSERVERSTATUS {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    // Defaults to running, so any status field the server leaves unset reads as running.
    OPCEVENTSERVERSTATE dwServerState = OPCAE_STATUS_RUNNING;
    WORD wMajorVersion = 0;
    WORD wMinorVersion = 0;
    WORD wBuildNumber = 0;
    std::u16string szVendorInfo;
};

struct ONEVENTSTRUCT {
    WORD wChangeMask = 0;
    WORD wNewState = 0;
    std::u16string szSource;
    FILETIME ftTime;
    std::u16string szMessage;
    DWORD dwEventType = OPC_SIMPLE_EVENT;
    DWORD dwEventCategory = 0;
    DWORD dwSeverity = 0;
    std::u16string szConditionName;
    std::u16string szSubconditionName;
    WORD wQuality = OPC_QUALITY_GOOD;
    WORD wReserved = 0;
    BOOL bAckRequired = FALSE;
    FILETIME ftActiveTime;
    DWORD dwCookie = 0;
    // Index attributes by pEventAttributes.size() rather than by this count.
    DWORD dwNumEventAttrs = 0;
    std::vector<VARIANT> pEventAttributes;  // may be empty even when dwNumEventAttrs is not 0
    std::u16string szActorID;
};

struct IOPCEventServer : IUnknown {
    // Ids 0x21 to 0x23 keep these interfaces apart from the Data Access ones in opc_da.h, which
    // use 0x01 to 0x0B.
    static constexpr IID iid = KestrelIid(0x21);
    virtual HRESULT GetStatus(OPCEVENTSERVERSTATUS* pEventServerStatus) = 0;
    // *ppUnk receives the subscription as `riid` (IOPCEventSubscriptionMgt).
    virtual HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                            OPCHANDLE hClientSubscription, const IID& riid,
                                            void** ppUnk, DWORD* pdwRevisedBufferTime,
                                            DWORD* pdwRevisedMaxSize) = 0;
    // Arrays hold dwCount entries each.
    virtual HRESULT AckCondition(DWORD dwCount, const std::u16string& szAcknowledgerID,
                                 const std::u16string& szComment, const std::u16string* pszSource,
                                 const std::u16string* pszConditionName,
                                 const FILETIME* pftActiveTime, const DWORD* pdwCookie,
                                 std::vector<HRESULT>* ppErrors) = 0;
};

struct IOPCEventSubscriptionMgt : IUnknown {
    static constexpr IID iid = KestrelIid(0x22);
    virtual HRESULT SetState(const BOOL* pbActive, const DWORD* pdwBufferTime,
                             const DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                             DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) = 0;
    virtual HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                             OPCHANDLE* phClientSubscription) = 0;
};

// Implemented by the client, advised on the subscription's connection point.
struct IOPCEventSink : IUnknown {
    static constexpr IID iid = KestrelIid(0x23);
    // pEvents points to dwCount events.
    virtual HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh,
                            DWORD dwCount, const ONEVENTSTRUCT* pEvents) = 0;
};

}  // namespace kestrel
