// The embedding side of a control: every interface a container uses to site, activate,
// draw, persist and script it, and the control's child window. A control derives from it,
// gives its identity and member table, and overrides the hooks at the bottom.
#ifndef OLE_CONTROL_H
#define OLE_CONTROL_H

#include "connection_point.h"
#include "dispatch_table.h"
#include "ole_module.h"

#include <ocidl.h>
#include <olectl.h>

#include <span>

namespace ole {

// Constant data that describes one control class to OleControl. The base keeps a reference to this
// structure, and the structure holds pointers and a span instead of copies, so it and everything
// it points to must outlive each control built from it. Static storage fits; a temporary passed to
// the constructor would leave a dangling reference.
struct ControlIdentity {
    const CLSID *clsid;
    const IID *dispatch_iid;
    const IID *events_iid;
    const GUID *libid;
    WORD major, minor;
    const CLSID *property_page;
    DWORD misc_status;
    const wchar_t *window_class;
    std::span<const DispatchMember> members;
};

// A script boolean the control keeps across sessions (PARAM elements, streams).
struct PersistedFlag {
    // The position of an entry in the span from persisted_flags() is the index that
    // persisted_value() takes, so the two must list the flags in the same order.
    const wchar_t *name;
    BOOL default_value;
};

// The eleven interfaces bring several separate IUnknown bases (and two of IPersist and of
// IOleWindow), so a plain cast of `this` to one of those is ambiguous. A cast has to go through a
// chosen interface, and a request for IUnknown must give the same pointer each time, because COM
// compares objects by it. The single AddRef and Release below override the methods of all these
// bases, so one count covers the whole object.
class OleControl : public IDispatch,
                   public IOleObject,
                   public IOleInPlaceObject,
                   public IOleInPlaceActiveObject,
                   public IOleControl,
                   public IViewObject2,
                   public IPersistPropertyBag,
                   public IPersistStreamInit,
                   public IProvideClassInfo2,
                   public ISpecifyPropertyPages,
                   public IConnectionPointContainer {
  public:
    // Stores the reference without copying. The new object already has a count of one, which
    // belongs to its creator: ClassFactory::CreateInstance gives that one back after its
    // QueryInterface.
    explicit OleControl(const ControlIdentity &identity);
    // Virtual, so deleting through an OleControl pointer destroys the derived control too. The
    // derived part is gone by the time this body runs, so a hook called from here would reach only
    // the base version; cleanup that needs the derived class belongs in its own destructor or in
    // on_close.
    virtual ~OleControl();

    // Null while no window exists, so callers test it or run only after on_create. The handle is
    // borrowed and must not be destroyed by them.
    HWND window() const { return window_; }
    EventSource &events() { return events_; }
    // The registered type library (or the module's own when it is not registered).
    HRESULT type_library(ITypeLib **out);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo **out) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *names, UINT count, LCID, DISPID *ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS *params, VARIANT *result,
                                     EXCEPINFO *exception, UINT *arg_error) override;
    // IOleObject
    HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite *site) override;
    HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite **site) override;
    HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close(DWORD save_option) override;
    HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker **out) override;
    HRESULT STDMETHODCALLTYPE InitFromData(IDataObject *, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject **out) override;
    HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite *site, LONG, HWND parent,
                                     LPCRECT position) override;
    HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB **out) override;
    HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID *clsid) override;
    HRESULT STDMETHODCALLTYPE GetUserType(DWORD form, LPOLESTR *type) override;
    HRESULT STDMETHODCALLTYPE SetExtent(DWORD aspect, SIZEL *size) override;
    // IOleObject's form. IViewObject2 has a GetExtent of its own with more parameters, so the
    // class overrides both, and a change to how the size is reported has to cover the two.
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, SIZEL *size) override;
    HRESULT STDMETHODCALLTYPE Advise(IAdviseSink *sink, DWORD *cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA **out) override;
    HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD aspect, DWORD *status) override;
    HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE *) override { return E_NOTIMPL; }
    // IOleWindow, IOleInPlaceObject, IOleInPlaceActiveObject
    HRESULT STDMETHODCALLTYPE GetWindow(HWND *out) override;
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
    HRESULT STDMETHODCALLTYPE UIDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT position, LPCRECT clip) override;
    HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return E_NOTIMPL; }
    // S_FALSE says the key was not used, so the container goes on to handle it as its own
    // accelerator or input.
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG) override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow *, BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    // IOleControl
    HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO *info) override;
    HRESULT STDMETHODCALLTYPE OnMnemonic(MSG *) override { return E_NOTIMPL; }
    // Ambient properties are not tracked here; a control that depends on one has to override this
    // or ask the site when it needs the value.
    HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL) override { return S_OK; }
    // IViewObject2
    HRESULT STDMETHODCALLTYPE Draw(DWORD aspect, LONG, void *, DVTARGETDEVICE *, HDC, HDC dc, LPCRECTL bounds,
                                   LPCRECTL, BOOL(STDMETHODCALLTYPE *)(ULONG_PTR), ULONG_PTR) override;
    HRESULT STDMETHODCALLTYPE GetColorSet(DWORD, LONG, void *, DVTARGETDEVICE *, HDC, LOGPALETTE **) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Freeze(DWORD, LONG, void *, DWORD *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unfreeze(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD flags, IAdviseSink *sink) override;
    HRESULT STDMETHODCALLTYPE GetAdvise(DWORD *aspects, DWORD *flags, IAdviseSink **sink) override;
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, LONG, DVTARGETDEVICE *, LPSIZEL size) override;
    // IPersist, IPersistPropertyBag, IPersistStreamInit
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID *clsid) override;
    HRESULT STDMETHODCALLTYPE InitNew() override;
    HRESULT STDMETHODCALLTYPE Load(IPropertyBag *bag, IErrorLog *log) override;
    HRESULT STDMETHODCALLTYPE Save(IPropertyBag *bag, BOOL, BOOL) override;
    // S_FALSE means nothing has changed since the last save, whatever the flags now hold, so a
    // container that asks first may skip the stream Save.
    HRESULT STDMETHODCALLTYPE IsDirty() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(LPSTREAM stream) override;
    HRESULT STDMETHODCALLTYPE Save(LPSTREAM stream, BOOL) override;
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER *size) override;
    // IProvideClassInfo2
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo **out) override;
    HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID *guid) override;
    // ISpecifyPropertyPages
    HRESULT STDMETHODCALLTYPE GetPages(CAUUID *pages) override;
    // IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints **out) override;
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint **out) override;

  protected:
    // The window exists: the control starts what needs it.
    virtual void on_create() {}
    // The container closes the control (before its window goes).
    virtual void on_close(DWORD) {}
    // Messages of the control's window; `handled` false passes them to the default handling.
    virtual LRESULT on_message(UINT, WPARAM, LPARAM, bool &handled)
    {
        // The default leaves every message unhandled, and the zero result then carries no meaning.
        handled = false;
        return 0;
    }
    virtual void on_draw(HDC, const RECT &) {}
    // The persisted flags and where each one is kept.
    virtual std::span<const PersistedFlag> persisted_flags() const { return {}; }
    // Returns the address of the control's own BOOL for that index. The null default goes with the
    // empty default span: a control that overrides persisted_flags() has to override this as well.
    virtual BOOL *persisted_value(size_t) { return nullptr; }
    // The void pointer is the address of the OleControl part. Code that turns it back must cast to
    // OleControl first and only then to the derived class, since with several bases another cast
    // could give a shifted address.
    void *dispatch_object() { return this; }

  private:
    // Static because Windows calls it without an object; the control has to be found from the
    // window handle.
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    HRESULT activate(IOleClientSite *site, HWND parent, LPCRECT position);
    void reset_flags();
    void release_site();

    const ControlIdentity &identity_;
    // Constructing this member also takes a module lock and destroying it returns the lock, so the
    // module counts as in use while any control lives.
    RefCount refs_;
    EventSource events_;
    // This and the next four interface pointers are raw: one that holds a reference needs an
    // explicit Release before it is overwritten or the object goes.
    IOleClientSite *site_ = nullptr;
    IOleInPlaceSite *in_place_site_ = nullptr;
    IOleAdviseHolder *advise_holder_ = nullptr;
    // One pointer is enough, since IViewObject keeps a single advise connection at a time, unlike
    // IOleObject::Advise, which needs a holder for many.
    IAdviseSink *view_sink_ = nullptr;
    DWORD view_aspects_ = 0, view_flags_ = 0;
    ITypeLib *type_library_ = nullptr;
    HWND window_ = nullptr;
    // HIMETRIC counts 2540 units to the inch: 320 * 2540 / 96 = 8466.7, rounded to 8467, and 240 *
    // 2540 / 96 = 6350.
    SIZEL extent_ = {8467, 6350}; // 320 x 240 pixels in HIMETRIC at 96 dpi
};

} // namespace ole

#endif
