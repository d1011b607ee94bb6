#pragma once
// Connection points: how a client hands its callback object (sink) to a server object. The
// server finds the point for a sink interface; Advise returns a cookie that Unadvise takes back.
// ConnectionPoint<Sink> is the reusable server side of one point.
#include <map>
#include <mutex>
#include <vector>

#include "kestrel/opc/com_object.h"

namespace kestrel {

struct IConnectionPoint : IUnknown {
    static constexpr IID iid = KestrelIid(0x31);
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    // `pUnkSink` must offer the point's interface (else CONNECT_E_CANNOTCONNECT).
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie that is not advised.
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
};

struct IConnectionPointContainer : IUnknown {
    static constexpr IID iid = KestrelIid(0x32);
    // CONNECT_E_NOCONNECTION when the object has no point for `riid`.
    virtual HRESULT FindConnectionPoint(const IID& riid, IConnectionPoint** ppCP) = 0;
};

template <class Sink>
class ConnectionPoint final : public ComObject<IConnectionPoint> {
  public:
    // `max_sinks` 0 = unlimited; beyond it Advise answers CONNECT_E_ADVISELIMIT.
    explicit ConnectionPoint(size_t max_sinks = 0) : max_sinks_(max_sinks) {}

    HRESULT GetConnectionInterface(IID* pIID) override {
        if (!pIID) return E_POINTER;
        *pIID = Sink::iid;
        return S_OK;
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        if (!pUnkSink || !pdwCookie) return E_POINTER;
        ComPtr<Sink> sink;
        if (FAILED(QueryAs(pUnkSink, &sink))) return CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(mutex_);
        if (max_sinks_ != 0 && sinks_.size() >= max_sinks_) return CONNECT_E_ADVISELIMIT;
        *pdwCookie = ++last_cookie_;
        sinks_.emplace(*pdwCookie, std::move(sink));
        return S_OK;
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        ComPtr<Sink> gone;  // released outside the lock: the sink may call back in
        std::lock_guard lock(mutex_);
        auto it = sinks_.find(dwCookie);
        if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
        gone = std::move(it->second);
        sinks_.erase(it);
        return S_OK;
    }

    // The sinks advised now, each with its own reference.
    std::vector<ComPtr<Sink>> Sinks() const {
        std::lock_guard lock(mutex_);
        std::vector<ComPtr<Sink>> out;
        out.reserve(sinks_.size());
        for (const auto& [cookie, sink] : sinks_) out.push_back(sink);
        return out;
    }
    // Drops every sink (the server object goes away).
    void Clear() {
        std::map<DWORD, ComPtr<Sink>> gone;
        std::lock_guard lock(mutex_);
        gone.swap(sinks_);
    }

  private:
    mutable std::mutex mutex_;
    std::map<DWORD, ComPtr<Sink>> sinks_;
    DWORD last_cookie_ = 0;
    const size_t max_sinks_;
};

// Client side: ends the advice `cookie` at the container's point for `iid` and sets the cookie to
// 0. No container, a zero cookie or a point the container no longer finds leave nothing to end.
inline void UnadviseAt(IConnectionPointContainer* container, const IID& iid, DWORD& cookie) {
    if (container != nullptr && cookie != 0) {
        ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(container->FindConnectionPoint(iid, point.ReleaseAndGetAddressOf())))
            point->Unadvise(cookie);
    }
    cookie = 0;
}

}  // namespace kestrel
