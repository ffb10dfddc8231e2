// One outgoing event interface: the connection point that sinks advise, and firing an event
// through each sink's IDispatch::Invoke with the event's DISPID.
#ifndef OLE_CONNECTION_POINT_H
#define OLE_CONNECTION_POINT_H

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <initializer_list>
#include <vector>

namespace ole {

class EventSource final : public IConnectionPoint {
  public:
    // `owner` is the connection point container: it holds this object and lends it its count.
    EventSource(IConnectionPointContainer *owner, REFIID events);
    ~EventSource();

    // Fires one event with long arguments in declaration order, to every sink in turn.
    void fire(DISPID id, std::initializer_list<long> args);
    void disconnect_all();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID *iid) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer **out) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown *sink, DWORD *cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections **out) override;

  private:
    struct Sink {
        DWORD cookie;
        IDispatch *dispatch;
    };
    IConnectionPointContainer *owner_;
    IID events_;
    std::vector<Sink> sinks_;
    DWORD next_cookie_ = 1;
};

} // namespace ole

#endif
