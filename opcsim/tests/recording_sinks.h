/*
 * Client-side callback objects for the tests, one each for DA data changes, shutdown requests and
 * AE events. Each callback copies its caller's arrays into public vectors, together with the
 * calling thread's id, while holding the object's own mutex. A test can therefore check both what
 * arrived and on which thread. AdviseOn connects a sink to an object's connection point and
 * returns the cookie, or 0 on failure.
 */
#pragma once
// Client-side callback objects for the tests: they record every call with the thread it ran on.
#include <mutex>
#include <thread>
#include <vector>

#include "kestrel/opc/com_object.h"
#include "kestrel/opc/connection_point.h"
#include "kestrel/opc/opc_ae.h"

namespace opcsim::testing {

using namespace kestrel;

// One entry per OnDataChange or OnReadComplete call. The four vectors line up index by index and
// each holds dwCount entries.
struct ValuesCall {
    DWORD transaction = 0;
    OPCHANDLE group = 0;
    std::vector<OPCHANDLE> handles;
    std::vector<VARIANT> values;
    std::vector<WORD> qualities;
    std::vector<HRESULT> errors;
    std::thread::id thread;
};

// One entry per OnWriteComplete call. handles and errors line up index by index.
struct WriteCall {
    DWORD transaction = 0;
    OPCHANDLE group = 0;
    HRESULT master = S_OK;
    std::vector<OPCHANDLE> handles;
    std::vector<HRESULT> errors;
    std::thread::id thread;
};

class RecordingDataCallback final : public ComObject<IOPCDataCallback> {
  public:
    // The master error, master quality and timestamps are not recorded.
    HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD dwCount,
                         const OPCHANDLE* phClientItems, const VARIANT* pvValues,
                         const WORD* pwQualities, const FILETIME*,
                         const HRESULT* pErrors) override {
        Record(changes, dwTransid, hGroup, dwCount, phClientItems, pvValues, pwQualities, pErrors);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD dwCount,
                           const OPCHANDLE* phClientItems, const VARIANT* pvValues,
                           const WORD* pwQualities, const FILETIME*,
                           const HRESULT* pErrors) override {
        Record(reads, dwTransid, hGroup, dwCount, phClientItems, pvValues, pwQualities, pErrors);
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                            const OPCHANDLE* pClienthandles, const HRESULT* pErrors) override {
        // Unlike the data calls, the master error is kept here.
        std::lock_guard lock(mutex);
        writes.push_back(WriteCall{dwTransid,
                                   hGroup,
                                   hrMastererr,
                                   {pClienthandles, pClienthandles + dwCount},
                                   {pErrors, pErrors + dwCount},
                                   std::this_thread::get_id()});
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE) override {
        std::lock_guard lock(mutex);
        cancels.push_back(dwTransid);
        return S_OK;
    }

    // Guards every vector below. A test reading them while callbacks may still arrive should take
    // this mutex.
    std::mutex mutex;
    std::vector<ValuesCall> changes, reads;
    std::vector<WriteCall> writes;
    std::vector<DWORD> cancels;

  private:
    // Copies n entries from each pointer, so each pointer must cover n entries. With n = 0 every
    // vector stays empty.
    void Record(std::vector<ValuesCall>& to, DWORD transid, OPCHANDLE group, DWORD n,
                const OPCHANDLE* h, const VARIANT* v, const WORD* q, const HRESULT* e) {
        std::lock_guard lock(mutex);
        to.push_back(ValuesCall{transid,
                                group,
                                {h, h + n},
                                {v, v + n},
                                {q, q + n},
                                {e, e + n},
                                std::this_thread::get_id()});
    }
};

class RecordingShutdown final : public ComObject<IOPCShutdown> {
  public:
    HRESULT ShutdownRequest(const std::u16string& szReason) override {
        std::lock_guard lock(mutex);
        // reasons and threads grow together, one entry per request.
        reasons.push_back(szReason);
        threads.push_back(std::this_thread::get_id());
        return S_OK;
    }
    std::mutex mutex;
    std::vector<std::u16string> reasons;
    std::vector<std::thread::id> threads;
};

class RecordingEventSink final : public ComObject<IOPCEventSink> {
  public:
    HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL, BOOL, DWORD dwCount,
                    const ONEVENTSTRUCT* pEvents) override {
        std::lock_guard lock(mutex);
        // Only the latest call's client subscription handle is kept.
        subscription = hClientSubscription;
        // Each call adds one inner vector, so calls.size() counts callbacks and the inner size
        // counts events.
        calls.emplace_back(pEvents, pEvents + dwCount);
        threads.push_back(std::this_thread::get_id());
        return S_OK;
    }
    std::mutex mutex;
    OPCHANDLE subscription = 0;
    std::vector<std::vector<ONEVENTSTRUCT>> calls;
    std::vector<std::thread::id> threads;
};

// Advises `sink` on the point of `Sink` that `container` offers; the cookie, or 0 on failure.
template <class Sink, class Container>
DWORD AdviseOn(const ComPtr<Container>& holder, IUnknown* sink) {
    ComPtr<IConnectionPointContainer> container;
    // Each failing step returns 0 at once.
    if (FAILED(holder.As(&container))) return 0;
    ComPtr<IConnectionPoint> point;
    // Sink::iid selects which connection point to use.
    if (FAILED(container->FindConnectionPoint(Sink::iid, point.ReleaseAndGetAddressOf()))) return 0;
    DWORD cookie = 0;
    return SUCCEEDED(point->Advise(sink, &cookie)) ? cookie : 0;
}

}  // namespace opcsim::testing
