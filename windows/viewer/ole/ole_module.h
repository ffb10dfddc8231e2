// The module's share of COM: its instance, the count of live objects and server locks that
// DllCanUnloadNow reads, and a class factory for any object with a default constructor.
#ifndef OLE_MODULE_H
#define OLE_MODULE_H

#include <windows.h>
#include <ole2.h>

#include <atomic>
#include <new>
#include <string>

namespace ole {

HINSTANCE module_instance();
void set_module_instance(HINSTANCE instance);
void module_lock();
void module_unlock();
bool module_in_use();
// The module's file name (the .ocx), for the registry and the type library.
std::wstring module_path();

// IUnknown counting for one object: the object counts in the module while it lives.
class RefCount {
  public:
    RefCount() { module_lock(); }
    ~RefCount() { module_unlock(); }
    ULONG add() { return ++count_; }
    ULONG release() { return --count_; }

  private:
    std::atomic<ULONG> count_{1};
};

template <typename Object> class ClassFactory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (out == nullptr)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.add(); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = refs_.release();
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID iid, void **out) override
    {
        if (out == nullptr)
            return E_POINTER;
        *out = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        Object *object = new (std::nothrow) Object();
        if (object == nullptr)
            return E_OUTOFMEMORY;
        const HRESULT result = object->QueryInterface(iid, out);
        object->Release(); // the caller's reference, if any, keeps it
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        lock ? module_lock() : module_unlock();
        return S_OK;
    }

  private:
    RefCount refs_;
};

} // namespace ole

#endif
