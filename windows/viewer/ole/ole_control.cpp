/*
 * Implements the COM side of an embeddable control and leaves drawing, messages and stored state
 * to hooks such as on_draw, on_message and persisted_value. A container hands over its site with
 * SetClientSite and sets the flags through InitNew or a Load; DoVerb then leads to activate, which
 * creates the child window and routes its messages to window_proc. InPlaceDeactivate undoes that
 * and also serves Close and the destructor. Script calls go from Invoke to the member table, and
 * identity_ supplies the IDs, the table and the status bits.
 */
#include "ole_control.h"

namespace ole {

namespace {

// Takes the pointer by reference and sets it to null, so a second call on the same pointer does
// nothing.
template <typename T> void release(T *&pointer)
{
    if (pointer) {
        pointer->Release();
        pointer = nullptr;
    }
}

void register_window_class(const wchar_t *name)
{
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof(existing);
    // Controls that share a class name also share one registration, so a class that already exists
    // is left as it is.
    if (GetClassInfoExW(module_instance(), name, &existing))
        return;
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
    window_class.hInstance = module_instance();
    window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    window_class.lpszClassName = name;
    window_class.lpfnWndProc = DefWindowProcW; // replaced per window once it knows its control
    RegisterClassExW(&window_class);
}

} // namespace

OleControl::OleControl(const ControlIdentity &identity)
    : identity_(identity), events_(static_cast<IConnectionPointContainer *>(this), *identity.events_iid)
{
}

OleControl::~OleControl()
{
    events_.disconnect_all();
    InPlaceDeactivate(); // the window stops calling into the control before it goes
    release(view_sink_);
    release(advise_holder_);
    release(type_library_);
    release_site();
}

void OleControl::release_site()
{
    release(in_place_site_);
    release(site_);
}

// Loads the type library once and caches it. The registered library is tried first, then the
// module's own file, with REGKIND_NONE so that loading it registers nothing. The caller gets a
// reference of its own and must release it.
HRESULT OleControl::type_library(ITypeLib **out)
{
    if (type_library_ == nullptr &&
        FAILED(LoadRegTypeLib(*identity_.libid, identity_.major, identity_.minor, LOCALE_USER_DEFAULT, &type_library_)) &&
        FAILED(LoadTypeLibEx(module_path().c_str(), REGKIND_NONE, &type_library_)))
        return TYPE_E_CANTLOADLIBRARY;
    *out = type_library_;
    type_library_->AddRef();
    return S_OK;
}

HRESULT OleControl::QueryInterface(REFIID iid, void **out)
{
    if (out == nullptr)
        return E_POINTER;
    void *found = nullptr;
    // Each interface base has its own vtable pointer, so the cast must name the right base.
    // IUnknown is answered through IDispatch every time, because COM clients compare IUnknown
    // pointers to tell whether two interfaces belong to one object.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, *identity_.dispatch_iid))
        found = static_cast<IDispatch *>(this);
    else if (IsEqualIID(iid, IID_IOleObject))
        found = static_cast<IOleObject *>(this);
    else if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceObject))
        found = static_cast<IOleInPlaceObject *>(this);
    else if (IsEqualIID(iid, IID_IOleInPlaceActiveObject))
        found = static_cast<IOleInPlaceActiveObject *>(this);
    else if (IsEqualIID(iid, IID_IOleControl))
        found = static_cast<IOleControl *>(this);
    else if (IsEqualIID(iid, IID_IViewObject) || IsEqualIID(iid, IID_IViewObject2))
        found = static_cast<IViewObject2 *>(this);
    else if (IsEqualIID(iid, IID_IPersistPropertyBag))
        found = static_cast<IPersistPropertyBag *>(this);
    else if (IsEqualIID(iid, IID_IPersist) || IsEqualIID(iid, IID_IPersistStreamInit))
        found = static_cast<IPersistStreamInit *>(this);
    else if (IsEqualIID(iid, IID_IProvideClassInfo) || IsEqualIID(iid, IID_IProvideClassInfo2))
        found = static_cast<IProvideClassInfo2 *>(this);
    else if (IsEqualIID(iid, IID_ISpecifyPropertyPages))
        found = static_cast<ISpecifyPropertyPages *>(this);
    else if (IsEqualIID(iid, IID_IConnectionPointContainer))
        found = static_cast<IConnectionPointContainer *>(this);
    *out = found;
    if (found == nullptr)
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG OleControl::AddRef()
{
    return refs_.add();
}

ULONG OleControl::Release()
{
    // The count is kept in a local because refs_ no longer exists after delete this.
    const ULONG left = refs_.release();
    if (left == 0)
        delete this;
    return left;
}

HRESULT OleControl::GetTypeInfoCount(UINT *count)
{
    if (count == nullptr)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT OleControl::GetTypeInfo(UINT index, LCID, ITypeInfo **out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    if (index != 0)
        return DISP_E_BADINDEX;
    ITypeLib *library = nullptr;
    const HRESULT status = type_library(&library);
    if (FAILED(status))
        return status;
    const HRESULT found = library->GetTypeInfoOfGuid(*identity_.dispatch_iid, out);
    library->Release();
    return found;
}

HRESULT OleControl::GetIDsOfNames(REFIID, LPOLESTR *names, UINT count, LCID, DISPID *ids)
{
    return dispatch_ids_of_names(identity_.members, names, count, ids);
}

HRESULT OleControl::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS *params, VARIANT *result,
                           EXCEPINFO *exception, UINT *arg_error)
{
    AddRef(); // a member may make the container let go of the control
    const HRESULT status =
        dispatch_invoke(identity_.members, dispatch_object(), id, flags, params, result, exception, arg_error);
    Release();
    return status;
}

HRESULT OleControl::SetClientSite(IOleClientSite *site)
{
    // AddRef comes before release_site, so passing the site already held cannot drop its last
    // reference in between. A null site just clears the old one.
    if (site)
        site->AddRef();
    release_site();
    site_ = site;
    return S_OK;
}

HRESULT OleControl::GetClientSite(IOleClientSite **site)
{
    if (site == nullptr)
        return E_POINTER;
    *site = site_;
    if (site_)
        site_->AddRef();
    return S_OK;
}

HRESULT OleControl::Close(DWORD save_option)
{
    // The extra reference keeps the control alive to the end of the method, since on_close, the
    // site or an advise sink may make the container let go of it. The close notice is sent after
    // the window is gone.
    AddRef();
    on_close(save_option);
    InPlaceDeactivate();
    if (advise_holder_)
        advise_holder_->SendOnClose();
    Release();
    return S_OK;
}

HRESULT OleControl::GetMoniker(DWORD, DWORD, IMoniker **out)
{
    if (out)
        *out = nullptr;
    return E_NOTIMPL;
}

HRESULT OleControl::GetClipboardData(DWORD, IDataObject **out)
{
    if (out)
        *out = nullptr;
    return E_NOTIMPL;
}

HRESULT OleControl::DoVerb(LONG verb, LPMSG, IOleClientSite *site, LONG, HWND parent, LPCRECT position)
{
    switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
        return activate(site ? site : site_, parent, position);
    case OLEIVERB_HIDE:
        if (window_)
            ShowWindow(window_, SW_HIDE);
        return S_OK;
    default:
        // OLEOBJ_S_INVALIDVERB is a success code, so a caller testing with FAILED does not see an
        // unknown verb as an error.
        return OLEOBJ_S_INVALIDVERB;
    }
}

// Creates the window inside the container's in-place site, or just shows it if it exists. The site
// is asked with CanInPlaceActivate, then told with OnInPlaceActivate, and only then is the window
// made. After that notice, a failure has to be balanced with OnInPlaceDeactivate, as the window
// creation check does.
HRESULT OleControl::activate(IOleClientSite *site, HWND parent, LPCRECT position)
{
    if (window_) {
        ShowWindow(window_, SW_SHOW);
        return S_OK;
    }
    if (site == nullptr)
        return E_UNEXPECTED;
    IOleInPlaceSite *in_place = nullptr;
    if (FAILED(site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void **>(&in_place))))
        return E_NOINTERFACE;
    if (in_place->CanInPlaceActivate() != S_OK) {
        in_place->Release();
        return E_FAIL;
    }
    in_place->OnInPlaceActivate();
    // Without a position the control starts as 320 by 240 at the origin; GetWindowContext may
    // replace this below.
    RECT place = position ? *position : RECT{0, 0, 320, 240};
    HWND container = parent;
    in_place->GetWindow(&container);
    IOleInPlaceFrame *frame = nullptr;
    IOleInPlaceUIWindow *document = nullptr;
    RECT clip = place;
    OLEINPLACEFRAMEINFO frame_info{};
    frame_info.cb = sizeof(frame_info);
    // The call is made for the rectangle. The frame and document pointers come with references, so
    // they are released at once.
    if (SUCCEEDED(in_place->GetWindowContext(&frame, &document, &place, &clip, &frame_info))) {
        release(frame);
        release(document);
    }
    register_window_class(identity_.window_class);
    window_ = CreateWindowExW(0, identity_.window_class, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS,
                              place.left, place.top, place.right - place.left, place.bottom - place.top, container,
                              nullptr, module_instance(), nullptr);
    if (window_ == nullptr) {
        in_place->OnInPlaceDeactivate();
        in_place->Release();
        return E_FAIL;
    }
    // The control pointer is stored before the procedure is swapped, so window_proc finds it from
    // its first message. Messages sent during CreateWindowExW went to DefWindowProcW, so setup
    // that needs the window belongs in on_create.
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&OleControl::window_proc));
    release(in_place_site_);
    // The reference from QueryInterface moves into in_place_site_, so this path does not release
    // in_place. on_create then runs with both window and site set.
    in_place_site_ = in_place;
    on_create();
    return S_OK;
}

LRESULT CALLBACK OleControl::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto *control = reinterpret_cast<OleControl *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (control) {
        if (message == WM_PAINT) {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            RECT client;
            GetClientRect(window, &client);
            control->on_draw(dc, client);
            EndPaint(window, &paint);
            return 0;
        }
        // The flag starts as true, so on_message has to clear it for a message that should get the
        // default processing.
        bool handled = true;
        const LRESULT result = control->on_message(message, wparam, lparam, handled);
        if (handled)
            return result;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HRESULT OleControl::EnumVerbs(IEnumOLEVERB **out)
{
    return OleRegEnumVerbs(*identity_.clsid, out);
}

HRESULT OleControl::GetUserClassID(CLSID *clsid)
{
    return GetClassID(clsid);
}

HRESULT OleControl::GetUserType(DWORD form, LPOLESTR *type)
{
    return OleRegGetUserType(*identity_.clsid, form, type);
}

HRESULT OleControl::SetExtent(DWORD aspect, SIZEL *size)
{
    if (aspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    if (size == nullptr)
        return E_POINTER;
    // The size is stored for GetExtent and does not move the window; SetObjectRects does that.
    extent_ = *size;
    return S_OK;
}

HRESULT OleControl::GetExtent(DWORD aspect, SIZEL *size)
{
    if (aspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    if (size == nullptr)
        return E_POINTER;
    *size = extent_;
    return S_OK;
}

HRESULT OleControl::Advise(IAdviseSink *sink, DWORD *cookie)
{
    // The holder is created by the first Advise; until then Unadvise and EnumAdvise answer without
    // one.
    if (advise_holder_ == nullptr && FAILED(CreateOleAdviseHolder(&advise_holder_)))
        return E_OUTOFMEMORY;
    return advise_holder_->Advise(sink, cookie);
}

HRESULT OleControl::Unadvise(DWORD cookie)
{
    return advise_holder_ ? advise_holder_->Unadvise(cookie) : OLE_E_NOCONNECTION;
}

HRESULT OleControl::EnumAdvise(IEnumSTATDATA **out)
{
    if (advise_holder_ == nullptr) {
        *out = nullptr;
        return S_OK;
    }
    return advise_holder_->EnumAdvise(out);
}

HRESULT OleControl::GetMiscStatus(DWORD, DWORD *status)
{
    if (status == nullptr)
        return E_POINTER;
    *status = identity_.misc_status;
    return S_OK;
}

HRESULT OleControl::GetWindow(HWND *out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = window_;
    return window_ ? S_OK : E_FAIL;
}

// Does nothing on a control that is not active, so the destructor may call it again after Close.
HRESULT OleControl::InPlaceDeactivate()
{
    if (window_) {
        HWND window = window_;
        // window_ is cleared first, so a nested call during DestroyWindow does not destroy the
        // window twice. With the user data zeroed, window_proc sends the destruction messages to
        // DefWindowProcW, and on_message does not see WM_DESTROY from here.
        window_ = nullptr;
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
    if (in_place_site_) {
        in_place_site_->OnInPlaceDeactivate();
        release(in_place_site_);
    }
    return S_OK;
}

HRESULT OleControl::SetObjectRects(LPCRECT position, LPCRECT)
{
    // MoveWindow wants a width and height: {10, 20, 330, 260} gives 320 by 240 at (10, 20). The
    // clip rectangle is ignored.
    if (position && window_)
        MoveWindow(window_, position->left, position->top, position->right - position->left,
                   position->bottom - position->top, TRUE);
    return S_OK;
}

HRESULT OleControl::GetControlInfo(CONTROLINFO *info)
{
    if (info == nullptr)
        return E_POINTER;
    info->cb = sizeof(*info);
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
}

HRESULT OleControl::Draw(DWORD aspect, LONG, void *, DVTARGETDEVICE *, HDC, HDC dc, LPCRECTL bounds, LPCRECTL,
                         BOOL(STDMETHODCALLTYPE *)(ULONG_PTR), ULONG_PTR)
{
    if (aspect != DVASPECT_CONTENT)
        return DV_E_DVASPECT;
    if (dc == nullptr || bounds == nullptr)
        return E_INVALIDARG;
    // This shares on_draw with WM_PAINT but does not need a window, so on_draw has to work from
    // the device context and rectangle it is given.
    const RECT area = {bounds->left, bounds->top, bounds->right, bounds->bottom};
    on_draw(dc, area);
    return S_OK;
}

HRESULT OleControl::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink *sink)
{
    // One view sink is held at a time, and a null sink ends the connection. The new one is
    // referenced first in case it is the one already held.
    if (sink)
        sink->AddRef();
    release(view_sink_);
    view_sink_ = sink;
    view_aspects_ = aspects;
    view_flags_ = flags;
    return S_OK;
}

HRESULT OleControl::GetAdvise(DWORD *aspects, DWORD *flags, IAdviseSink **sink)
{
    if (aspects)
        *aspects = view_aspects_;
    if (flags)
        *flags = view_flags_;
    if (sink) {
        *sink = view_sink_;
        if (view_sink_)
            view_sink_->AddRef();
    }
    return S_OK;
}

HRESULT OleControl::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE *, LPSIZEL size)
{
    return GetExtent(aspect, static_cast<SIZEL *>(size));
}

HRESULT OleControl::GetClassID(CLSID *clsid)
{
    if (clsid == nullptr)
        return E_POINTER;
    *clsid = *identity_.clsid;
    return S_OK;
}

void OleControl::reset_flags()
{
    // persisted_flags() and persisted_value() go by the same index, so position i must mean the
    // same flag in both. The Load and Save methods depend on this too.
    const auto flags = persisted_flags();
    for (size_t i = 0; i < flags.size(); ++i)
        *persisted_value(i) = flags[i].default_value;
}

HRESULT OleControl::InitNew()
{
    reset_flags();
    return S_OK;
}

HRESULT OleControl::Load(IPropertyBag *bag, IErrorLog *log)
{
    if (bag == nullptr)
        return E_POINTER;
    // Defaults go in first, so a property that the bag lacks or that does not convert to a boolean
    // gets its default and not a value from before the load.
    reset_flags();
    const auto flags = persisted_flags();
    for (size_t i = 0; i < flags.size(); ++i) {
        VARIANT value;
        VariantInit(&value);
        // Pages give PARAM values as text ("1", "TRUE", "-1"): read any type and convert.
        if (SUCCEEDED(bag->Read(flags[i].name, &value, log)) &&
            SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BOOL)))
            *persisted_value(i) = value.boolVal != VARIANT_FALSE;
        VariantClear(&value);
    }
    return S_OK;
}

HRESULT OleControl::Save(IPropertyBag *bag, BOOL, BOOL)
{
    if (bag == nullptr)
        return E_POINTER;
    const auto flags = persisted_flags();
    for (size_t i = 0; i < flags.size(); ++i) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_BOOL;
        value.boolVal = *persisted_value(i) ? VARIANT_TRUE : VARIANT_FALSE;
        bag->Write(flags[i].name, &value);
    }
    return S_OK;
}

// The stream form: the type library's version word (major in the high half), then each flag.
HRESULT OleControl::Load(LPSTREAM stream)
{
    if (stream == nullptr)
        return E_POINTER;
    reset_flags();
    DWORD version = 0;
    ULONG read = 0;
    if (FAILED(stream->Read(&version, sizeof(version), &read)) || read != sizeof(version))
        return S_OK; // an empty stream: the defaults
    // Flags are stored without names, so the order of persisted_flags() is the format. A stream
    // that ends after two of three flags leaves the third at its default; a new flag therefore
    // belongs at the end, where older streams still load correctly.
    const auto flags = persisted_flags();
    for (size_t i = 0; i < flags.size(); ++i) {
        DWORD value = 0;
        if (FAILED(stream->Read(&value, sizeof(value), &read)) || read != sizeof(value))
            break;
        *persisted_value(i) = value != 0;
    }
    return S_OK;
}

HRESULT OleControl::Save(LPSTREAM stream, BOOL)
{
    if (stream == nullptr)
        return E_POINTER;
    // Major 1 and minor 2 give 0x00010002. Load reads this word but does not compare it with
    // anything.
    const DWORD version = (DWORD(identity_.major) << 16) | identity_.minor;
    HRESULT status = stream->Write(&version, sizeof(version), nullptr);
    const auto flags = persisted_flags();
    for (size_t i = 0; i < flags.size() && SUCCEEDED(status); ++i) {
        const DWORD value = *persisted_value(i) ? 1 : 0;
        status = stream->Write(&value, sizeof(value), nullptr);
    }
    return status;
}

HRESULT OleControl::GetSizeMax(ULARGE_INTEGER *size)
{
    if (size == nullptr)
        return E_POINTER;
    // Three flags need 4 * (1 + 3) = 16 bytes, the version word included.
    size->QuadPart = sizeof(DWORD) * (1 + persisted_flags().size());
    return S_OK;
}

HRESULT OleControl::GetClassInfo(ITypeInfo **out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    ITypeLib *library = nullptr;
    const HRESULT status = type_library(&library);
    if (FAILED(status))
        return status;
    // This looks up the class by its CLSID, where GetTypeInfo looks up the dispatch interface.
    const HRESULT found = library->GetTypeInfoOfGuid(*identity_.clsid, out);
    library->Release();
    return found;
}

HRESULT OleControl::GetGUID(DWORD kind, GUID *guid)
{
    if (guid == nullptr)
        return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID)
        return E_INVALIDARG;
    *guid = *identity_.events_iid;
    return S_OK;
}

HRESULT OleControl::GetPages(CAUUID *pages)
{
    if (pages == nullptr)
        return E_POINTER;
    // The caller frees this array with CoTaskMemFree, so it must come from the COM allocator. On
    // failure the count is zero, which keeps a caller from walking a null array.
    pages->pElems = static_cast<GUID *>(CoTaskMemAlloc(sizeof(GUID)));
    if (pages->pElems == nullptr) {
        pages->cElems = 0;
        return E_OUTOFMEMORY;
    }
    pages->cElems = 1;
    pages->pElems[0] = *identity_.property_page;
    return S_OK;
}

HRESULT OleControl::EnumConnectionPoints(IEnumConnectionPoints **out)
{
    if (out)
        *out = nullptr;
    return E_NOTIMPL;
}

HRESULT OleControl::FindConnectionPoint(REFIID iid, IConnectionPoint **out)
{
    if (out == nullptr)
        return E_POINTER;
    if (!IsEqualIID(iid, *identity_.events_iid)) {
        *out = nullptr;
        return CONNECT_E_NOCONNECTION;
    }
    *out = &events_;
    // events_ is a member of the control and its AddRef counts on the control, so a client holding
    // the connection point keeps the whole control alive.
    events_.AddRef();
    return S_OK;
}

} // namespace ole
