#pragma once
// OPC Data Access interfaces as the gateway calls them. Inputs are passed as counts and arrays
// as on the wire; outputs that the server allocates come back in vectors. A method that is
// given a per-item error vector fills one entry per input item when it returns S_OK or S_FALSE.
#include <string>
#include <vector>

#include "kestrel/opc/enum_string.h"
#include "kestrel/opc/opc_types.h"

namespace kestrel {

struct IOPCServer : IUnknown {
    static constexpr IID iid = KestrelIid(0x01);
    // Creates a group; *ppUnk receives the group object as `riid`.
    virtual HRESULT AddGroup(const std::u16string& szName, BOOL bActive,
                             DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                             const int32_t* pTimeBias, const float* pPercentDeadband, LCID dwLCID,
                             OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, const IID& riid,
                             void** ppUnk) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, std::u16string* pString) = 0;
    virtual HRESULT GetGroupByName(const std::u16string& szName, const IID& riid, void** ppUnk) = 0;
    virtual HRESULT GetStatus(OPCSERVERSTATUS* pServerStatus) = 0;
    virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    // The groups of `dwScope`, each as IUnknown (stands in for an IEnumUnknown).
    virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope,
                                          std::vector<ComPtr<IUnknown>>* groups) = 0;
};

struct IOPCCommon : IUnknown {
    static constexpr IID iid = KestrelIid(0x02);
    virtual HRESULT SetLocaleID(LCID dwLcid) = 0;
    virtual HRESULT GetLocaleID(LCID* pdwLcid) = 0;
    virtual HRESULT GetErrorString(HRESULT dwError, std::u16string* ppString) = 0;
    virtual HRESULT SetClientName(const std::u16string& szName) = 0;
};

// Held by a connection only; the gateway calls nothing on these two.
struct IOPCServerPublicGroups : IUnknown {
    static constexpr IID iid = KestrelIid(0x03);
};
struct IPersistFile : IUnknown {
    static constexpr IID iid = KestrelIid(0x04);
};

struct IOPCItemMgt : IUnknown {
    static constexpr IID iid = KestrelIid(0x05);
    virtual HRESULT AddItems(DWORD dwCount, const OPCITEMDEF* pItemArray,
                             std::vector<OPCITEMRESULT>* ppAddResults,
                             std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT ValidateItems(DWORD dwCount, const OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                  std::vector<OPCITEMRESULT>* ppValidationResults,
                                  std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT RemoveItems(DWORD dwCount, const OPCHANDLE* phServer,
                                std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT SetActiveState(DWORD dwCount, const OPCHANDLE* phServer, BOOL bActive,
                                   std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT SetClientHandles(DWORD dwCount, const OPCHANDLE* phServer,
                                     const OPCHANDLE* phClient, std::vector<HRESULT>* ppErrors) = 0;
};

struct IOPCSyncIO : IUnknown {
    static constexpr IID iid = KestrelIid(0x06);
    virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, const OPCHANDLE* phServer,
                         std::vector<OPCITEMSTATE>* ppItemValues,
                         std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pItemValues,
                          std::vector<HRESULT>* ppErrors) = 0;
};

// Results come later through IOPCDataCallback (OnReadComplete, OnWriteComplete, OnDataChange for
// Refresh2) on the group's connection point.
struct IOPCAsyncIO2 : IUnknown {
    static constexpr IID iid = KestrelIid(0x07);
    virtual HRESULT Read(DWORD dwCount, const OPCHANDLE* phServer, DWORD dwTransactionID,
                         DWORD* pdwCancelID, std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, const OPCHANDLE* phServer, const VARIANT* pItemValues,
                          DWORD dwTransactionID, DWORD* pdwCancelID,
                          std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
    virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
    virtual HRESULT SetEnable(BOOL bEnable) = 0;
    virtual HRESULT GetEnable(BOOL* pbEnable) = 0;
};

// Implemented by the client. Arrays hold dwCount entries each.
struct IOPCDataCallback : IUnknown {
    static constexpr IID iid = KestrelIid(0x08);
    virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                 HRESULT hrMastererror, DWORD dwCount,
                                 const OPCHANDLE* phClientItems, const VARIANT* pvValues,
                                 const WORD* pwQualities, const FILETIME* pftTimeStamps,
                                 const HRESULT* pErrors) = 0;
    virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality,
                                   HRESULT hrMastererror, DWORD dwCount,
                                   const OPCHANDLE* phClientItems, const VARIANT* pvValues,
                                   const WORD* pwQualities, const FILETIME* pftTimeStamps,
                                   const HRESULT* pErrors) = 0;
    virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr,
                                    DWORD dwCount, const OPCHANDLE* pClienthandles,
                                    const HRESULT* pErrors) = 0;
    virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;
};

struct IOPCBrowseServerAddressSpace : IUnknown {
    static constexpr IID iid = KestrelIid(0x09);
    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
    virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection,
                                         const std::u16string& szString) = 0;
    // Names at the current position (or all item ids with OPC_FLAT) matching the filter
    // ('*' any run, '?' one character; empty = all), the data type (VT_EMPTY = any) and the
    // access rights (0 = any).
    virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType,
                                     const std::u16string& szFilterCriteria,
                                     VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                     ComPtr<IEnumString>* ppIEnumString) = 0;
    virtual HRESULT GetItemID(const std::u16string& szItemDataID, std::u16string* szItemID) = 0;
    virtual HRESULT BrowseAccessPaths(const std::u16string& szItemID,
                                      ComPtr<IEnumString>* ppIEnumString) = 0;
};

struct IOPCItemProperties : IUnknown {
    static constexpr IID iid = KestrelIid(0x0A);
    virtual HRESULT QueryAvailableProperties(const std::u16string& szItemID,
                                             std::vector<DWORD>* ppPropertyIDs,
                                             std::vector<std::u16string>* ppDescriptions,
                                             std::vector<VARTYPE>* ppvtDataTypes) = 0;
    virtual HRESULT GetItemProperties(const std::u16string& szItemID, DWORD dwCount,
                                      const DWORD* pdwPropertyIDs, std::vector<VARIANT>* ppvData,
                                      std::vector<HRESULT>* ppErrors) = 0;
    virtual HRESULT LookupItemIDs(const std::u16string& szItemID, DWORD dwCount,
                                  const DWORD* pdwPropertyIDs,
                                  std::vector<std::u16string>* ppszNewItemIDs,
                                  std::vector<HRESULT>* ppErrors) = 0;
};

// Implemented by the client, advised on the server object's connection point.
struct IOPCShutdown : IUnknown {
    static constexpr IID iid = KestrelIid(0x0B);
    virtual HRESULT ShutdownRequest(const std::u16string& szReason) = 0;
};

}  // namespace kestrel
