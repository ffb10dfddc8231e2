// viewer-host SCENARIO.json: a small container for the viewer control. It creates the
// control in its own window (client site, in-place site and frame, ambient properties,
// PARAM values through a property bag, an event sink), runs the scenario's steps and
// prints every event as "EVENT <dispid> <name> <args>". Exit 0 when every expectation holds
// and, once the controls are released, no thread the C runtime started is left running.
//
// Scenario: {"environment": {NAME: VALUE}, "steps": [STEP...]}; values and paths may name
// environment variables as %NAME%. Steps (each an object; "control" names the control, "a"
// when absent):
//   {"register": "VexaViewer.ocx"}            DllRegisterServer of that module
//   {"create": "clsid"|"progid", "params": {NAME: TEXT}, "size": [W, H]}
//   {"call": NAME or DISPID, "args": [...], "expect": VALUE, "out": [VALUE...]}
//     with "expect_error": TEXT: the call ends with a script error (DISP_E_EXCEPTION) whose
//     description contains TEXT
//     with "folder_dialog": {"choose": PATH} or {"cancel": true}: the folder browser the call
//     shows is answered (the folder selected, then OK; or Cancel); the step fails without one
//   {"get": NAME, "expect": VALUE}  {"put": NAME, "value": VALUE}
//   {"ids": {NAME: DISPID}}                   GetIDsOfNames for every name
//   {"type_library": NAME, "dispid": N}       the name's DISPID in the control's type library
//   {"default_source": "{IID}"}               IProvideClassInfo2's default source interface
//   {"property_page": TITLE}                  the control's one property page, its dialog shown
//   {"wait_event": NAME, "args": [...], "timeout_ms": N}
//   {"no_event": NAME, "pump_ms": N}          the event does not arrive while messages run
//   {"pump_ms": N}  {"fire": "LINE"}          run messages; append LINE to VEXASDK_CONTROL
//   {"mark_log": true}  {"expect_log": [{KEY: VALUE}...]}  log lines since the mark, in order
//   {"expect_file": PATH, "contains": [TEXT...], "equals": TEXT}  {"no_file": PATH}  {"remove_file": PATH}
//   {"wait_files": PATTERN, "count": N, "timeout_ms": N}  messages run until N files match
//   {"resize": [W, H]}  {"close": true}  {"release": true}  {"capture": PATH.bmp}
//   {"message": "WM_LBUTTONDOWN"|..., "at": [X, Y], "wparam": N}  sent to the control's window
//   {"key": "ctrl+F7"}                        through the control's TranslateAccelerator, then its window
//   {"window_rect": "monitor"|"host"}         the control's window covers its monitor / the host's client area
//   {"parent": "desktop"|"host"}              the control window's parent
//   {"right_click": [X, Y], "menu": {"texts": [...], "checked": [...]} or null}  the popup's items while it shows
//   {"free_mib": N or null}                   the test build's free disk space (HKCU\Software\VexaViewer\Test)
//   {"pixels": {"rgb": [R, G, B], "at_least": N, "at_most": N}}  pixels of that colour in the control window;
//     "near": N counts colours within N of it in each channel, "box": [X0, Y0, X1, Y1] only that part
//     (fractions of the client area), "timeout_ms": N messages run until the count holds (the
//     live picture is drawn by the library's threads)
//   {"make_folder": PATH}  {"remove_folder": PATH}  {"write_file": PATH, "text": TEXT}
//   {"app_data": PATH or null}                the user's application-data folder as the shell
//     reports it (HKCU's User Shell Folders); null, or the end of the run, puts it back
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>
#include <commctrl.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <process.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Converts UTF-8 in two passes: the first call, given no buffer, returns the number of UTF-16
// units, and the second fills a string of that size. The source length is passed explicitly, so no
// terminator is counted and embedded nulls survive. The two bytes of "é", for instance, give n =
// 1.
std::wstring widen(const std::string &text)
{
    // The API treats a source length of zero as an error, so empty text is answered here before
    // any call.
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The reverse of widen, with the same two passes: one UTF-16 unit "é" gives n = 2. The last two
// arguments have to stay null, because the API rejects a default character when the target is
// UTF-8.
std::string narrow(const std::wstring &text)
{
    if (text.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Goes through UTF-16 so that variable values outside the ANSI code page survive. A %NAME% that
// isn't set stays in the text as written. The expanded text, with its terminator, has to fit the
// 4096 units of the buffer.
std::string expand(const std::string &text)
{
    const std::wstring wide = widen(text);
    wchar_t out[4096] = {};
    ExpandEnvironmentStringsW(wide.c_str(), out, 4096);
    return narrow(out);
}

// Gives a VARIANT the JSON form that expectations are compared with. Event arguments, call
// answers, out-parameters and property values all pass through here, so a change in how a type
// maps alters every one of those comparisons. The source stays owned by the caller.
json from_variant(const VARIANT &value)
{
    VARIANT copy;
    VariantInit(&copy);
    switch (value.vt) {
    case VT_EMPTY: return nullptr;
    // VARIANT_TRUE is -1, so booleans are turned into JSON true and false here; the integer route
    // below would give -1, which does not equal true.
    case VT_BOOL: return value.boolVal != VARIANT_FALSE;
    // A null BSTR is a legal empty string. SysStringLen takes the length from the BSTR itself, so
    // text after an embedded null is kept.
    case VT_BSTR: return narrow(value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : L"");
    case VT_R8: return value.dblVal;
    default:
        // Other types are compared as 32-bit integers, so a VT_I2 of 7 becomes 7 and a VT_R4 of
        // 2.6 is rounded to 3. If the conversion fails, the type number is returned as text, which
        // makes the mismatch readable in the failure message. The copy holds a plain integer here,
        // so it needs no clearing.
        if (SUCCEEDED(VariantChangeType(&copy, const_cast<VARIANT *>(&value), 0, VT_I4)))
            return static_cast<long>(copy.lVal);
        return "<vt " + std::to_string(value.vt) + ">";
    }
}

// Expected values name environment variables as %NAME% too.
json expanded(const json &value)
{
    // Strings are expanded, other scalars pass unchanged, and arrays and objects are copied and
    // walked recursively. For objects the loop visits the values, so keys keep their text.
    if (value.is_string())
        return expand(value.get<std::string>());
    if (!value.is_structured())
        return value;
    json out = value;
    for (auto &item : out)
        item = expanded(item);
    return out;
}

// Builds an argument for Invoke. JSON null, arrays and objects match no branch and leave VT_EMPTY.
// A string allocates a BSTR that the caller owns and has to free with VariantClear, as call and
// property do.
void to_variant(const json &value, VARIANT &out)
{
    VariantInit(&out);
    if (value.is_boolean()) {
        out.vt = VT_BOOL;
        // Automation expects -1 for true in a VT_BOOL, so the C++ bool cannot be stored directly.
        out.boolVal = value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (value.is_number_integer()) {
        // Integers are tested before is_number, which is true for them as well. In a scenario 3 is
        // therefore sent as VT_I4 and 3.0 as VT_R8, and the way a number is written selects the
        // type the control receives.
        out.vt = VT_I4;
        out.lVal = value.get<long>();
    } else if (value.is_number()) {
        out.vt = VT_R8;
        out.dblVal = value.get<double>();
    } else if (value.is_string()) {
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocString(widen(expand(value.get<std::string>())).c_str());
    }
}

// One fired event, kept until a step consumes it. The arguments are in the order of the event's
// declaration, already converted, so nothing here refers to the control's memory.
struct Event {
    DISPID id;
    std::string name;
    json args;
};

const char *event_name(DISPID id)
{
    // Indexed by DISPID. The ids start at 1, so the empty first entry is a filler that keeps index
    // and id equal.
    static const char *const kNames[] = {"",          "OnMouseDown",  "OnStopRecord", "OnRMouseDown",  "OnConnect",
                                         "OnEPTRegionInfo", "OcxReady", "FullScreenOn", "FullScreenOff", "ActionStatus"};
    // The bounds must follow the table's size: ten entries allow ids 1 to 9. Any other id is named
    // "?", and a scenario can wait for it under that name.
    return id >= 1 && id <= 9 ? kNames[id] : "?";
}

// Events received and not yet consumed, oldest first. EventSink::Invoke appends and
// Host::take_event removes. The queue is shared by all controls, and an entry does not record
// which control fired it.
std::deque<Event> g_events;

// The container's side of one control: site, in-place site and frame, ambient properties.
class Site final : public IOleClientSite, public IOleInPlaceSite, public IOleInPlaceFrame, public IDispatch {
  public:
    explicit Site(HWND window) : window_(window) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        // Each interface is a different base of this object, so the casts matter: they select the
        // matching vtable. IUnknown is answered with the same base every time, because COM
        // compares IUnknown pointers to decide whether two interfaces belong to one object.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOleClientSite))
            *out = static_cast<IOleClientSite *>(this);
        else if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceSite))
            *out = static_cast<IOleInPlaceSite *>(this);
        else if (IsEqualIID(iid, IID_IOleInPlaceFrame) || IsEqualIID(iid, IID_IOleInPlaceUIWindow))
            *out = static_cast<IOleInPlaceFrame *>(this);
        else if (IsEqualIID(iid, IID_IDispatch))
            *out = static_cast<IDispatch *>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        // The pointer handed out carries its own reference, which the caller gives back through
        // Release.
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; } // lives as long as the host
    // IOleClientSite
    HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
    // Out-pointers are set to null on failure, as COM requires, so a caller that tests the pointer
    // rather than the status finds nothing to use.
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker **m) override { *m = nullptr; return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer **c) override { *c = nullptr; return E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
    // IOleWindow
    HRESULT STDMETHODCALLTYPE GetWindow(HWND *w) override { *w = window_; return S_OK; }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // IOleInPlaceSite
    HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
    // Called by the control while it activates in place. This object is also the frame, so it is
    // returned with an added reference. A null document window tells the control that document and
    // frame are the same window. Position and clip are both the whole client area, so the control
    // fills its host window.
    HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame **frame, IOleInPlaceUIWindow **doc, LPRECT pos,
                                               LPRECT clip, LPOLEINPLACEFRAMEINFO info) override
    {
        *frame = static_cast<IOleInPlaceFrame *>(this);
        AddRef();
        *doc = nullptr;
        GetClientRect(window_, pos);
        *clip = *pos;
        info->fMDIApp = FALSE;
        info->hwndFrame = window_;
        info->haccel = nullptr;
        info->cAccelEntries = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }
    // IOleInPlaceUIWindow, IOleInPlaceFrame
    HRESULT STDMETHODCALLTYPE GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    // INPLACE_E_NOTOOLSPACE tells the control that the frame has no room for toolbars around the
    // view.
    HRESULT STDMETHODCALLTYPE RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject *, LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    // S_FALSE means the frame did not use the key, so the control goes on handling it.
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }
    // IDispatch: the ambient properties a page's container gives.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *n) override { *n = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **t) override { *t = nullptr; return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    // Answers ambient property reads by DISPID alone; flags and arguments are ignored. User mode
    // is true so that the control runs as on a live page and not as in a designer, and the
    // message-reflect property says that this container reflects messages.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *result, EXCEPINFO *,
                                     UINT *) override
    {
        // A caller that passes no result slot has nothing to receive, so the request succeeds
        // without being looked at.
        if (result == nullptr)
            return S_OK;
        VariantInit(result);
        if (id == DISPID_AMBIENT_USERMODE || id == DISPID_AMBIENT_MESSAGEREFLECT) {
            result->vt = VT_BOOL;
            result->boolVal = VARIANT_TRUE;
            return S_OK;
        }
        if (id == DISPID_AMBIENT_LOCALEID) {
            result->vt = VT_I4;
            // 0x409 is the locale identifier of US English. It is fixed, so what the control is
            // told does not depend on the machine's settings.
            result->lVal = 0x409;
            return S_OK;
        }
        // This status tells a control that the container lacks the property, which is the normal
        // cue for it to use its own default.
        return DISP_E_MEMBERNOTFOUND;
    }

  private:
    HWND window_;
    // Starts at one for the host's own reference. The count is bookkeeping: reaching zero deletes
    // nothing.
    ULONG refs_ = 1;
};

// PARAM values of the page.
class PropertyBag final : public IPropertyBag {
  public:
    // Copies the parameters into wide strings, since PARAM values are text. JSON strings go in
    // without quotes, and other values in their JSON spelling, so 5 becomes "5" and true becomes
    // "true".
    explicit PropertyBag(const json &params)
    {
        for (const auto &[name, value] : params.items())
            values_[widen(name)] = widen(value.is_string() ? value.get<std::string>() : value.dump());
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPropertyBag)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The bag is a local of Host::create, so its lifetime belongs to that function and the counts
    // are constants. A control may use the bag during Load but must not keep the pointer
    // afterwards.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT *value, IErrorLog *) override
    {
        // Names are matched exactly, including case. A missing name returns E_INVALIDARG and
        // leaves the caller's variant untouched, so a default placed there beforehand survives.
        const auto it = values_.find(name);
        if (it == values_.end())
            return E_INVALIDARG;
        // The incoming variant has to be initialized, because its old content is freed before it
        // is overwritten. The type the caller asked for is not consulted: the answer is a BSTR,
        // which the caller converts and frees.
        VariantClear(value);
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(it->second.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT *) override { return S_OK; }

  private:
    std::map<std::wstring, std::wstring> values_;
};

// Receives the control's events through the connection point that Host::create advises. Each one
// is printed at once and queued for take_event, so waiting steps and the printed trace see the
// same arguments.
class EventSink final : public IDispatch {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
            *out = static_cast<IDispatch *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *n) override { *n = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **t) override { *t = nullptr; return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS *params, VARIANT *, EXCEPINFO *,
                                     UINT *) override
    {
        Event event{id, event_name(id), json::array()};
        // Automation passes arguments last first. An event fired with (10, 20) has 20 in rgvarg[0]
        // and 10 in rgvarg[1]; counting i from 2 down to 1 pushes 10 and then 20. Missing
        // parameters give an empty array.
        for (UINT i = params ? params->cArgs : 0; i > 0; --i)
            event.args.push_back(from_variant(params->rgvarg[i - 1]));
        std::printf("EVENT %ld %s %s\n", static_cast<long>(id), event.name.c_str(), event.args.dump().c_str());
        // Flushed per event, so the trace up to this point is not lost in a buffer if the process
        // ends abruptly later.
        std::fflush(stdout);
        g_events.push_back(event);
        return S_OK;
    }

  private:
    // The sink is a member of Control and is destroyed with it, so this count frees nothing. The
    // connection has to be ended before the Control goes away.
    ULONG refs_ = 1;
};

// Everything held for one control. It is built in place inside the host's map, whose nodes don't
// move, so the address of sink given to Advise stays valid until the entry is erased. Pointers
// stay null until creation reaches them, which lets release tidy up a half-made control.
struct Control {
    HWND window = nullptr;
    Site *site = nullptr;
    IOleObject *object = nullptr;
    IDispatch *dispatch = nullptr;
    IConnectionPoint *point = nullptr;
    // Identifies the connection made by Advise; Unadvise needs it to end that same connection.
    DWORD cookie = 0;
    EventSink sink;
};

// The host window has no behaviour of its own; it serves as parent and area for the control.
LRESULT CALLBACK frame_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    return DefWindowProcW(window, message, wparam, lparam);
}

// How many files match a wildcard pattern (C:\\dir\\*.bmp).
int count_files(const std::wstring &pattern)
{
    WIN32_FIND_DATAW found;
    // An invalid handle also covers a missing folder, so waiting for files in a folder that
    // doesn't exist yet simply counts zero.
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int count = 0;
    do {
        // Folders are left out, otherwise a pattern such as * would also count "." and "..".
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

// Runs the thread's messages for at least the given time. The control and its events depend on
// this loop between steps, because the host has no other message loop of its own. With zero it
// drains the queue once and returns.
void pump_for(DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and
        // a present value of 0x10 give 32 ms.
        const DWORD spent = GetTickCount() - start;
        if (spent >= milliseconds)
            return;
        // Sleeps until input arrives or the remaining time is over, so the loop doesn't spin. The
        // queue has just been drained, which matters because this wait wakes for new input and not
        // for messages already seen.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, milliseconds - spent, QS_ALLINPUT);
    }
}

// Threads of this process, besides the calling one, that the C runtime started and that
// still run. Every worker of the library and of the control is started through it
// (_beginthreadex, std::thread), and the system reports such a thread's start address
// inside the runtime's module; the system's own helper threads start elsewhere.
std::vector<DWORD> runtime_threads_running()
{
    using QueryThread = LONG(NTAPI *)(HANDLE, int, void *, ULONG, ULONG *);
    constexpr int kWin32StartAddress = 9; // ThreadQuerySetWin32StartAddress
    // The function is looked up at run time in ntdll. The detour through void * keeps the compiler
    // from warning about a cast between unrelated function types.
    const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    HMODULE runtime = nullptr;
    // Finds the runtime's module from the address of one of its functions, so no DLL name is
    // needed. The flag for an unchanged reference count means there is no handle to free
    // afterwards.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<void *>(&_beginthreadex)), &runtime);
    std::vector<DWORD> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    THREADENTRY32 entry{};
    // The size has to be set before Thread32First, which fails without it.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system, whatever process id is passed, so other
        // processes' threads are dropped here, along with the calling thread.
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId())
            continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        // A thread can end between the snapshot and this call; it then can't be opened and is not
        // counted.
        if (thread == nullptr)
            continue;
        void *start = nullptr;
        DWORD status = 0;
        HMODULE module = nullptr;
        // The tests run in order and stop at the first failure, so start is used only after the
        // query returned status 0. A thread that has ended can still be opened, which is why its
        // exit code must be STILL_ACTIVE. The last test compares the module holding the start
        // address with the runtime's.
        if (query != nullptr && query(thread, kWin32StartAddress, &start, sizeof start, nullptr) == 0 &&
            GetExitCodeThread(thread, &status) && status == STILL_ACTIVE &&
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(start), &module) &&
            module == runtime)
            found.push_back(entry.th32ThreadID);
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return found;
}

// Runs a scenario and owns what the steps build up: the named controls, the mark in the log and
// the saved folder setting. Steps share this state, so their order in the scenario matters. A step
// reports success as an empty string and a failure as its message.
class Host {
  public:
    // Cleans up after a failed scenario as well as a complete one, since run simply returns at the
    // first failure. Each control is closed without saving before its references are dropped.
    // Passing null to set_app_data puts the user's folder back if a step had changed it.
    ~Host()
    {
        for (auto &[id, control] : controls_) {
            if (control.object)
                control.object->Close(OLECLOSE_NOSAVE);
            release(control);
        }
        set_app_data(json());
    }
    bool run(const json &scenario)
    {
        // The log and control files of the stand-in library start empty.
        const json environment = scenario.value("environment", json::object());
        // The variables are set before the first step, because steps name them. The JSON object
        // iterates in key order, so a value can refer to a variable whose name sorts earlier:
        // B_LOG may contain %A_DIR%, but A_DIR cannot use %B_LOG%.
        for (const auto &[name, value] : environment.items()) {
            const std::wstring text = widen(expand(value.get<std::string>()));
            SetEnvironmentVariableW(widen(name).c_str(), text.c_str());
            if (name == "VEXASDK_LOG" || name == "VEXASDK_CONTROL")
                DeleteFileW(text.c_str());
        }
        int number = 0;
        for (const json &step : scenario.at("steps")) {
            ++number;
            std::string failure;
            // A missing key or a value of the wrong type makes the JSON library throw. Caught
            // here, it becomes an ordinary failure of that step, printed with its number and text.
            try {
                failure = run_step(step);
            } catch (const std::exception &error) {
                failure = std::string("bad step: ") + error.what();
            }
            if (!failure.empty()) {
                std::printf("FAIL step %d %s: %s\n", number, step.dump().c_str(), failure.c_str());
                return false;
            }
        }
        return true;
    }

  private:
    // Picks the action by the first known key found, so the order of these tests decides when a
    // step holds several keys. Steps that need no control come first; everything after the lookup
    // in controls_ requires an existing one and fails with its name otherwise.
    std::string run_step(const json &step)
    {
        const std::string id = step.value("control", "a");
        if (step.contains("register"))
            return register_module(expand(step["register"].get<std::string>()));
        if (step.contains("create"))
            return create(id, step);
        if (step.contains("pump_ms")) {
            pump_for(step["pump_ms"].get<DWORD>());
            // The messages have already run, so a zero timeout makes take_event look through the
            // queue once. An event of that name left unconsumed by earlier steps counts as well.
            // The null arguments match any.
            if (step.contains("no_event"))
                return take_event(step["no_event"].get<std::string>(), json(), 0) ? "the event arrived" : "";
            return "";
        }
        if (step.contains("fire")) {
            // The stream is a temporary, so the file is closed, and the line written out, at the
            // end of this statement. Append mode keeps the lines of earlier steps.
            std::ofstream(expand("%VEXASDK_CONTROL%"), std::ios::app) << step["fire"].get<std::string>() << "\n";
            return "";
        }
        if (step.contains("wait_event")) {
            const std::string name = step["wait_event"].get<std::string>();
            return take_event(name, step.value("args", json()), step.value("timeout_ms", 20000))
                       ? ""
                       : "no " + name + " event with those arguments";
        }
        if (step.contains("mark_log")) {
            // The mark is a number of lines, not a file position; expect_log later skips that
            // many.
            log_mark_ = read_log().size();
            return "";
        }
        if (step.contains("expect_log"))
            return expect_log(step["expect_log"]);
        // Whether "equals" was given is passed as its own flag, since an empty string is a valid
        // expected content: it asks for an empty file.
        if (step.contains("expect_file"))
            return expect_file(expand(step["expect_file"].get<std::string>()), step.value("contains", json::array()),
                               step.contains("equals") ? expand(step["equals"].get<std::string>()) : std::string(),
                               step.contains("equals"));
        if (step.contains("wait_files")) {
            const std::wstring pattern = widen(expand(step["wait_files"].get<std::string>()));
            const int count = step.value("count", 1);
            const DWORD limit = step.value("timeout_ms", 20000), start = GetTickCount();
            while (count_files(pattern) < count) {
                // The count is tested before the time, so files that are already there pass even
                // with a timeout of zero. Messages run between tests, so work that depends on them
                // can go on.
                if (GetTickCount() - start >= limit)
                    return "fewer than " + std::to_string(count) + " files match";
                pump_for(20);
            }
            return "";
        }
        if (step.contains("no_file"))
            return GetFileAttributesW(widen(expand(step["no_file"].get<std::string>())).c_str()) == INVALID_FILE_ATTRIBUTES
                       ? ""
                       : "the file exists";
        if (step.contains("free_mib"))
            return set_free_mib(step["free_mib"]);
        if (step.contains("app_data"))
            return set_app_data(step["app_data"]);
        // A folder that already exists counts as made, so scenarios can be repeated over the same
        // paths.
        if (step.contains("make_folder"))
            return CreateDirectoryW(widen(expand(step["make_folder"].get<std::string>())).c_str(), nullptr) ||
                           GetLastError() == ERROR_ALREADY_EXISTS
                       ? ""
                       : "cannot make the folder";
        if (step.contains("remove_folder")) {
            // The result is ignored, so a missing folder is no failure. The call removes empty
            // folders only.
            RemoveDirectoryW(widen(expand(step["remove_folder"].get<std::string>())).c_str());
            return "";
        }
        if (step.contains("write_file")) {
            // Binary mode writes the text byte for byte, without turning \n into \r\n.
            std::ofstream(expand(step["write_file"].get<std::string>()), std::ios::binary)
                << step.value("text", std::string());
            return "";
        }
        if (step.contains("remove_file")) {
            DeleteFileW(widen(expand(step["remove_file"].get<std::string>())).c_str());
            return "";
        }
        auto found = controls_.find(id);
        if (found == controls_.end())
            return "no control " + id;
        Control &control = found->second;
        if (step.contains("call"))
            return call(control, step);
        if (step.contains("get") || step.contains("put"))
            return property(control, step);
        if (step.contains("ids"))
            return ids(control, step["ids"]);
        if (step.contains("type_library"))
            return type_library(control, step);
        if (step.contains("property_page"))
            return property_page(control, step["property_page"].get<std::string>());
        if (step.contains("default_source"))
            return default_source(control, step["default_source"].get<std::string>());
        if (step.contains("resize")) {
            const int w = step["resize"][0], h = step["resize"][1];
            SetWindowPos(control.window, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
            IOleInPlaceObject *in_place = nullptr;
            // Resizing the host window does not resize the control inside it. A container has to
            // announce the new rectangle through SetObjectRects, and a control without this
            // interface is left as it is.
            if (SUCCEEDED(control.object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void **>(&in_place)))) {
                RECT area = {0, 0, w, h};
                in_place->SetObjectRects(&area, &area);
                in_place->Release();
            }
            return "";
        }
        if (step.contains("capture"))
            return capture(control, expand(step["capture"].get<std::string>()));
        if (step.contains("pixels"))
            return count_pixels(control, step["pixels"]);
        if (step.contains("message"))
            return send_message(control, step);
        if (step.contains("key"))
            return press_key(control, step["key"].get<std::string>());
        if (step.contains("window_rect"))
            return window_rect(control, step["window_rect"].get<std::string>());
        if (step.contains("parent")) {
            // GA_PARENT gives the desktop for a top-level window and the real parent for a child,
            // and it doesn't report an owner as a parent. That distinguishes a control moved out
            // to full screen from one inside its host.
            const HWND parent = GetAncestor(control_window(control), GA_PARENT);
            const bool desktop = parent == GetDesktopWindow();
            const std::string got = desktop ? "desktop" : parent == control.window ? "host" : "other";
            return got == step["parent"].get<std::string>() ? "" : "the parent is " + got;
        }
        if (step.contains("right_click"))
            return right_click(control, step["right_click"], step.value("menu", json()));
        if (step.contains("close")) {
            // The object is closed but its entry stays in the map, so later steps can still
            // address it and a "release" step can follow.
            control.object->Close(OLECLOSE_NOSAVE);
            return "";
        }
        if (step.contains("release")) {
            // The connection must end before the entry is erased, because erasing destroys the
            // sink that the connection point refers to. The reference to the control is dead after
            // the erase.
            release(control);
            controls_.erase(found);
            return "";
        }
        return "unknown step";
    }

    static std::string hresult_text(HRESULT status)
    {
        char text[16];
        // Ten characters and a terminator, such as 0x80004005, fit the buffer. The cast makes a
        // negative HRESULT print as its familiar unsigned form.
        std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(status));
        return text;
    }

    // The altered search path makes Windows look for the module's own dependencies in the module's
    // folder, and it requires an absolute path, so the name is made absolute first. A module
    // without the export is reported as E_FAIL. The module stays loaded after registration.
    std::string register_module(const std::string &path)
    {
        wchar_t full[MAX_PATH] = {};
        GetFullPathNameW(widen(path).c_str(), MAX_PATH, full, nullptr);
        HMODULE module = LoadLibraryExW(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module == nullptr)
            return "cannot load " + path;
        auto entry = reinterpret_cast<HRESULT(STDAPICALLTYPE *)()>(
            reinterpret_cast<void *>(GetProcAddress(module, "DllRegisterServer")));
        const HRESULT status = entry ? entry() : E_FAIL;
        return SUCCEEDED(status) ? "" : "DllRegisterServer " + hresult_text(status);
    }

    // Builds a control in the order a container follows: window, object, client site, parameters,
    // event connection, activation. The site comes before the parameters so that ambient
    // properties can be read during loading, and the events are advised before activation so that
    // those fired while activating are caught.
    std::string create(const std::string &id, const json &step)
    {
        CLSID clsid;
        const std::string how = step["create"].get<std::string>();
        const HRESULT found = how == "progid" ? CLSIDFromProgID(L"VEXAVIEWER.VexaViewerCtrl.1", &clsid)
                                              : CLSIDFromString(L"{77E92666-92A3-4EFF-A04F-8F194E00E050}", &clsid);
        if (FAILED(found))
            return "no class: " + hresult_text(found);
        // The entry is made before anything can fail. If a later stage returns an error, the
        // host's destructor still finds the partly built control and releases what exists.
        Control &control = controls_[id];
        const int w = step.contains("size") ? step["size"][0].get<int>() : 320;
        const int h = step.contains("size") ? step["size"][1].get<int>() : 240;
        RECT area = {0, 0, w, h};
        // Enlarges the rectangle by the borders and caption, so that the client area, and with it
        // the control, gets the requested size, 320 by 240 by default.
        AdjustWindowRect(&area, WS_OVERLAPPEDWINDOW, FALSE);
        // WS_CLIPCHILDREN keeps the frame's grey background from being painted over the control.
        control.window = CreateWindowExW(0, L"ViewerHostFrame", widen(id).c_str(), WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                         0, 0, area.right - area.left, area.bottom - area.top, nullptr, nullptr,
                                         GetModuleHandleW(nullptr), nullptr);
        ShowWindow(control.window, SW_SHOW);
        control.site = new Site(control.window);
        const HRESULT made = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                              reinterpret_cast<void **>(&control.object));
        if (FAILED(made))
            return "CoCreateInstance " + hresult_text(made);
        control.object->SetClientSite(control.site);
        IPersistPropertyBag *persist = nullptr;
        if (SUCCEEDED(control.object->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void **>(&persist)))) {
            PropertyBag bag(step.value("params", json::object()));
            // A persistent object is initialized once, by one route or the other: Load when the
            // step has parameters, even an empty set, and InitNew when it has none.
            if (step.contains("params"))
                persist->Load(&bag, nullptr);
            else
                persist->InitNew();
            persist->Release();
        }
        control.object->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&control.dispatch));
        IConnectionPointContainer *container = nullptr;
        if (FAILED(control.object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void **>(&container))))
            return "no connection points";
        IID events;
        CLSIDFromString(L"{F0EC42AD-28A2-40C3-BDBC-5BA46659554D}", &events);
        HRESULT status = container->FindConnectionPoint(events, &control.point);
        container->Release();
        // The second test runs only if the connection point was found, and it stores Advise's own
        // status, so the message carries whichever failure happened.
        if (FAILED(status) || FAILED(status = control.point->Advise(&control.sink, &control.cookie)))
            return "cannot advise the events: " + hresult_text(status);
        RECT client;
        GetClientRect(control.window, &client);
        // Activation creates the control's window in the host window. The rectangle is the real
        // client area and not the requested size, so the two agree even if Windows adjusted the
        // frame.
        status = control.object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, control.site, 0, control.window, &client);
        return SUCCEEDED(status) ? "" : "DoVerb " + hresult_text(status);
    }

    // Undoes create from the outside in: the event connection first, so nothing more is delivered
    // to the sink, then the dispatch reference, then the site and the object. The host window goes
    // last, because the control's window may still be its child. The pointers are not reset, so
    // this is to be run once for each control.
    void release(Control &control)
    {
        if (control.point) {
            control.point->Unadvise(control.cookie);
            control.point->Release();
        }
        if (control.dispatch)
            control.dispatch->Release();
        if (control.object) {
            control.object->SetClientSite(nullptr);
            control.object->Release();
        }
        DestroyWindow(control.window);
    }

    // Turns a step's member into a DISPID. A number is used as it stands, which allows members to
    // be called by id; a name is asked of the control. An error fills failure, which callers have
    // to test before using the result.
    DISPID member_id(Control &control, const json &member, std::string &failure)
    {
        if (member.is_number())
            return member.get<DISPID>();
        // GetIDsOfNames takes writable strings, so the name is kept in a local string whose buffer
        // can be passed.
        std::wstring name = widen(member.get<std::string>());
        LPOLESTR names[] = {name.data()};
        DISPID id = DISPID_UNKNOWN;
        const HRESULT status = control.dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (FAILED(status))
            failure = "GetIDsOfNames " + hresult_text(status);
        return id;
    }

    // Invokes a method and checks its outcome. Inputs and out-parameters form one argument array,
    // results are converted to JSON before anything is freed, and all memory is released before
    // the first check, so the early returns below leak nothing.
    std::string call(Control &control, const json &step)
    {
        std::string failure;
        const DISPID id = member_id(control, step["call"], failure);
        if (!failure.empty())
            return failure;
        const json args = step.value("args", json::array());
        const json outs = step.value("out", json());
        const size_t count = args.size() + (outs.is_array() ? outs.size() : 0);
        std::vector<VARIANT> values(count), out_values(outs.is_array() ? outs.size() : 0);
        // Arguments go in last first. With args [1, 2] and one out-parameter, count is 3: 1 goes
        // to values[2], 2 to values[1], and the out-parameter to values[0].
        for (size_t i = 0; i < args.size(); ++i)
            to_variant(args[i], values[count - 1 - i]);
        for (size_t i = 0; i < out_values.size(); ++i) {
            VariantInit(&out_values[i]);
            // Out-parameters follow the inputs in the method's order, so they take the low end of
            // the reversed array. Each slot points at an element of out_values; that vector has
            // its final size already, so the addresses hold during the call.
            VARIANT &slot = values[count - 1 - args.size() - i];
            VariantInit(&slot);
            slot.vt = VT_BYREF | VT_VARIANT;
            slot.pvarVal = &out_values[i];
        }
        DISPPARAMS params = {values.empty() ? nullptr : values.data(), nullptr, static_cast<UINT>(count), 0};
        VARIANT result;
        VariantInit(&result);
        const bool answers_dialog = step.contains("folder_dialog");
        UINT_PTR dialog_timer = 0;
        // The folder browser is modal, so Invoke doesn't return until it is answered. The timer
        // therefore has to be set before the call, and the dialog's own message loop then runs its
        // callback. An empty choice stands for Cancel.
        if (answers_dialog) {
            const json &dialog = step["folder_dialog"];
            g_folder_choice = dialog.contains("choose") ? widen(expand(dialog["choose"].get<std::string>())) : L"";
            g_folder_dialog_seen = false;
            g_folder_ticks = 0;
            dialog_timer = SetTimer(nullptr, 0, 100, &Host::answer_folder_dialog);
        }
        EXCEPINFO error{};
        const HRESULT status =
            control.dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &error, nullptr);
        // The error strings belong to the caller once Invoke returns. The description is copied
        // first and all three are then freed; SysFreeString accepts null, so a call without an
        // error needs no special case.
        const std::string error_text = narrow(error.bstrDescription ? error.bstrDescription : L"");
        SysFreeString(error.bstrSource);
        SysFreeString(error.bstrDescription);
        SysFreeString(error.bstrHelpFile);
        if (answers_dialog)
            KillTimer(nullptr, dialog_timer);
        // Conversion has to come before the VariantClear calls, which free the strings being read.
        const json answer = from_variant(result);
        json got_outs = json::array();
        for (auto &value : out_values)
            got_outs.push_back(from_variant(value));
        // Clearing a by-reference variant doesn't free what it points to, so the out-values are
        // cleared in a loop of their own.
        for (auto &value : values)
            VariantClear(&value);
        for (auto &value : out_values)
            VariantClear(&value);
        VariantClear(&result);
        // An expected error needs three things: the exception status, the wanted text somewhere in
        // the description, and a failing code in scode. Such a step ends here, so an "expect"
        // beside it is not looked at.
        if (step.contains("expect_error")) {
            if (status != DISP_E_EXCEPTION)
                return "no script error: Invoke " + hresult_text(status) + ", answered " + answer.dump();
            const std::string wanted = expand(step["expect_error"].get<std::string>());
            if (error_text.find(wanted) == std::string::npos || SUCCEEDED(error.scode))
                return "the error says \"" + error_text + "\" (" + hresult_text(error.scode) + ")";
            return "";
        }
        if (FAILED(status))
            return "Invoke " + hresult_text(status);
        // Without this test a method that returned without showing the browser could pass on its
        // answer alone.
        if (answers_dialog && !g_folder_dialog_seen)
            return "no folder dialog was shown";
        if (step.contains("expect") && answer != expanded(step["expect"]))
            return "answered " + answer.dump();
        if (outs.is_array() && got_outs != outs)
            return "out-parameters " + got_outs.dump();
        return "";
    }

    // Reads or writes one property; when a step has both keys, the write wins. The expected value
    // is compared as written in the scenario, and the variants are cleared before any check.
    std::string property(Control &control, const json &step)
    {
        std::string failure;
        const bool put = step.contains("put");
        const DISPID id = member_id(control, put ? step["put"] : step["get"], failure);
        if (!failure.empty())
            return failure;
        VARIANT value, result;
        VariantInit(&value);
        VariantInit(&result);
        // A property write must label its value with this special id, which is why the argument
        // array holds one value and one named argument. A read passes no arguments at all.
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params = {nullptr, nullptr, 0, 0};
        if (put) {
            to_variant(step["value"], value);
            params = {&value, &named, 1, 1};
        }
        const HRESULT status = control.dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT,
                                                        put ? DISPATCH_PROPERTYPUT : DISPATCH_PROPERTYGET, &params,
                                                        put ? nullptr : &result, nullptr, nullptr);
        const json answer = from_variant(result);
        VariantClear(&value);
        VariantClear(&result);
        if (FAILED(status))
            return "Invoke " + hresult_text(status);
        if (!put && step.contains("expect") && answer != step["expect"])
            return "answered " + answer.dump();
        return "";
    }

    std::string ids(Control &control, const json &table)
    {
        std::string wrong;
        // All names are checked before reporting, so one run lists each wrong id along with the
        // value received.
        for (const auto &[name, expected] : table.items()) {
            std::string failure;
            const DISPID id = member_id(control, name, failure);
            if (!failure.empty() || id != expected.get<DISPID>())
                wrong += name + "=" + std::to_string(id) + " ";
        }
        return wrong.empty() ? "" : "wrong DISPIDs: " + wrong;
    }

    // Asks the control's type information instead of its dispatch interface, so it tests what is
    // declared there, while the "ids" step tests what the running object answers.
    std::string type_library(Control &control, const json &step)
    {
        ITypeInfo *info = nullptr;
        const HRESULT status = control.dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info);
        if (FAILED(status))
            return "GetTypeInfo " + hresult_text(status);
        std::wstring name = widen(step["type_library"].get<std::string>());
        LPOLESTR names[] = {name.data()};
        MEMBERID id = DISPID_UNKNOWN;
        const HRESULT found = info->GetIDsOfNames(names, 1, &id);
        info->Release();
        // A null "dispid" turns the test round: the step then passes when the name is not
        // declared.
        if (step["dispid"].is_null())
            return SUCCEEDED(found) ? "declared in the type library" : "";
        if (FAILED(found) || id != step["dispid"].get<MEMBERID>())
            return "type library gives " + std::to_string(id);
        return "";
    }

    std::string default_source(Control &control, const std::string &expected)
    {
        IProvideClassInfo2 *info = nullptr;
        if (FAILED(control.object->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void **>(&info))))
            return "no IProvideClassInfo2";
        GUID source = {};
        const HRESULT status = info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source);
        ITypeInfo *class_info = nullptr;
        const HRESULT class_status = info->GetClassInfo(&class_info);
        // The class information is asked for only to see that it can be had, so its reference is
        // dropped at once and the status is checked at the end.
        if (class_info)
            class_info->Release();
        info->Release();
        // A GUID in text form has 38 characters with its braces, plus the terminator. The
        // comparison is textual, so the scenario has to use the same form, braces and capital
        // letters included.
        wchar_t text[40] = {};
        StringFromGUID2(source, text, 40);
        if (FAILED(status) || narrow(text) != expected)
            return "default source " + narrow(text);
        return SUCCEEDED(class_status) ? "" : "GetClassInfo " + hresult_text(class_status);
    }

    // The control's one property page: created by its class and titled as expected.
    std::string property_page(Control &control, const std::string &title)
    {
        ISpecifyPropertyPages *specify = nullptr;
        if (FAILED(control.object->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void **>(&specify))))
            return "no ISpecifyPropertyPages";
        CAUUID pages = {};
        const HRESULT status = specify->GetPages(&pages);
        specify->Release();
        // The count is checked before the first element is used. The array itself was allocated
        // for the caller and is freed once the page's class has been tried.
        if (FAILED(status) || pages.cElems != 1)
            return "GetPages " + hresult_text(status);
        IPropertyPage *page = nullptr;
        const HRESULT made = CoCreateInstance(pages.pElems[0], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                              reinterpret_cast<void **>(&page));
        CoTaskMemFree(pages.pElems);
        if (FAILED(made))
            return "the page's class: " + hresult_text(made);
        PROPPAGEINFO info = {};
        // The structure's size has to be filled in before the call, as the page may use it to tell
        // which fields exist.
        info.cb = sizeof(info);
        page->GetPageInfo(&info);
        // The title is copied before its memory is freed, and a page that gives none compares as
        // an empty title.
        const std::string got = info.pszTitle ? narrow(info.pszTitle) : "";
        CoTaskMemFree(info.pszTitle);
        RECT area = {0, 0, 200, 100};
        // Shows the page inside the control's host window as a modeless dialog. It is deactivated
        // and released before the results are judged, so a failed check leaves no page behind.
        const HRESULT shown = page->Activate(control.window, &area, FALSE);
        page->Deactivate();
        page->Release();
        if (got != title)
            return "page title " + got;
        return SUCCEEDED(shown) ? "" : "the page's dialog: " + hresult_text(shown);
    }

    // Looks for the oldest queued event with this name and, unless args is null, exactly these
    // arguments. A match is removed, so two waits for one name need two events. Events that don't
    // match stay queued, which means the order between different events is not checked. A zero
    // timeout still makes one pass.
    bool take_event(const std::string &name, const json &args, DWORD timeout_ms)
    {
        const DWORD start = GetTickCount();
        for (;;) {
            for (auto it = g_events.begin(); it != g_events.end(); ++it) {
                if (it->name == name && (args.is_null() || it->args == args)) {
                    g_events.erase(it);
                    return true;
                }
            }
            const DWORD spent = GetTickCount() - start;
            if (spent >= timeout_ms)
                return false;
            // Runs messages in slices of at most 50 ms, so the wait ends soon after the event
            // arrives. The last slice is cut to the time left.
            pump_for(std::min<DWORD>(50, timeout_ms - spent));
        }
    }

    // Reads the whole log again on each use, since the library may have added lines. Empty lines
    // are skipped, and a line that isn't valid JSON throws, which run reports as a failure of the
    // step.
    std::vector<json> read_log()
    {
        std::vector<json> lines;
        std::ifstream file(expand("%VEXASDK_LOG%"));
        std::string line;
        while (std::getline(file, line)) {
            if (!line.empty())
                lines.push_back(json::parse(line));
        }
        return lines;
    }

    std::string expect_log(const json &expected)
    {
        const std::vector<json> all = read_log();
        // With a mark of 5 and 7 lines in the log, the last 2 are compared. If the log is now
        // shorter than the mark, the minimum yields an empty range instead of an iterator past the
        // end.
        std::vector<json> lines(all.begin() + std::min(log_mark_, all.size()), all.end());
        std::ostringstream got;
        for (const auto &line : lines)
            got << line.value("call", "?") << " ";
        // The number of lines has to match exactly, so an unexpected extra call fails the step
        // too. Within a line only the listed keys are compared; others may hold anything. On
        // failure the names of all calls since the mark are shown.
        if (lines.size() != expected.size())
            return "log since the mark: " + got.str();
        for (size_t i = 0; i < lines.size(); ++i) {
            for (const auto &[key, value] : expected[i].items()) {
                if (!lines[i].contains(key) || lines[i][key] != expanded(value))
                    return "log line " + std::to_string(i) + " is " + lines[i].dump() + "; calls: " + got.str();
            }
        }
        return "";
    }

    std::string expect_file(const std::string &path, const json &texts, const std::string &whole, bool exact)
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return "no file " + path;
        std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Profile files may be UTF-16 with a byte-order mark: compare their ASCII.
        if (content.size() >= 2 && static_cast<unsigned char>(content[0]) == 0xFF && content[1] == '\xFE') {
            std::string ascii;
            // Keeps the low byte of each little-endian unit, so FF FE 41 00 42 00 becomes "AB". It
            // starts after the mark, and an odd byte at the end is ignored.
            for (size_t i = 2; i + 1 < content.size(); i += 2)
                ascii += content[i];
            content = ascii;
        }
        // Both checks apply when a step has both keys: the whole content first, then each text
        // anywhere in it.
        if (exact && content != whole)
            return "the file holds " + json(content).dump();
        for (const auto &text : texts) {
            if (content.find(text.get<std::string>()) == std::string::npos)
                return "\"" + text.get<std::string>() + "\" not in " + content;
        }
        return "";
    }

    // The control window's client area as 24-bit rows, bottom row first (a BMP's order).
    struct Picture {
        int width = 0, height = 0;
        DWORD stride = 0;
        std::vector<unsigned char> bits;
    };
    // Copies what the window currently shows into memory that outlives the GDI objects. The
    // positive height makes the bitmap bottom-up, and both capture and count_pixels_once rely on
    // that row order.
    static bool grab(HWND window, Picture &picture)
    {
        RECT area;
        GetClientRect(window, &area);
        picture.width = area.right;
        picture.height = area.bottom;
        // Bitmap rows are padded to a multiple of four bytes. A width of 5 needs 15 bytes and
        // takes 16; a width of 4 needs 12 and takes exactly that.
        picture.stride = ((picture.width * 3 + 3) / 4) * 4;
        HDC screen = GetDC(window);
        HDC memory = CreateCompatibleDC(screen);
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = picture.width;
        info.bmiHeader.biHeight = picture.height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        void *bits = nullptr;
        HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        HGDIOBJ old = SelectObject(memory, bitmap);
        BitBlt(memory, 0, 0, picture.width, picture.height, screen, 0, 0, SRCCOPY);
        // GDI may batch its drawing, so it is flushed before the bitmap's memory is read directly;
        // otherwise the copy could miss the BitBlt.
        GdiFlush();
        // The bits belong to the bitmap and vanish with it, so they are copied before
        // DeleteObject.
        if (bits)
            picture.bits.assign(static_cast<unsigned char *>(bits),
                                static_cast<unsigned char *>(bits) + picture.stride * picture.height);
        // A bitmap still selected in a device context can't be deleted, so the old one is put back
        // first.
        SelectObject(memory, old);
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(window, screen);
        return bits != nullptr;
    }

    // The control window's picture as a 24-bit BMP.
    std::string capture(Control &control, const std::string &path)
    {
        const HWND window = control_window(control);
        Picture picture;
        if (window == nullptr || !grab(window, picture))
            return "the control has no window";
        BITMAPINFOHEADER info = {};
        info.biSize = sizeof(info);
        info.biWidth = picture.width;
        info.biHeight = picture.height;
        info.biPlanes = 1;
        info.biBitCount = 24;
        BITMAPFILEHEADER header = {};
        // The bytes "BM" in little-endian order, the signature of a bitmap file. The pixels start
        // after the two headers, at 14 + 40 = 54. They need no conversion, because grab already
        // delivers padded rows in file order.
        header.bfType = 0x4D42;
        header.bfOffBits = sizeof(header) + sizeof(info);
        header.bfSize = header.bfOffBits + picture.bits.size();
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char *>(&header), sizeof header);
        file.write(reinterpret_cast<const char *>(&info), sizeof info);
        file.write(reinterpret_cast<const char *>(picture.bits.data()), picture.bits.size());
        return file ? "" : "cannot write " + path;
    }

    // How many pixels of the control window have the colour: {"rgb": [R, G, B], "at_least": N}
    // and/or "at_most": N, within "near" of it, inside "box". The window's paint messages run
    // first; with "timeout_ms" they run until the count holds.
    std::string count_pixels(Control &control, const json &check)
    {
        // Without "timeout_ms" the limit is zero, and the loop measures once after 100 ms of
        // messages. With it the measurement repeats until it passes or the time is over, and the
        // last failure is returned.
        const DWORD limit = check.value("timeout_ms", 0), start = GetTickCount();
        for (;;) {
            pump_for(100);
            const std::string failure = count_pixels_once(control, check);
            if (failure.empty() || GetTickCount() - start >= limit)
                return failure;
        }
    }

    static std::string count_pixels_once(Control &control, const json &check)
    {
        const HWND window = control_window(control);
        Picture picture;
        if (window == nullptr || !grab(window, picture))
            return "the control has no window";
        const int r = check["rgb"][0], g = check["rgb"][1], b = check["rgb"][2], within = check.value("near", 0);
        // The box is given in fractions so that it holds for any window size: on a width of 320,
        // 0.5 to 1 covers columns 160 to 319. The right and bottom edges are exclusive. Without a
        // box the whole area counts.
        const json box = check.value("box", json::array({0, 0, 1, 1}));
        // Rows are stored bottom row first.
        const int x0 = static_cast<int>(box[0].get<double>() * picture.width),
                  x1 = static_cast<int>(box[2].get<double>() * picture.width),
                  y0 = static_cast<int>(box[1].get<double>() * picture.height),
                  y1 = static_cast<int>(box[3].get<double>() * picture.height);
        // Each channel is compared on its own, so "near": 10 around 200 accepts 190 to 210.
        auto close_to = [within](int got, int want) { return got >= want - within && got <= want + within; };
        long count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                // y counts from the top while the rows are stored from the bottom: at a height of
                // 240, y = 0 reads row 239. The bytes of a pixel are blue, green, red, which is
                // why red is compared with index 2.
                const unsigned char *pixel = &picture.bits[(picture.height - 1 - y) * picture.stride + x * 3];
                count += close_to(pixel[2], r) && close_to(pixel[1], g) && close_to(pixel[0], b);
            }
        // A missing limit takes a default that doesn't restrict the count: zero below, the largest
        // 32-bit value above.
        if (count < check.value("at_least", 0L) || count > check.value("at_most", 0x7FFFFFFFL))
            return std::to_string(count) + " pixels of that colour";
        return "";
    }

    // Asks the control for its window on every use instead of remembering it, so a window that was
    // recreated or closed is noticed. The result is null when the control has none, and callers
    // that need one test for it.
    static HWND control_window(Control &control)
    {
        HWND window = nullptr;
        IOleWindow *ole_window = nullptr;
        if (SUCCEEDED(control.object->QueryInterface(IID_IOleWindow, reinterpret_cast<void **>(&ole_window)))) {
            ole_window->GetWindow(&window);
            ole_window->Release();
        }
        return window;
    }

    // Sends directly to the control's window, so the handler has finished when the step ends. Only
    // the messages in the table are accepted, and another name fails the step. "at" packs client
    // coordinates into the position parameter, and without it that parameter is zero.
    std::string send_message(Control &control, const json &step)
    {
        static const std::map<std::string, UINT> kMessages = {
            {"WM_LBUTTONDOWN", WM_LBUTTONDOWN}, {"WM_MOUSEMOVE", WM_MOUSEMOVE},   {"WM_LBUTTONUP", WM_LBUTTONUP},
            {"WM_LBUTTONDBLCLK", WM_LBUTTONDBLCLK}, {"WM_RBUTTONDOWN", WM_RBUTTONDOWN}, {"WM_KILLFOCUS", WM_KILLFOCUS},
            {"WM_COMMAND", WM_COMMAND},
        };
        const auto found = kMessages.find(step["message"].get<std::string>());
        const HWND window = control_window(control);
        if (found == kMessages.end() || window == nullptr)
            return "no such message or no window";
        LPARAM lparam = 0;
        if (step.contains("at"))
            lparam = MAKELPARAM(step["at"][0].get<int>(), step["at"][1].get<int>());
        SendMessageW(window, found->second, step.value("wparam", 0), lparam);
        return "";
    }

    // A key as a container passes it: the control's accelerator hook, then its window, with the
    // thread's keyboard state saying which modifiers are down.
    std::string press_key(Control &control, const std::string &key)
    {
        if (key != "ctrl+F7")
            return "unknown key";
        const HWND window = control_window(control);
        BYTE saved[256], state[256];
        GetKeyboardState(saved);
        std::copy(saved, saved + 256, state);
        // The high bit of an entry means that the key is down. A handler that asks GetKeyState
        // during this message sees Ctrl pressed, although nobody touches the keyboard.
        state[VK_CONTROL] |= 0x80;
        SetKeyboardState(state);
        MSG message{window, WM_KEYDOWN, VK_F7, 1, GetTickCount(), {}};
        IOleInPlaceActiveObject *active = nullptr;
        HRESULT translated = S_FALSE;
        if (SUCCEEDED(control.object->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void **>(&active)))) {
            translated = active->TranslateAccelerator(&message);
            active->Release();
        }
        // S_OK means the control consumed the key as an accelerator. In any other case, including
        // a control without the interface, the key goes to its window as a normal message, so it
        // is not handled twice.
        if (translated != S_OK)
            SendMessageW(window, WM_KEYDOWN, VK_F7, 1);
        // Without restoring the state, Ctrl would appear held to the steps that follow.
        SetKeyboardState(saved);
        return "";
    }

    // Compares in screen coordinates and requires an exact match. For "monitor" the target is the
    // full monitor rectangle, taskbar included; any other word means the host's client area.
    std::string window_rect(Control &control, const std::string &expected)
    {
        RECT got{}, want{};
        const HWND window = control_window(control);
        GetWindowRect(window, &got);
        if (expected == "monitor") {
            MONITORINFO info{};
            info.cbSize = sizeof info;
            GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info);
            want = info.rcMonitor;
        } else {
            GetClientRect(control.window, &want);
            // The client rectangle starts at 0,0, so its two corners are mapped to the screen,
            // treated as two points.
            MapWindowPoints(control.window, HWND_DESKTOP, reinterpret_cast<POINT *>(&want), 2);
        }
        if (EqualRect(&got, &want))
            return "";
        char text[128];
        std::snprintf(text, sizeof text, "window at %ld,%ld-%ld,%ld, expected %ld,%ld-%ld,%ld", got.left, got.top,
                      got.right, got.bottom, want.left, want.top, want.right, want.bottom);
        return text;
    }

    // The popup a right click shows: its items are read when it is about to show, and a timer
    // ends the menu's loop once it runs.
    static inline json g_menu_seen;
    static inline HHOOK g_menu_hook = nullptr;
    // Sees messages sent to this thread's windows before they are handled. WM_INITMENUPOPUP
    // carries the menu's handle in wParam, and the menu is complete enough to be read at that
    // point. Each popup overwrites the record, so the last one opened is kept. A separator is
    // listed as an empty text.
    static LRESULT CALLBACK menu_hook(int code, WPARAM wparam, LPARAM lparam)
    {
        const auto *message = reinterpret_cast<const CWPSTRUCT *>(lparam);
        if (code == HC_ACTION && message->message == WM_INITMENUPOPUP) {
            const HMENU menu = reinterpret_cast<HMENU>(message->wParam);
            json texts = json::array(), checked = json::array();
            for (int i = 0; i < GetMenuItemCount(menu); ++i) {
                wchar_t text[256] = {};
                GetMenuStringW(menu, i, text, 256, MF_BYPOSITION);
                texts.push_back(narrow(text));
                checked.push_back((GetMenuState(menu, i, MF_BYPOSITION) & MF_CHECKED) != 0);
            }
            g_menu_seen = {{"texts", texts}, {"checked", checked}};
        }
        return CallNextHookEx(g_menu_hook, code, wparam, lparam);
    }

    // Runs from the menu's own message loop, which dispatches timer messages, and makes that loop
    // end without a choice.
    static void CALLBACK end_menu(HWND, UINT, UINT_PTR, DWORD) { EndMenu(); }

    // The shell's folder browser runs a modal loop on this thread, which still runs the
    // thread's timers: the timer finds the dialog among the thread's windows, selects the
    // folder through the browser's own message and presses OK (or presses Cancel).
    static inline std::wstring g_folder_choice;
    // Shared between call, which resets these before invoking, and the timer callback, which has
    // no parameter to carry a Host. They serve one dialog at a time.
    static inline bool g_folder_dialog_seen = false;
    static inline int g_folder_ticks = 0;
    // 32770 is the window class of standard dialogs. Returning FALSE stops the enumeration at the
    // first visible one, whose handle goes back through the pointer in found; without a match the
    // caller's null stays.
    static BOOL CALLBACK find_dialog(HWND window, LPARAM found)
    {
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (IsWindowVisible(window) && wcscmp(name, L"#32770") == 0) {
            *reinterpret_cast<HWND *>(found) = window;
            return FALSE;
        }
        return TRUE;
    }
    static BOOL CALLBACK find_tree(HWND window, LPARAM found)
    {
        wchar_t name[32] = {};
        GetClassNameW(window, name, 32);
        if (wcscmp(name, L"SysTreeView32") != 0)
            return TRUE;
        *reinterpret_cast<HWND *>(found) = window;
        return FALSE;
    }
    // The text of the folder tree's selected item, in lower case.
    static std::wstring selected_name(HWND dialog)
    {
        // Returns an empty string when there is no tree, no selection or no text. That never
        // equals the name of a chosen folder, so the callback simply tries again on its next tick.
        HWND tree = nullptr;
        EnumChildWindows(dialog, &Host::find_tree, reinterpret_cast<LPARAM>(&tree));
        if (tree == nullptr)
            return {};
        wchar_t text[MAX_PATH] = {};
        TVITEMW item{};
        item.mask = TVIF_TEXT;
        item.hItem = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_GETNEXTITEM, TVGN_CARET, 0));
        item.pszText = text;
        item.cchTextMax = MAX_PATH;
        if (item.hItem == nullptr || !SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)))
            return {};
        std::wstring name = text;
        CharLowerW(name.data());
        return name;
    }
    static std::wstring leaf_name(std::wstring path)
    {
        // From C:\Temp\Out this leaves "out". Without a backslash, find_last_of returns npos, and
        // npos + 1 wraps to 0, so the whole text is kept. Lower case on both sides makes the
        // comparison ignore case, as folder names do.
        path = path.substr(path.find_last_of(L'\\') + 1);
        CharLowerW(path.data());
        return path;
    }
    static void CALLBACK answer_folder_dialog(HWND, UINT, UINT_PTR, DWORD)
    {
        HWND dialog = nullptr;
        EnumThreadWindows(GetCurrentThreadId(), &Host::find_dialog, reinterpret_cast<LPARAM>(&dialog));
        if (dialog == nullptr)
            return;
        // Wine's browser does not always reach a deep folder on the first selection message
        // (it fills its tree on the way): select on each tick until the tree's selected item
        // is the folder's own, then confirm; after 20 s give up with Cancel.
        g_folder_dialog_seen = true;
        // The tick is counted only when the selection is still wrong. At one tick per 100 ms the
        // limit of 200 gives the 20 seconds. An empty choice skips the selection and goes straight
        // to Cancel.
        if (!g_folder_choice.empty() && selected_name(dialog) != leaf_name(g_folder_choice) && ++g_folder_ticks < 200) {
            SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(g_folder_choice.c_str()));
            return;
        }
        if (g_folder_ticks >= 200)
            g_folder_choice.clear();
        // Posted instead of sent, so this callback returns before the dialog starts to close.
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(g_folder_choice.empty() ? IDCANCEL : IDOK, BN_CLICKED), 0);
    }

    // SendMessageW does not return while the popup is open, because the menu runs its loop inside
    // the handler. The hook and the 200 ms timer therefore have to be in place first. The record
    // starts as null, so an expected null means that no menu appeared.
    std::string right_click(Control &control, const json &at, const json &expected)
    {
        const HWND window = control_window(control);
        g_menu_seen = nullptr;
        g_menu_hook = SetWindowsHookExW(WH_CALLWNDPROC, &Host::menu_hook, nullptr, GetCurrentThreadId());
        const UINT_PTR timer = SetTimer(nullptr, 0, 200, &Host::end_menu);
        SendMessageW(window, WM_RBUTTONDOWN, 0, MAKELPARAM(at[0].get<int>(), at[1].get<int>()));
        KillTimer(nullptr, timer);
        UnhookWindowsHookEx(g_menu_hook);
        return g_menu_seen == expected ? "" : "the menu showed " + g_menu_seen.dump();
    }

    std::string set_free_mib(const json &mib)
    {
        // Null removes the value, which ends the override; failure is ignored there because the
        // value may not exist. Writing creates the key if needed.
        if (mib.is_null()) {
            RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\VexaViewer\\Test", L"FreeMiB");
            return "";
        }
        const DWORD value = mib.get<DWORD>();
        return RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\VexaViewer\\Test", L"FreeMiB", REG_DWORD, &value,
                               sizeof value) == ERROR_SUCCESS
                   ? ""
                   : "cannot write the registry";
    }

    static constexpr const wchar_t *kShellFolders =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

    // The prefix is shared by the tests that run one after another: the folder the user had
    // is kept and written back.
    std::string set_app_data(const json &folder)
    {
        // The original is read only before the first change. A second "app_data" step must not
        // save again, or it would record the folder set by the first one and the user's would be
        // lost. If the original can't be read, nothing is changed.
        if (!folder.is_null() && !saved_app_data_) {
            wchar_t value[MAX_PATH] = {};
            DWORD size = sizeof value;
            // Read without expansion, so a value such as %USERPROFILE%\AppData\Roaming is written
            // back with its variable and not as a fixed path.
            if (RegGetValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                             nullptr, value, &size) != ERROR_SUCCESS)
                return "cannot read the application-data folder";
            saved_app_data_ = value;
        }
        // Nothing was changed, so there is nothing to restore. The destructor reaches this line in
        // scenarios that don't use the step.
        if (folder.is_null() && !saved_app_data_)
            return "";
        const std::wstring value = folder.is_null() ? *saved_app_data_ : widen(expand(folder.get<std::string>()));
        // The text has been copied into value by now. Clearing the saved one marks the setting as
        // restored, so the destructor won't write it again, and a later change saves afresh.
        if (folder.is_null())
            saved_app_data_.reset();
        // The size is in bytes and includes the terminator: a path of 4 characters gives (4 + 1) *
        // 2 = 10.
        return RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, L"AppData", REG_EXPAND_SZ, value.c_str(),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS
                   ? ""
                   : "cannot write the registry";
    }

    // A map and not a vector, because the address of each Control's sink is held by its connection
    // point and must not move when other controls are added.
    std::map<std::string, Control> controls_;
    size_t log_mark_ = 0;
    std::optional<std::wstring> saved_app_data_;
};

} // namespace

// Returns 2 when the scenario can't be read or parsed, which separates a bad invocation from a
// failed scenario's 1. Nothing of COM has been started at that point, so those returns need no
// cleanup.
int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: viewer-host SCENARIO.json\n");
        return 2;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::fprintf(stderr, "viewer-host: cannot read %s\n", narrow(argv[1]).c_str());
        return 2;
    }
    json scenario;
    try {
        scenario = json::parse(file);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "viewer-host: %s\n", error.what());
        return 2;
    }
    // Has to come before any control is created. It makes this a single-threaded apartment, the
    // model in-place activation and windowed controls need, so this thread must keep running
    // messages.
    OleInitialize(nullptr);
    WNDCLASSW frame{};
    frame.lpfnWndProc = frame_proc;
    frame.hInstance = GetModuleHandleW(nullptr);
    frame.lpszClassName = L"ViewerHostFrame";
    frame.hbrBackground = static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH));
    RegisterClassW(&frame);
    // The inner scope destroys the host, and with it the remaining controls, before
    // OleUninitialize. Releasing them after COM has shut down would call into modules that may be
    // unloaded.
    bool passed;
    {
        Host host;
        passed = host.run(scenario);
    }
    OleUninitialize();
    // The controls are released and COM is shut down: a worker still running now would run
    // on while the process exits under it.
    const std::vector<DWORD> left = runtime_threads_running();
    // A leftover worker turns a scenario that passed into a failed one. Thread ids are printed to
    // help find it in a debugger.
    if (!left.empty()) {
        std::printf("viewer-host: %zu worker threads outlive the controls (thread", left.size());
        for (const DWORD id : left)
            std::printf(" %lu", static_cast<unsigned long>(id));
        std::printf(")\n");
        passed = false;
    }
    std::printf(passed ? "viewer-host: all steps held\n" : "viewer-host: failed\n");
    return passed ? 0 : 1;
}
