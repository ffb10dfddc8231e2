/*
 * Keeps the sinks advised for one event interface and calls them through IDispatch when an event
 * fires. Advise takes a reference on a sink and hands back a cookie; Unadvise or disconnect_all
 * gives that reference up. The object has no count of its own: AddRef and Release go to the owner,
 * so a client holding this connection point keeps the container alive.
 */
#include "connection_point.h"

namespace ole {

EventSource::EventSource(IConnectionPointContainer *owner, REFIID events) : owner_(owner), events_(events)
{
}

EventSource::~EventSource()
{
    disconnect_all();
}

void EventSource::disconnect_all()
{
    std::vector<Sink> sinks;
    // The member list is emptied before the first Release, so a sink that calls back in here finds
    // no entry to release twice.
    sinks.swap(sinks_);
    for (const Sink &sink : sinks)
        sink.dispatch->Release();
}

void EventSource::fire(DISPID id, std::initializer_list<long> args)
{
    std::vector<VARIANT> values(args.size());
    // With args {5, 7}, i starts at 2: 5 lands in values[1] and 7 in values[0].
    size_t i = args.size();
    for (long value : args) { // last argument first, as IDispatch::Invoke takes them
        --i;
        VariantInit(&values[i]);
        values[i].vt = VT_I4;
        values[i].lVal = value;
    }
    DISPPARAMS params = {values.empty() ? nullptr : values.data(), nullptr, static_cast<UINT>(values.size()), 0};
    // A sink may unadvise while it handles the event: fire to a copy of the list.
    std::vector<Sink> sinks = sinks_;
    // These references keep a sink valid until its turn, even if an earlier handler unadvised it.
    for (const Sink &sink : sinks)
        sink.dispatch->AddRef();
    for (const Sink &sink : sinks) {
        VARIANT result;
        VariantInit(&result);
        sink.dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        VariantClear(&result);
        sink.dispatch->Release();
    }
}

HRESULT EventSource::QueryInterface(REFIID iid, void **out)
{
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IConnectionPoint)) {
        *out = static_cast<IConnectionPoint *>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG EventSource::AddRef()
{
    return owner_->AddRef();
}

ULONG EventSource::Release()
{
    return owner_->Release();
}

HRESULT EventSource::GetConnectionInterface(IID *iid)
{
    if (iid == nullptr)
        return E_POINTER;
    *iid = events_;
    return S_OK;
}

HRESULT EventSource::GetConnectionPointContainer(IConnectionPointContainer **out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = owner_;
    owner_->AddRef();
    return S_OK;
}

HRESULT EventSource::Advise(IUnknown *sink, DWORD *cookie)
{
    if (sink == nullptr || cookie == nullptr)
        return E_POINTER;
    IDispatch *dispatch = nullptr;
    // A sink that refuses the event IID but answers IDispatch is accepted too. The reference from
    // QueryInterface stays with the list entry.
    if (FAILED(sink->QueryInterface(events_, reinterpret_cast<void **>(&dispatch))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&dispatch))))
        return CONNECT_E_CANNOTCONNECT;
    *cookie = next_cookie_++;
    sinks_.push_back({*cookie, dispatch});
    return S_OK;
}

HRESULT EventSource::Unadvise(DWORD cookie)
{
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->cookie == cookie) {
            IDispatch *dispatch = it->dispatch;
            // The entry leaves the list before Release, which may run sink code that changes
            // sinks_.
            sinks_.erase(it);
            dispatch->Release();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

HRESULT EventSource::EnumConnections(IEnumConnections **out)
{
    if (out)
        *out = nullptr;
    return E_NOTIMPL;
}

} // namespace ole
